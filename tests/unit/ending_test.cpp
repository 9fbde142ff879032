// An end from outside, on the platform's own waits (the same contract on Linux and on Windows,
// where it runs under Wine): the handler only records the request, and the thread that waits
// acts on it after its next wait, whatever the wait found: the hook first, then the program ends
// as that end ends it. Each case runs in a child process of its own (a death test), since the
// program really ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/charset.hpp"
#include "platform/console.hpp"
#include "platform/end_gate.hpp"
#include "platform/ending.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"
#include "server/journal/journal.hpp"
#include "server/pass.hpp"
#include "support/dialogue_bench.hpp"
#include "support/csv_line.hpp"

#ifdef _WIN32
#include <io.h>

#include "platform/win32/waits.hpp"
#else
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <unistd.h>
#endif

namespace qd {
namespace {

#ifdef _WIN32
// The code Windows gives a console program that Ctrl+C ends (STATUS_CONTROL_C_EXIT).
const auto kEndedFromOutside = ::testing::ExitedWithCode(static_cast<int>(0xC000013AU));
// What the console's control handler does on Ctrl+C (event 0): a test process has no console
// whose event Wine would deliver.
void ask_end() { ASSERT_TRUE(win32::request_end(0)); }
#else
const auto kEndedFromOutside = ::testing::KilledBySignal(SIGTERM);
// A real SIGTERM: blocked but inside the waits, it stays pending until the next one.
void ask_end() { ASSERT_EQ(std::raise(SIGTERM), 0); }
#endif

void say_hook_ran(void*) {
    std::fputs("the hook ran\n", stderr);
    std::fflush(stderr);
}

// Two loopback sockets of the platform: `rx` bound to a free port, `tx` to send to it.
struct EndingLoopback {
    Net& net = system_net();
    int rx = -1;
    int tx = -1;
    uint16_t port = 0;

