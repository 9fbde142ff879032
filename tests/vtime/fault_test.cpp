// Faults of a device's replies in the middle of an update, on the virtual clock: qd-server's
// start-up and main loop (one at a time, the frame trace of DebugPrint=2) on the fakes and a
// qd-devsim device in-process with the options the end-to-end bench gave it.
//
//   Silence:  a device that stops answering for seconds in the middle of the write loop.
//   Faults:   replies lost, damaged, refused and duplicated at random with a fixed seed; the
//             flash check keeps a device whose flash differs from its application.
//
// With fixed pauses (5 or 10 ms) and reply-paced. Every reply comes when the device's timetable
// says, never late because the machine was busy: a command more than the faults call for is the
// server's, and fails the case. Each case prints its figures as lines starting with "[figure]".
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/bench.hpp"
#include "support/figure.hpp"
#include "support/trace.hpp"
#include "support/update_checks.hpp"
#include "support/virtual_bench.hpp"
#include "support/virtual_devsim.hpp"

namespace qd {
namespace {

using test::commands_received;
using test::Events;
using test::every_block;
using test::expect_known_lines;
using test::expect_whole_update;
using test::figure;
using test::first_dialogue;
using test::flash_equal;
using test::of_kind;
using test::ServerSettings;
using test::summary_number;
using test::TraceEvent;

constexpr int64_t kContainerCrc = test::kContainerCrc;
constexpr uint64_t kDeviceMs = 300000;  // virtual time for the device to end (its limit is lower)
constexpr uint64_t kSettleMs = 60000;   // for the server to end the dialogue after that

const ServerSettings kFixedPauses{2, false, 5, 5};
const ServerSettings kReplyPaced{2, true, 100, 100};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct DeviceRun {
    std::string trouble;  // what kept the run from being whole, if anything
    int status = -1;      // the device's exit status
    std::string device;   // its output
    std::string transcript;
};

// The server with `server`'s settings and one device with `args`, until the device has ended
// and the server has ended its dialogue.
DeviceRun run_device(const ServerSettings& server, const std::vector<std::string>& args) {
    DeviceRun run;
    test::VirtualBench bench(test::ini_text(server));
    if (!bench.error().empty()) return DeviceRun{bench.error(), -1, {}, {}};
    test::VirtualDevsim dev(bench.t.net, bench.t.clock, args);
    if (!dev.error().empty()) return DeviceRun{dev.error(), -1, {}, {}};
    if (!bench.run_until([&] { return dev.done(); }, kDeviceMs)) run.trouble = "the device did not end";
    run.status = dev.finish();
    run.device = dev.output();
    const auto closed = [&] {
        return count(bench.transcript(), "Ожидаем широковещательное сообщение от следующего "
                                         "устройства.\n") >= 1;
    };
    if (run.trouble.empty() && !bench.run_until(closed, kSettleMs)) {
        run.trouble = "the server did not end the dialogue";
    }
    run.transcript = bench.transcript();
    return run;
}

// --- a device silent for seconds in the middle of the write loop ---------------------------

// Command 200 is block 193 (blocks start with command 7): from it on the device drops whatever
// comes for 3 s, and then answers again.
const std::string kSilence = "200:3000";
constexpr int64_t kSilentBlock = 193;

struct SilenceCase {
    const char* name;
    ServerSettings server;
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class Silence : public ::testing::TestWithParam<SilenceCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Silence,
    ::testing::Values(SilenceCase{"FixedPauses", ServerSettings{2, false, 10, 10}},
                      SilenceCase{"ReplyPaced", ServerSettings{2, true, 100, 100}}),
    [](const auto& c) { return std::string(c.param.name); });

// Every command in the silence is one failed attempt at the same block, and the block is
// accepted once the device answers again.
TEST_P(Silence, ServerRepeatsTheBlockUntilTheDeviceAnswersAgain) {
    const DeviceRun run = run_device(GetParam().server, test::updated_device(1, {"--silent", kSilence}));
    ASSERT_EQ(run.trouble, "");
    EXPECT_EQ(run.status, 0) << run.device;
    EXPECT_TRUE(flash_equal(run.device)) << run.device;
    const uint64_t dropped = summary_number(run.device, "Отброшено датаграмм в молчании: ");
    EXPECT_GT(dropped, 0u) << run.device;
    EXPECT_EQ(summary_number(run.device, "  CMD_WRITE_UP_FLASH"), 480u) << "dropped ones count not";
    EXPECT_EQ(commands_received(run.device), 488u) << "a command repeated after the silence";

    expect_known_lines(run.transcript);
    const Events dialogue = first_dialogue(test::trace_events(run.transcript));
    expect_whole_update(dialogue);
    int64_t last_block = -1;
    uint64_t repeats = 0;
    for (const TraceEvent& e : dialogue) {
        if (e.kind == TraceEvent::block) last_block = e.a;
        if (e.kind != TraceEvent::no_reply) continue;
        ++repeats;
        EXPECT_EQ(e.name, "CMD_WRITE_UP_FLASH");
        EXPECT_EQ(last_block, kSilentBlock - 1) << "a failed attempt not at the silent block";
    }
    EXPECT_EQ(repeats, dropped) << "one failed attempt for each command dropped";
    EXPECT_EQ(count(run.transcript, "Error Net_Handler CMD_WRITE_UP_FLASH\n"), dropped);
    figure("silence %s: 3 s from command 200 (block 193): %" PRIu64
           " attempts dropped and repeated, update completed",
           GetParam().name, dropped);
}

// --- replies lost, damaged, refused and duplicated at random ---------------------------------

// What the protocol cannot tell. A reply names the command code and the result, and carries
// the device's own frame number; it echoes neither the command's frame number nor the block's
// address. The server matches a reply to the command just sent by code and result alone, so a
// stale reply of the same code (a late one, or the second copy of a duplicated one) would count
// as the reply to the current command, and once one is left waiting every later poll would read
// the reply to the command before. The server therefore reads and drops whatever waits once a
// reply has been accepted, before the next command (Duplicated: every second copy is dropped,
// and each block is accepted on the reply to its own command). After a failed attempt nothing
// is dropped, so a copy of a refusal, or a late reply, can still stand in for the reply to the
// next attempt; when the device refused a block while such a stale acceptance was waiting, that
// block is missing from its flash. The server checks the flash CRC the device reports against
// the image's, writes the flash again when they differ and, after the third difference, does
// not send the device to its application (AllFour).
//
// The test can tell stale replies, though: the device numbers its replies from 0 in the order
// the commands reach it, so in the first dialogue of a server and a device the reply to the
// n-th command sent (from 0) carries frame number n.
struct Acceptance {
    std::vector<int64_t> stale_blocks;      // blocks accepted on a reply to an earlier command
    std::vector<int64_t> duplicate_blocks;  // of these, on a reply frame read before
    uint64_t failed_attempts = 0;           // no valid reply, or one with a result other than 1
    uint64_t copies_awaited = 0;  // reply frames read again while a reply was awaited
    uint64_t copies_dropped = 0;  // ... after a reply had been read, before the next command
};

Acceptance acceptance(const Events& dialogue) {
    Acceptance a;
    int64_t sent = 0;
    const TraceEvent* last_reply = nullptr;
    std::set<int64_t> frames_seen;
    bool last_was_seen = false;
    bool replied = false;  // a reply has been read since the last command
    for (const TraceEvent& e : dialogue) {
        if (e.kind == TraceEvent::tx) {
            ++sent;
            replied = false;
        }
        if (e.kind == TraceEvent::reply) {
            last_was_seen = !frames_seen.insert(e.a).second;
            if (last_was_seen) ++(replied ? a.copies_dropped : a.copies_awaited);
            replied = true;
            last_reply = &e;
        }
        if (e.kind == TraceEvent::no_reply || (e.kind == TraceEvent::report && e.b != 1)) {
            ++a.failed_attempts;
        }
        if (e.kind != TraceEvent::block || last_reply == nullptr) continue;
        if (last_reply->a != sent - 1) a.stale_blocks.push_back(e.a);
        if (last_was_seen) a.duplicate_blocks.push_back(e.a);
    }
    return a;
}

// The blocks the device's summary names as differing from the container.
std::vector<int64_t> differing_blocks(const std::string& device_output) {
    std::vector<int64_t> blocks;
    const std::string label = "Блоки, отличные от " + test::container_file() + ":";
    const size_t at = device_output.find(label);
    if (at == std::string::npos) return blocks;
    const size_t end = device_output.find('\n', at);
    std::string list = device_output.substr(at + label.size(), end - at - label.size());
    for (char* p = list.data(); *p != '\0';) {
        char* next = nullptr;
        const long n = std::strtol(p, &next, 10);
        if (next == p) break;
        blocks.push_back(n);
        p = next;
    }
    return blocks;
}

enum class Outcome {
    current_replies,     // every block accepted on the reply to its own command; the flash whole
    duplicates_dropped,  // the same, every second copy of a reply read and dropped
    checked  // the device goes to its application only with the image in its flash
};

struct FaultCase {
    const char* name;
    std::vector<std::string> faults;  // qd-devsim's options
    Outcome outcome;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

const std::string kShare = "0.03";
const std::string kSeed = "7";
// Longer than three write rounds with these faults take, so that a device the server gives up
// on ends by itself (with its summary) soon after.
const std::string kFaultDeviceLimit = "40000";

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Combine(
        ::testing::Values(FaultCase{"LostDamagedRefused",
                                    {"--loss", kShare, "--damage", kShare, "--refuse-share", kShare,
                                     "--seed", kSeed},
                                    Outcome::current_replies},
                          FaultCase{"Duplicated",
                                    {"--duplicate-share", kShare, "--seed", kSeed},
                                    Outcome::duplicates_dropped},
                          FaultCase{"AllFour",
                                    {"--loss", kShare, "--damage", kShare, "--refuse-share",
                                     kShare, "--duplicate-share", kShare, "--seed", kSeed},
                                    Outcome::checked}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) ? "_ReplyPaced" : "_FixedPauses");
    });

struct FaultRun {
    std::string trouble;
    int status = -1;
    std::string device;
    Events dialogue;
    Acceptance acceptance;
};

FaultRun fault_run(const ServerSettings& server, std::vector<std::string> faults) {
    faults.insert(faults.end(), {"--time-limit", kFaultDeviceLimit});
    const DeviceRun run = run_device(server, test::updated_device(1, faults));
    FaultRun f{run.trouble, run.status, run.device, {}, {}};
    expect_known_lines(run.transcript);
    f.dialogue = first_dialogue(test::trace_events(run.transcript));
    f.acceptance = acceptance(f.dialogue);
    return f;
}

void expect_faults_happened(const FaultCase& c, const std::string& out) {
    const bool refusing = out.find("Команд отвергнуто: ") != std::string::npos;
    if (c.outcome != Outcome::duplicates_dropped) {
        EXPECT_GT(summary_number(out, "потеряно: "), 0u) << out;
        EXPECT_GT(summary_number(out, "повреждено: "), 0u) << out;
        EXPECT_TRUE(refusing && summary_number(out, "Команд отвергнуто: ") > 0) << out;
    }
    if (c.outcome != Outcome::current_replies) {
        EXPECT_GT(summary_number(out, "ответов продублировано: "), 0u) << out;
    }
}

// Each block accepted once, in order, on the reply to its own command; every failed attempt
// one command more.
void expect_current_replies(const FaultRun& run) {
    const Acceptance& a = run.acceptance;
    EXPECT_EQ(run.status, 0) << run.device;
    EXPECT_EQ(of_kind(run.dialogue, TraceEvent::block), every_block())
        << "each block accepted once, in order";
    EXPECT_TRUE(a.stale_blocks.empty());
    EXPECT_EQ(a.failed_attempts, commands_received(run.device) - 488)
        << "each failed attempt is one command more";
}

// The flash check, round by round: each CRC read back that differs from the image's is followed
// by the line of a new write round, or at the third by the line that ends the dialogue; a round
// writes every block in order; the device goes to its application only with the image.
void expect_checked(const FaultRun& run) {
    const std::vector<int64_t> crcs = of_kind(run.dialogue, TraceEvent::flash_crc);
    ASSERT_FALSE(crcs.empty()) << run.device;
    std::vector<int64_t> blocks;
    for (size_t r = 0; r < crcs.size(); ++r) {
        const std::vector<int64_t> all = every_block();
        blocks.insert(blocks.end(), all.begin(), all.end());
    }
    EXPECT_EQ(of_kind(run.dialogue, TraceEvent::block), blocks) << "each round writes every block";
    size_t mismatches = 0;
    for (size_t i = 0; i < run.dialogue.size(); ++i) {
        const TraceEvent& e = run.dialogue[i];
        if (e.kind != TraceEvent::flash_crc || e.a == kContainerCrc) continue;
        ++mismatches;
        ASSERT_LT(i + 1, run.dialogue.size());
        const TraceEvent& next = run.dialogue[i + 1];
        if (mismatches < 3) {
            EXPECT_EQ(next.kind, TraceEvent::rewrite) << "a differing flash not written again";
            EXPECT_EQ(next.a, kContainerCrc);
        } else {
            EXPECT_EQ(next.kind, TraceEvent::verify_failed);
        }
    }
    EXPECT_EQ(of_kind(run.dialogue, TraceEvent::rewrite).size(), std::min<size_t>(mismatches, 2));
    const bool jumped = run.device.find("Переход на приложение: выполнен\n") != std::string::npos;
    const std::vector<int64_t> missing = differing_blocks(run.device);
    if (jumped) {
        EXPECT_EQ(run.status, 0) << "sent to its application without the image\n" << run.device;
        EXPECT_EQ(crcs.back(), kContainerCrc);
    } else {
        EXPECT_EQ(run.status, 3) << run.device;
        const bool unconfirmed = !of_kind(run.dialogue, TraceEvent::jump_unconfirmed).empty();
        EXPECT_TRUE(mismatches == 3 || unconfirmed)
            << "left in its bootloader, yet neither its flash refused nor its jump unanswered";
    }
    const std::vector<int64_t>& stale = run.acceptance.stale_blocks;
    for (const int64_t block : missing) {
        EXPECT_NE(std::find(stale.begin(), stale.end(), block), stale.end())
            << "block " << block << " is missing but was accepted on its own reply";
    }
}

TEST_P(Faults, UpdateCompletesOrTheFlashCheckKeepsAWrongFlashFromItsApplication) {
    const FaultCase& c = std::get<0>(GetParam());
    const bool paced = std::get<1>(GetParam());
    const FaultRun run = fault_run(paced ? kReplyPaced : kFixedPauses, c.faults);
    ASSERT_EQ(run.trouble, "");
    const std::string& out = run.device;
    ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 3) << out;
    expect_faults_happened(c, out);
    const Acceptance& a = run.acceptance;
    switch (c.outcome) {
        case Outcome::current_replies:
            expect_current_replies(run);
            break;
        case Outcome::duplicates_dropped:
            // Each second copy waits when the first has been accepted, and is dropped.
            expect_current_replies(run);
            EXPECT_TRUE(a.duplicate_blocks.empty()) << "a block accepted on a copy";
            EXPECT_EQ(a.copies_awaited, 0u) << "a copy read as the reply to the next command";
            EXPECT_GT(a.copies_dropped, 0u);
            break;
        case Outcome::checked:
            expect_checked(run);
            break;
    }
    const std::vector<int64_t> missing = differing_blocks(out);
    std::string missing_text;
    for (const int64_t b : missing) missing_text += " " + std::to_string(b);
    figure("faults %s%s: lost %" PRIu64 ", damaged %" PRIu64 ", refused %" PRIu64
           ", duplicated %" PRIu64 "; %" PRIu64
           " commands (488 needed); blocks accepted on a stale reply %zu (on a copy %zu); copies "
           "dropped %" PRIu64 "; write passes %zu; device %s, flash %s%s",
           c.name, paced ? ", reply-paced" : "", summary_number(out, "потеряно: "), summary_number(out, "повреждено: "),
           summary_number(out, "Команд отвергнуто: "),
           summary_number(out, "ответов продублировано: "), commands_received(out),
           a.stale_blocks.size(), a.duplicate_blocks.size(), a.copies_dropped,
           of_kind(run.dialogue, TraceEvent::flash_crc).size(),
           out.find("Переход на приложение: выполнен\n") != std::string::npos
               ? "sent to its application"
               : "left in its bootloader",
           missing.empty() ? "equals the container" : "lacks blocks", missing_text.c_str());
}


}  // namespace
}  // namespace qd