    EndingLoopback() {
        net.startup();
        rx = net.open_udp();
        tx = net.open_udp();
        net.set_nonblocking(rx);
        for (uint16_t p = 47611; p < 47711 && port == 0; ++p) {
            if (net.bind_any(rx, p) == 0) port = p;
        }
    }
    bool send(int count) {
        const uint8_t datagram[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int i = 0; i < count; ++i) {
            if (net.send_to(tx, datagram, sizeof datagram, net.address_of("127.0.0.1"), port) !=
                static_cast<int>(sizeof datagram)) {
                return false;
            }
        }
        // Until the datagrams are there, so that the wait below finds them ready.
        return net.wait_readable(rx, 2000);
    }
};

struct EndingCase {
    const char* name;
    // The wait after which the end must come; the test's own setup before the request.
    std::function<void(EndingLoopback&)> before;
    std::function<void(EndingLoopback&)> wait;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; }

class EndFromOutside : public ::testing::TestWithParam<EndingCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const EndingCase kCases[] = {
    {"Pause", [](EndingLoopback&) {}, [](EndingLoopback&) { system_clock().sleep_ms(5000); }},
    {"PauseOfNoTime", [](EndingLoopback&) {}, [](EndingLoopback&) { system_clock().sleep_ms(0); }},
    {"DatagramWaitThatFindsNothing", [](EndingLoopback&) {},
     [](EndingLoopback& l) { l.net.wait_readable(l.rx, 5000); }},
    // The socket is readable at once: the wait returns without blocking.
    {"DatagramWaitWithDatagramsReady", [](EndingLoopback& l) { ASSERT_TRUE(l.send(3)); },
     [](EndingLoopback& l) { l.net.wait_readable(l.rx, 5000); }},
    // Datagrams read from the socket ahead of their turn: the wait need not ask the system.
    {"DatagramWaitWithDatagramsReadAhead",
     [](EndingLoopback& l) {
         ASSERT_TRUE(l.send(3));
         uint8_t buf[64];
         ASSERT_EQ(l.net.receive(l.rx, buf, sizeof buf), 8);
     },
     [](EndingLoopback& l) { l.net.wait_readable(l.rx, 5000); }},
};

INSTANTIATE_TEST_SUITE_P(Waits, EndFromOutside, ::testing::ValuesIn(kCases), case_name);

TEST_P(EndFromOutside, RequestedBeforeAWaitEndsTheProgramAfterItHookFirst) {
    const EndingCase& c = GetParam();
    EXPECT_EXIT(
        {
            EndingLoopback l;
            if (l.port == 0) std::exit(3);
            c.before(l);
            end_at_waits(say_hook_ran, nullptr);
            ask_end();
            c.wait(l);
            std::exit(0);  // the end did not come
        },
        kEndedFromOutside, "the hook ran");
}

// Two requests before the gate acts: the first counts. A supervisor that stops the server with
// SIGTERM sees it ended by SIGTERM, also when a Ctrl+C comes right after.
TEST(EndFromOutsideTwice, TheFirstRequestCounts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
    // Ctrl+C, then the console window closed (events 0 and 2). Windows gives a program ended
    // from outside one code whatever the event: the second request changes nothing else.
    EXPECT_EXIT(
        {
            end_at_waits(say_hook_ran, nullptr);
            if (!win32::request_end(0) || !win32::request_end(2)) std::exit(3);
            system_clock().sleep_ms(0);
            std::exit(0);  // the end did not come
        },
        kEndedFromOutside, "the hook ran");
#else
    // Both come between two waits, while the program is busy.
    const std::pair<int, int> orders[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGINT}};
    for (const auto& [first, second] : orders) {
        SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
        EXPECT_EXIT(
            {
                end_at_waits(say_hook_ran, nullptr);
                if (std::raise(first) != 0 || std::raise(second) != 0) std::exit(3);
                system_clock().sleep_ms(0);
                std::exit(0);  // the end did not come
            },
            ::testing::KilledBySignal(first), "the hook ran");
    }
#endif
}

// Without a request the waits are waits: the same program runs on to its own end.
TEST(EndFromOutsideNotAsked, TheWaitsReturn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EndingLoopback l;
            if (l.port == 0) std::exit(3);
            end_at_waits(say_hook_ran, nullptr);
            system_clock().sleep_ms(1);
            if (!l.send(1)) std::exit(4);
            if (!l.net.wait_readable(l.rx, 1000)) std::exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// A console whose write does not return for 10 s, as a selection in the Windows
// console window (QuickEdit), a paused console or a pipe nobody reads holds the program's thread:
// from the start, or, over another console, from the first write after `hold_when` is true.
class HeldConsole : public Console {
public:
    HeldConsole() = default;
    HeldConsole(Console& out, std::function<bool()> hold_when)
        : out_(&out), hold_when_(std::move(hold_when)) {}

    void write(std::string_view text) override {
        if (hold_when_ && !hold_when_()) {
            out_->write(text);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        // Released after a while only when the end did not come: the test then fails.
        changed_.wait_for(lock, std::chrono::seconds(10), [] { return false; });
    }
    void wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }

private:
    Console* out_ = nullptr;
    std::function<bool()> hold_when_;  // none: from the start
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

// The end at once's hook in these tests: the journal's lines stand for it.
void write_at_once(void*) {
    if (!take_whole_writes()) return;
    std::fputs("the lines written at once\n", stderr);
    std::fflush(stderr);
}

// The line of an end at once in the console's bytes.
std::string at_once_line() {
#ifdef _WIN32
    std::string line(kEndAtOnceLine);
    line.resize(utf8_to_cp1251(line, line.data()));
    return line;
#else
    return kEndAtOnceLine;
#endif
}

// In the child: the console's output sent to the standard error, which a death test reads.
void output_to_stderr() {
#ifdef _WIN32
    _dup2(_fileno(stderr), _fileno(stdout));
#else
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::setenv("QD_CONSOLE_CHARSET", "utf-8", 1);
#endif
}

#ifdef _WIN32
// One console event, as its control handler takes it: on a thread of its own, which records it
// and then waits for the end or ends the program itself.
void console_event(unsigned long event) {
    std::thread([event] {
        const int number = win32::request_end(event);
        if (number == 0) std::exit(3);
        win32::await_end(number);
    }).detach();
}
#else
pthread_t g_program_thread;
void end_signal(int sig) {
    if (::pthread_kill(g_program_thread, sig) != 0) std::exit(3);
}
#endif

// The first request, made while the program's thread is held in a console write; then a second,
// right after it or once the first has waited its second.
void two_requests_while_held(HeldConsole& con, bool second_right_after_the_first) {
#ifndef _WIN32
    g_program_thread = ::pthread_self();
#endif
    std::thread([&con, second_right_after_the_first] {
        con.wait_until_held();
#ifdef _WIN32
        console_event(0);  // Ctrl+C
#else
        end_signal(SIGTERM);
        // Recorded before the second is sent: two signals pending at once reach the handler
        // lowest number first.
        while (!end_gate::requested()) std::this_thread::yield();
#endif
        if (!second_right_after_the_first) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
#ifdef _WIN32
        console_event(2);  // the window closed
#else
        end_signal(SIGINT);
#endif
    }).detach();
}

// The program's thread is held in a console write, where it cannot act on the first request: a
// second ends the program at once, as the first would have ended it (the first counts), after
// the journal's lines (written from the end at once's own thread) and with the line on the
// console. One that comes right after the first waits out the first's second.
TEST(EndFromOutsideWhileHeld, ASecondRequestEndsTheProgramAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool right_after_the_first : {true, false}) {
        SCOPED_TRACE(right_after_the_first ? "the second right after the first"
                                           : "the second a second later");
        EXPECT_EXIT(
            {
                output_to_stderr();
                end_at_waits(say_hook_ran, nullptr, write_at_once);
                HeldConsole con;
                two_requests_while_held(con, right_after_the_first);
                say(con, "a progress line that the console holds\n");
                std::exit(0);  // the end did not come
            },
            kEndedFromOutside, "^the lines written at once\r?\n\r?\n" + at_once_line() + "\r?\n$");
    }
}

// Held inside a journal write (the console holds the message of a failed write, say): the end
// at once writes no line of its own, which could repeat or cut the one in progress.
TEST(EndFromOutsideWhileHeld, InsideAJournalWriteTheEndAtOnceWritesNoLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            output_to_stderr();
            end_at_waits(say_hook_ran, nullptr, write_at_once);
            HeldConsole con;
            two_requests_while_held(con, true);
            const WholeWrite whole;
            say(con, "Ошибка записи журнала обновлений\n");
            std::exit(0);
        },
        kEndedFromOutside, "^\r?\n" + at_once_line());
}

// The server's own thread held in a console write in the middle of a board's write: a second
// request ends the program at once, by the first, after the board's journal line (result
// interrupted, with the commands sent so far), written by the end at once's own hook.
test::DialogueBench* g_held_bench = nullptr;

void journal_at_once(void* server) {
    journal_interrupted_at_once(*static_cast<Server*>(server));
    const std::vector<std::string>& lines = g_held_bench->t.journal.lines;
    for (size_t i = 1; i < lines.size(); ++i) {  // after the header
        const std::vector<std::string> f = test::parse_csv(lines[i]);
        if (f.size() > 12) std::fprintf(stderr, "%s %s %s %s\n", f[2].c_str(), f[6].c_str(), f[7].c_str(),
                                        std::stoul(f[12]) > 10 ? "commands" : "too few commands");
    }
    std::fflush(stderr);
}

TEST(EndFromOutsideWhileHeld, AServerHeldInTheMiddleOfAnUpdateJournalsItsBoard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            output_to_stderr();
            auto* bench = new test::DialogueBench;
            g_held_bench = bench;
            HeldConsole con(bench->t.con,
                            [bench] { return bench->sent_of(CMD_WRITE_UP_FLASH) >= 20; });
            bench->t.renew(&con);
            bench->configure();
            std::strcpy(bench->srv().cfg.s_Journal, "journal.csv");
            journal_open(bench->srv().journal, bench->srv().con, bench->srv().cfg.s_Journal);
            end_at_waits(say_hook_ran, &bench->srv(), journal_at_once);
            bench->plug();
            two_requests_while_held(con, false);
            for (int i = 0; i < 1000; ++i) pass(bench->srv());
            std::exit(0);  // the update went on
        },
        kEndedFromOutside, "^192.168.1.20 update interrupted commands\r?\n\r?\n" + at_once_line());
}

}  // namespace
}  // namespace qd
