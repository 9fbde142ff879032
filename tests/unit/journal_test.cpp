// The update journal: one line per device decided on, its fields, the header, the file's
// failures, and a refused device that keeps announcing.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/journal/journal.hpp"
#include "server/loop/loop_pass.hpp"
#include "server/pass.hpp"
#include "server/server.hpp"
#include "support/device_link.hpp"
#include "support/csv_line.hpp"
#include "support/dialogue_bench.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"

namespace qd {
namespace {

using Fields = std::vector<std::string>;

using test::parse_csv;

TEST(JournalLine, FieldsInOrderAndQuotedWhereCsvNeedsIt) {
    JournalEntry e;
    e.time = LocalTime{10, 12, 2026, 13, 5, 42, 180};
    const uint8_t mac[6] = {0, 128, 225, 1, 2, 255};
    std::memcpy(e.mac, mac, 6);
    const char* ip = "198.18.0.2";
    e.hw = 3;
    e.bootloader = 2;
    e.crc_before = 0x7EF40B2C;
    e.decision = Verdict::update;
    char line[1024];
    const uint32_t image_crc = 0xD718226B;
    journal_line(e, ip, DialogueEnd::updated, "D718226B.upk", &image_crc, true, 0xD718226B, 812,
                 488, 0, line, sizeof line);
    EXPECT_STREQ(line,
                 "2026-12-10T13:05:42+03:00,0.128.225.1.2.255,198.18.0.2,3,2,7EF40B2C,update,"
                 "updated,D718226B,D718226B.upk,D718226B,812,488,0");
    struct Case {
        const char* image;
        const char* field;
    };
    for (const Case& c : {Case{"a,b.upk", "\"a,b.upk\""}, Case{"say \"x\"", "\"say \"\"x\"\"\""},
                          Case{"a\nb", "\"a\nb\""}, Case{"a\rb", "\"a\rb\""}, Case{"", ""}}) {
        e.time = LocalTime{1, 2, 2027, 3, 4, 5, -330};
        e.crc_before = 0x1;
        const uint32_t crc = 0xABC;
        ASSERT_GT(journal_line(e, ip, DialogueEnd::ignored, c.image, &crc, false, 0, 0, 0, 0, line,
                               sizeof line),
                  0u);
        EXPECT_EQ(std::string(line), std::string("2027-02-01T03:04:05-05:30,0.128.225.1.2.255,"
                                                 "198.18.0.2,3,2,00000001,update,ignored,,") +
                                         c.field + ",00000ABC,0,0,0");
        const Fields f = parse_csv(line);
        ASSERT_EQ(f.size(), 14u);
        EXPECT_EQ(f[9], c.image);
    }
    EXPECT_EQ(journal_line(e, ip, DialogueEnd::ignored, "x", nullptr, false, 0, 0, 0, 0, line, 40),
              0u)
        << "a line that does not fit is not cut";
    ASSERT_GT(journal_line(e, ip, DialogueEnd::ignored, "x", nullptr, false, 0, 0, 0, 0, line,
                           sizeof line),
              0u);
    EXPECT_EQ(parse_csv(line)[10], "") << "no image loaded: no image CRC";
}

class Journalling : public ::testing::Test, public test::DialogueBench {
protected:
    Journalling() { open_journal(); }

    void open_journal() {
        std::strcpy(srv().cfg.s_Journal, "journal.csv");
        journal_open(srv().journal, srv().con, srv().cfg.s_Journal);
    }

    // The device's one line, parsed; the header is the file's first.
    Fields only_line() {
        const auto& lines = t.journal.lines;
        EXPECT_EQ(lines.size(), 2u);
        if (lines.size() < 2) return {};
        EXPECT_EQ(lines[0], JOURNAL_HEADER);
        return parse_csv(lines.back());
    }
};

// What the device answered to CMD_GETCRC_FLASH in its last pass.
enum class CrcAfter { none, image, wrong };

// Decision and result of one device's dialogue, and the fields that follow from them.
struct JournalCase {
    const char* name;
    void (*arrange)(Server&);
    device::Faults faults;
    std::array<uint8_t, 4> ip;
    bool announce_image_crc;  // the device runs the image already
    const char* decision;
    const char* result;
    CrcAfter crc_after;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalCases : public Journalling, public ::testing::WithParamInterface<JournalCase> {};

constexpr std::array<uint8_t, 4> kDevIp = {192, 168, 1, 20};

INSTANTIATE_TEST_SUITE_P(
    Table, JournalCases,
    ::testing::Values(
        JournalCase{"update", [](Server&) {}, {}, kDevIp, false, "update", "updated", CrcAfter::image},
        JournalCase{"same_firmware", [](Server&) {}, {}, kDevIp, true, "same-firmware", "ignored",
                    CrcAfter::none},
        JournalCase{"not_listed", [](Server& s) { s.cfg.autoprog_regime = 1; }, {}, kDevIp, false,
                    "not-listed", "ignored", CrcAfter::none},
        JournalCase{"refused_by_policy", [](Server& s) { s.cfg.autoprog_regime = 0; }, {}, kDevIp,
                    false, "refused", "ignored", CrcAfter::none},
        JournalCase{"refused_by_type", [](Server& s) { s.cfg.type_file_for_update = 1; }, {},
                    kDevIp, true, "refused", "ignored", CrcAfter::none},
        JournalCase{"refused_by_autoprog_7", [](Server& s) { s.cfg.autoprog_regime = 7; }, {},
                    kDevIp, true, "refused", "ignored", CrcAfter::none},
        JournalCase{"jump_only",
                    [](Server& s) {
                        s.cfg.autoprog_regime = 0;
                        s.cfg.app_jump_regime = 1;
                    },
                    {}, kDevIp, false, "refused", "jumped", CrcAfter::none},
        JournalCase{"bad_address", [](Server& s) { s.cfg.app_jump_regime = 1; }, {},
                    {192, 168, 1, 255}, false, "bad-address", "ignored", CrcAfter::none},
        JournalCase{"no_image", [](Server& s) { s.image_loaded = false; }, {}, kDevIp, false,
                    "no-image", "ignored", CrcAfter::none},
        JournalCase{"verify_failed", [](Server&) {}, device::Faults{.wrong_flash_crc = true},
                    kDevIp, false, "update", "verify-failed", CrcAfter::wrong},
        JournalCase{"stalled", [](Server& s) { s.cfg.stall_timeout = 1; },
                    device::Faults{.mute = {CMD_WRITE_UP_FLASH}}, kDevIp, false, "update",
                    "stalled", CrcAfter::none},
        JournalCase{"jump_unconfirmed", [](Server&) {}, device::Faults{.mute = {CMD_JUMP_TO_APP}},
                    kDevIp, false, "update", "jump-unconfirmed", CrcAfter::image},
        JournalCase{"device_refused", [](Server& s) { s.cfg.stall_timeout = 1; },
                    device::Faults{.refuse_probability = 1.0}, kDevIp, false, "update",
                    "device-refused", CrcAfter::none},
        JournalCase{"bad_password", [](Server& s) { s.cfg.bin_pass = 0x12345678; }, {}, kDevIp,
                    false, "update", "bad-password", CrcAfter::none},
        JournalCase{"crc_differs", [](Server& s) { s.cfg.verify_flash = false; },
                    device::Faults{.wrong_flash_crc = true}, kDevIp, false, "update",
                    "crc-differs", CrcAfter::wrong}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_P(JournalCases, OneLineWithTheDecisionTheResultAndWhatWasSent) {
    const JournalCase& c = GetParam();
    c.arrange(srv());
    if (c.announce_image_crc) {
        // A device that runs the image already announces its CRC.
        std::strcpy(srv().cfg.s_BinContainer, "7EF40B2C.upk");  // an erased flash
    }
    const uint64_t before = t.clock.slept_ms();
    plug(c.ip, c.faults);
    run_dialogue(5000);
    const Fields f = only_line();
    ASSERT_EQ(f.size(), 14u);
    char ip[16];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", c.ip[0], c.ip[1], c.ip[2], c.ip[3]);
    char image_crc[9];
    std::snprintf(image_crc, sizeof image_crc, "%08X", this->image_crc());
    const bool sent = std::string(c.result) != "ignored";
    const DialogueCounts& d = srv().loop.dlg.dialogue.counts();
    EXPECT_EQ(f[0], "2026-03-05T09:08:07+03:00");
    EXPECT_EQ(f[1], "0.128.225.1.2.255");
    EXPECT_EQ(f[2], ip);
    EXPECT_EQ(f[3], "3");
    EXPECT_EQ(f[4], "2");
    EXPECT_EQ(f[5], "7EF40B2C");  // an erased flash
    EXPECT_EQ(f[6], c.decision);
    EXPECT_EQ(f[7], c.result);
    char wrong_crc[9];
    std::snprintf(wrong_crc, sizeof wrong_crc, "%08X",
                  this->image_crc() ^ device::WRONG_FLASH_CRC_XOR);
    EXPECT_EQ(f[8], c.crc_after == CrcAfter::none    ? ""
                    : c.crc_after == CrcAfter::image ? image_crc
                                                     : wrong_crc);
    EXPECT_EQ(f[9], srv().cfg.s_BinContainer);
    EXPECT_EQ(f[10], std::string(c.name) == "no_image" ? "" : image_crc);
    // The dialogue ends before the finishing step's 100 ms and the pass's.
    EXPECT_EQ(f[11], sent ? std::to_string(t.clock.slept_ms() - before - 200) : "0");
    EXPECT_EQ(f[12], sent ? std::to_string(d.commands) : "0");
    EXPECT_EQ(f[13], sent ? std::to_string(d.repeats) : "0");
}

// A device that is not updated and keeps announcing itself gets one line, until another line
// for its serial number has been written or the decision on it changes.
TEST_F(Journalling, ARefusedDeviceThatKeepsAnnouncingIsJournalledOnce) {
    srv().cfg.autoprog_regime = 0;
    for (int n = 0; n < 5; ++n) {
        plug();
        pass(srv());
    }
    plug({192, 168, 1, 21}, {}, 7);  // another board in between does not count
    pass(srv());
    plug();
    pass(srv());
    ASSERT_EQ(t.journal.lines.size(), 3u);
    srv().cfg.autoprog_regime = 2;  // now it is updated: its own line
    plug();
    run_dialogue();
    srv().cfg.autoprog_regime = 0;  // refused again: a line again, once
    for (int n = 0; n < 3; ++n) {
        plug();
        pass(srv());
    }
    srv().cfg.autoprog_regime = 1;  // not listed now: another decision, its own line, once
    for (int n = 0; n < 3; ++n) {
        plug();
        pass(srv());
    }
    const auto& lines = t.journal.lines;
    ASSERT_EQ(lines.size(), 6u);
    const char* expected[][3] = {{"0.128.225.1.2.255", "refused", "ignored"},
                                 {"0.128.225.1.2.7", "refused", "ignored"},
                                 {"0.128.225.1.2.255", "update", "updated"},
                                 {"0.128.225.1.2.255", "refused", "ignored"},
                                 {"0.128.225.1.2.255", "not-listed", "ignored"}};
    for (size_t i = 0; i < 5; ++i) {
        const Fields f = parse_csv(lines[i + 1]);
        EXPECT_EQ(f[1], expected[i][0]) << i;
        EXPECT_EQ(f[6], expected[i][1]) << i;
        EXPECT_EQ(f[7], expected[i][2]) << i;
    }
}

// Ended from outside in the middle of the write, with either engine and either pacing: the end
// is acted on after the engine's next wait, where the program's hook writes the line of the
// dialogue in progress, with what it has done so far; a dialogue that has ended has its line
// already, and gets no other. The process ends there: what the journal holds then is its last.
TEST_F(Journalling, ADialogueInProgressWhenTheServerIsEndedIsJournalledInterrupted) {
    for (const uint32_t parallel : {0u, 2u}) {
        for (const bool paced : {false, true}) {
            SCOPED_TRACE(std::string(parallel != 0 ? "several at once" : "one at a time") +
                         (paced ? ", reply-paced" : ", fixed pauses"));
            link.reset();
            t.renew();
            t.journal.lines.clear();  // a new journal file
            configure();
            open_journal();
            srv().cfg.parallel = parallel;
            srv().cfg.reply_paced = paced;
            plug();
            for (int n = 0; n < 2000 && t.journal.lines.size() < 2; ++n) pass(srv());
            ASSERT_EQ(t.journal.lines.size(), 2u) << "the first board updated: its line";
            device::Bootloader& d = plug(kDevIp, {}, 7);
            bool requested = false;  // as the handler records it
            bool ended = false;
            uint32_t commands = 0;
            std::vector<std::string> left;  // the journal as the process leaves it
            auto device_side = t.net.on_send;
            t.net.on_send = [&](const test::SentDatagram& sent) {
                if (d.blocks_written() == 100) requested = true;
                device_side(sent);
            };
            t.clock.after_wait = [&] {
                if (!requested || ended) return;
                ended = true;
                const DialogueRecord& rec = parallel != 0 ? srv().parallel.slots[0].rec
                                                          : srv().loop.dlg;
                commands = rec.dialogue.counts().commands;
                journal_interrupted(srv());  // what the program's hook does
                journal_interrupted(srv());  // once only
                left = t.journal.lines;
            };
            for (int n = 0; n < 2000 && !ended; ++n) pass(srv());
            t.clock.after_wait = nullptr;
            ASSERT_TRUE(ended);
            ASSERT_EQ(left.size(), 3u);
            EXPECT_EQ(parse_csv(left[1])[7], "updated");
            const Fields f = parse_csv(left[2]);
            EXPECT_EQ(f[1], "0.128.225.1.2.7");
            EXPECT_EQ(f[6], "update");
            EXPECT_EQ(f[7], "interrupted");
            EXPECT_EQ(f[8], "") << "no flash CRC read yet";
            EXPECT_EQ(f[12], std::to_string(commands));
            EXPECT_EQ(commands, 6u + 101u)
                << "the steps before the write, the blocks, the one in flight";
            EXPECT_EQ(f[13], "0");
        }
    }
}

// A fatal socket error ends the process as it must (its line, exit code -1), and the board
// whose dialogue it cut short has its line first.
TEST_F(Journalling, AFatalSocketErrorWritesTheLineOfTheDialogueInProgressFirst) {
    plug();
    run_dialogue();  // the first board updated: its line
    plug(kDevIp, {}, 7);
    t.net.fail_open = true;  // the send socket of the next dialogue cannot be created
    t.con.clear();
    try {
        run_dialogue();
        ADD_FAILURE() << "the process did not end";
    } catch (const test::ProcessExit& e) {
        EXPECT_EQ(e.code, -1);
    }
    EXPECT_NE(t.con.text().find("ERROR - create socket() failed \n"), std::string::npos)
        << t.con.text();
    const auto& lines = t.journal.lines;
    ASSERT_EQ(lines.size(), 3u);
    const Fields f = parse_csv(lines[2]);
    EXPECT_EQ(f[1], "0.128.225.1.2.7");
    EXPECT_EQ(f[6], "update");
    EXPECT_EQ(f[7], "interrupted");
    EXPECT_EQ(f[12], "0");
}

// A fatal socket error after a line was lost: the dialogue it cuts short has its line, and the
// last line said is the count of the lines lost.
TEST_F(Journalling, AFatalSocketErrorEndsWithTheCountOfTheLinesLost) {
    t.journal.failing_appends = {2};  // the first board's line
    plug();
    run_dialogue();
    plug(kDevIp, {}, 7);
    t.net.fail_open = true;
    try {
        run_dialogue();
        ADD_FAILURE() << "the process did not end";
    } catch (const test::ProcessExit& e) {
        EXPECT_EQ(e.code, -1);
    }
    EXPECT_TRUE(test::ends_with(t.con.text(), "ERROR - create socket() failed \n"
                                              "Журнал обновлений: потеряно строк: 1\n"))
        << t.con.text();
    ASSERT_EQ(t.journal.lines.size(), 2u);
    EXPECT_EQ(parse_csv(t.journal.lines[1])[7], "interrupted");
}

// The engine for several devices: each dialogue open gets its line; one that has ended, none.
TEST_F(Journalling, EachOpenDialogueOfARackIsJournalledInterrupted) {
    srv().cfg.parallel = 4;
    srv().cfg.reply_paced = true;
    std::vector<std::unique_ptr<device::Bootloader>> rack;
    std::vector<device::Bootloader*> ptrs;
    for (uint8_t i = 0; i < 3; ++i) {
        rack.push_back(std::make_unique<device::Bootloader>(
            test::bench_device({192, 168, 1, static_cast<uint8_t>(20 + i)}, i)));
        // The first is quick and done; the others take their time over each block.
        rack.back()->set_faults(device::Faults{.delay_ms = i == 0 ? 1u : 40u});
        ptrs.push_back(rack.back().get());
    }
    link.reset();
    test::RackLink links(t.net, t.clock, ptrs);
    for (size_t i = 0; i < rack.size(); ++i) links.announce(i);
    while (!rack[0]->jumped() || t.journal.lines.size() < 2) pass(srv());
    ASSERT_FALSE(rack[1]->jumped());
    journal_interrupted(srv());
    const auto& lines = t.journal.lines;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(parse_csv(lines[1])[7], "updated");
    std::vector<std::string> interrupted;
    for (size_t i = 2; i < 4; ++i) {
        const Fields f = parse_csv(lines[i]);
        EXPECT_EQ(f[7], "interrupted");
        interrupted.push_back(f[2]);
    }
    std::sort(interrupted.begin(), interrupted.end());
    EXPECT_EQ(interrupted, (std::vector<std::string>{"192.168.1.21", "192.168.1.22"}));
}

// Ended at once from another thread while the server's is held (a second request to end): the
// same lines, each once whoever writes it first, and nothing on the console, which holds the
// server's thread. Taking the journal from the server's thread is for good, so the case runs in
// a child process of its own.
TEST_F(Journalling, AnEndAtOnceJournalsEachOpenDialogueOnceAndSaysNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            srv().cfg.parallel = 4;
            srv().cfg.reply_paced = true;
            std::vector<std::unique_ptr<device::Bootloader>> rack;
            std::vector<device::Bootloader*> ptrs;
            for (uint8_t i = 0; i < 3; ++i) {
                rack.push_back(std::make_unique<device::Bootloader>(
                    test::bench_device({192, 168, 1, static_cast<uint8_t>(20 + i)}, i)));
                rack.back()->set_faults(device::Faults{.delay_ms = i == 0 ? 1u : 40u});
                ptrs.push_back(rack.back().get());
            }
            link.reset();
            test::RackLink links(t.net, t.clock, ptrs);
            for (size_t i = 0; i < rack.size(); ++i) links.announce(i);
            while (!rack[0]->jumped() || t.journal.lines.size() < 2) pass(srv());
            if (rack[1]->jumped()) std::exit(2);
            const std::string said = t.con.text();
            journal_interrupted_at_once(srv());
            journal_interrupted_at_once(srv());  // a third request
            journal_interrupted(srv());          // the server's thread, had it been let go
            const auto& lines = t.journal.lines;
            std::string results;
            for (size_t i = 1; i < lines.size(); ++i) {
                const Fields f = parse_csv(lines[i]);
                results += f[2] + " " + f[7] + ";";
            }
            std::fprintf(stderr, "%s%s\n", results.c_str(),
                         t.con.text() == said ? "" : " and the console written to");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^192.168.1.20 updated;192.168.1.21 interrupted;192.168.1.22 interrupted;\r?\n$");
}

// A write that fails is said, and the updates go on: the next board's line is written whole,
// and the end of the run says how many lines were lost, on a line of its own.
TEST_F(Journalling, AFailedWriteIsSaidTheNextLineWrittenAndTheLossCounted) {
    t.journal.failing_appends = {3};  // the header and one line are written, the next fails
    for (uint8_t board = 1; board <= 3; ++board) {
        device::Bootloader& d = plug(kDevIp, {}, board);
        run_dialogue();
        EXPECT_TRUE(d.jumped()) << int{board};
    }
    const auto& lines = t.journal.lines;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(t.journal.appends, 4u);
    EXPECT_EQ(parse_csv(lines[1])[1], "0.128.225.1.2.1");
    EXPECT_EQ(parse_csv(lines[2])[1], "0.128.225.1.2.3");
    EXPECT_EQ(parse_csv(lines[2])[7], "updated");
    const std::string& out = t.con.text();
    EXPECT_EQ(test::count(out, "Ошибка записи журнала обновлений"), 1u);
    EXPECT_NE(out.find("CMD_JUMP_TO_APP{7} Time:3 ms\n"
                       "Ошибка записи журнала обновлений: No space left on device\n" +
                       test::kNext),
              std::string::npos);
    const std::string before = out;
    end_of_run(srv());
    EXPECT_EQ(t.con.text(), before + "Журнал обновлений: потеряно строк: 1\n");
}

// The console and the journal of refused boards, one pass each and an idle pass after each,
// then the end of the run, when the appends named fail (the header is the first).
struct RefusedRun {
    std::string console;
    std::vector<std::string> lines;
};

RefusedRun refused_boards(std::set<size_t> failing_appends, uint8_t boards) {
    test::DialogueBench b;
    b.t.journal.failing_appends = std::move(failing_appends);
    b.srv().cfg.autoprog_regime = 0;
    std::strcpy(b.srv().cfg.s_Journal, "journal.csv");
    journal_open(b.srv().journal, b.srv().con, b.srv().cfg.s_Journal);
    for (uint8_t n = 1; n <= boards; ++n) {
        b.plug(kDevIp, {}, n);
        pass(b.srv());
        pass(b.srv());
    }
    end_of_run(b.srv());
    return RefusedRun{b.t.con.text(), b.t.journal.lines};
}

// Lines lost while the file takes no writes, in whole transcripts: the failure said when lines
// begin to be lost (again after a line was written in between), the waiting line marked with
// the count while they are being lost and as without a fault from the first line written, and
// the count at the end. Without a failure, none of it.
TEST(JournalLoss, TheWaitingLineSaysSoWhileLinesAreLostAndTheEndCountsThem) {
    const RefusedRun clean = refused_boards({}, 5);
    EXPECT_TRUE(test::ends_with(clean.console,
                                "Ожидание широковещательного сообщения от устройства: 9 \r"))
        << clean.console;
    EXPECT_EQ(clean.console.find("журнал"), std::string::npos);
    EXPECT_EQ(clean.lines.size(), 6u);

    // Boards 2, 3 and 5 lost: appends 3, 4 and 6.
    const RefusedRun lost = refused_boards({3, 4, 6}, 5);
    std::string expected = clean.console;
    const auto mark = [&](int counter, unsigned lines) {
        const std::string at = "устройства: " + std::to_string(counter) + " \r";
        const size_t where = expected.find(at);
        ASSERT_NE(where, std::string::npos) << at;
        expected.replace(where, at.size(),
                         "устройства: " + std::to_string(counter) + " (не в журнале: " +
                             std::to_string(lines) + ") \r");
    };
    for (const auto& [counter, lines] :
         std::vector<std::pair<int, unsigned>>{{3, 1}, {4, 1}, {5, 2}, {6, 2}, {9, 3}}) {
        mark(counter, lines);
    }
    const std::string ignored = "Игнорируем обнаруженное устройство.\n";
    const std::string failed = "Ошибка записи журнала обновлений: No space left on device\n";
    size_t at = 0;
    for (int board = 1; board <= 5; ++board) {
        at = expected.find(ignored, at);
        ASSERT_NE(at, std::string::npos);
        if (board == 2 || board == 5) {
            expected.insert(at, failed);
            at += failed.size();
        }
        at += ignored.size();
    }
    expected += "\nЖурнал обновлений: потеряно строк: 3\n";
    EXPECT_EQ(lost.console, expected);
    ASSERT_EQ(lost.lines.size(), 3u);
    EXPECT_EQ(lost.lines[0], JOURNAL_HEADER);
    EXPECT_EQ(parse_csv(lost.lines[1])[1], "0.128.225.1.2.1");
    EXPECT_EQ(parse_csv(lost.lines[2])[1], "0.128.225.1.2.4");
}

// A refused board that keeps announcing while its line cannot be written is counted lost once,
// and its line is written at its first announcement after the file takes writes again: then it
// is lost no more, and the end of the run has nothing to say.
TEST_F(Journalling, ARefusedBoardsLostLineIsWrittenAtItsNextAnnouncement) {
    srv().cfg.autoprog_regime = 0;
    t.journal.failing_appends = {2, 3};
    for (int n = 0; n < 4; ++n) {
        plug();
        pass(srv());
        EXPECT_EQ(srv().journal.lost, n < 2 ? 1u : 0u) << n;
    }
    EXPECT_EQ(t.journal.appends, 4u) << "tried at each announcement until it was written";
    ASSERT_EQ(t.journal.lines.size(), 2u);
    EXPECT_EQ(parse_csv(t.journal.lines[1])[6], "refused");
    EXPECT_EQ(test::count(t.con.text(), "Ошибка записи журнала обновлений"), 1u);
    const std::string before = t.con.text();
    end_of_run(srv());
    EXPECT_EQ(t.con.text(), before);
}

// A header that could not be written when the journal was opened is written before the first
// line: no line of the file is without it, and no board's line is lost for it.
TEST(JournalOpen, AHeaderThatCouldNotBeWrittenGoesBeforeTheFirstLine) {
    test::DialogueBench b;
    b.t.journal.failing_appends = {1};
    std::strcpy(b.srv().cfg.s_Journal, "journal.csv");
    journal_open(b.srv().journal, b.srv().con, b.srv().cfg.s_Journal);
    EXPECT_EQ(b.t.con.text(), "Ошибка записи журнала обновлений: No space left on device\n");
    EXPECT_TRUE(b.t.journal.lines.empty());
    b.plug();
    b.run_dialogue();
    ASSERT_EQ(b.t.journal.lines.size(), 2u);
    EXPECT_EQ(b.t.journal.lines[0], JOURNAL_HEADER);
    EXPECT_EQ(parse_csv(b.t.journal.lines[1])[7], "updated");
    EXPECT_EQ(b.srv().journal.lost, 0u);
    EXPECT_EQ(b.t.con.text().find("не в журнале"), std::string::npos);
}

TEST(JournalOpen, ACleanConsoleWithoutAJournalAndOneLineWhenItCannotBeOpened) {
    test::TestServer t;
    // No key: nothing opened, nothing said.
    journal_open(t.srv->journal, t.srv->con, t.srv->cfg.s_Journal);
    EXPECT_TRUE(t.journal.opened_path.empty());
    EXPECT_FALSE(t.srv->journal.active);
    std::strcpy(t.srv->cfg.s_Journal, "no/such/folder/j.csv");
    t.journal.open_error = "No such file or directory";
    journal_open(t.srv->journal, t.srv->con, t.srv->cfg.s_Journal);
    EXPECT_EQ(t.con.text(),
              "Журнал обновлений no/such/folder/j.csv не открыт: No such file or directory\n");
    EXPECT_FALSE(t.srv->journal.active);
}

// The platform's line end in the journal.
#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// The real file: a header only for a new or empty file, not for one that ends in a piece of a
// line; lines appended whole with the platform's line end; what cannot be opened says why.
TEST(JournalFileOnDisk, HeaderForANewOrEmptyFileOnlyAndLinesAppended) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        std::string after;
    };
    const std::string header = std::string(JOURNAL_HEADER) + kEol;
    for (const Case& c : {Case{"new", nullptr, header + "one" + kEol},
                          Case{"empty", "", header + "one" + kEol},
                          Case{"kept", "earlier line\n", "earlier line\none" + kEol},
                          Case{"cut", "earlier line\n2026-12", "earlier line\n2026-12" + kEol + "one" + kEol}}) {
        test::TempWorkDir dir;
        test::TestServer t;
        t.srv->journal.file = &system_journal_file();
        if (c.before != nullptr) test::write_text("j.csv", c.before);
        std::strcpy(t.srv->cfg.s_Journal, "j.csv");
        journal_open(t.srv->journal, t.srv->con, t.srv->cfg.s_Journal);
        ASSERT_TRUE(t.srv->journal.active) << c.name;
        char reason[64];
        EXPECT_TRUE(system_journal_file().append_line("one", 3, reason, sizeof reason));
        system_journal_file().close();
        const auto bytes = test::read_file("j.csv");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.after) << c.name;
        EXPECT_EQ(t.con.text(), "") << c.name;
    }
}

// The platform's journal file itself, held to one contract on both systems: a missing file is
// made; empty() tells a file without a byte; lines go at the end whole, with the platform's line
// end; a file that ends in a piece of a line (cut by a power failure, or left by an older
// version) keeps the piece as a line of its own, and only the first line appended makes up for
// it. A line end of the other system ends a line as well.
TEST(SystemJournalFile, AppendsWholeLinesAfterWhatTheFileHolds) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        bool empty;
        std::string after;  // without the two lines appended
    };
    const std::string cut = "a,b" + kEol + "2026-12";
    for (const Case& c : {Case{"missing", nullptr, true, ""}, Case{"empty", "", true, ""},
                          Case{"whole", "a,b\n", false, "a,b\n"},
                          Case{"whole_crlf", "a,b\r\n", false, "a,b\r\n"},
                          Case{"cut", cut.c_str(), false, cut + kEol},
                          Case{"cut_after_cr", "a,b\r", false, "a,b\r" + kEol},
                          Case{"only_a_piece", "time,se", false, "time,se" + kEol}}) {
        SCOPED_TRACE(c.name);
        test::TempWorkDir dir;
        if (c.before != nullptr) test::write_text("j.csv", c.before);
        JournalFile& f = system_journal_file();
        char reason[64] = "";
        ASSERT_TRUE(f.open("j.csv", reason, sizeof reason)) << reason;
        EXPECT_EQ(f.empty(), c.empty);
        EXPECT_TRUE(f.append_line("one,1", 5, reason, sizeof reason)) << reason;
        EXPECT_FALSE(f.empty());
        EXPECT_TRUE(f.append_line("two,2", 5, reason, sizeof reason)) << reason;
        f.close();
        const auto bytes = test::read_file("j.csv");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                  c.after + "one,1" + kEol + "two,2" + kEol);
    }
}

// A journal file in memory, as bytes, whose append can fail once and leave a piece of what it
// was to write, as a write cut short whose taking back failed too leaves it.
class CutJournalFile : public JournalFile {
public:
    bool empty() override { return bytes.empty(); }
    void close() override {}

    std::string bytes;
    std::optional<std::string> fail_leaving;  // the next append fails and leaves these bytes

protected:
    bool open_file(const char*, char*, size_t) override { return true; }
    bool last_byte(char& byte) override {
        if (bytes.empty()) return false;
        byte = bytes.back();
        return true;
    }
    bool append(const char* data, size_t len, char* reason, size_t cap) override {
        if (fail_leaving) {
            bytes += *fail_leaving;
            fail_leaving.reset();
            std::snprintf(reason, cap, "Input/output error");
            return false;
        }
        bytes.append(data, len);
        return true;
    }
};

// Whatever a failed append left at the end of the file, the next line starts on a line of its
// own, and never with an empty line before it.
TEST(JournalFileAfterAFailedWrite, TheNextLineNeverContinuesAPiece) {
    struct Case {
        const char* name;
        std::string before;
        std::string left;  // of the line "one" and its line end, after any line end it needed
        std::string after;
    };
    const std::string a = "a" + kEol;
    for (const Case& c :
         {Case{"taken back", a, "", a + "two" + kEol},
          Case{"a piece left", a, "on", a + "on" + kEol + "two" + kEol},
          Case{"a piece left after a piece", "a", kEol + "on", a + "on" + kEol + "two" + kEol},
          Case{"the line end before it left", "a", kEol, a + "two" + kEol},
          Case{"nothing left after a piece", "a", "", a + "two" + kEol}}) {
        SCOPED_TRACE(c.name);
        CutJournalFile f;
        f.bytes = c.before;
        char reason[64] = "";
        ASSERT_TRUE(f.open("j.csv", reason, sizeof reason));
        f.fail_leaving = c.left;
        EXPECT_FALSE(f.append_line("one", 3, reason, sizeof reason));
        EXPECT_STREQ(reason, "Input/output error");
        EXPECT_TRUE(f.append_line("two", 3, reason, sizeof reason));
        EXPECT_EQ(f.bytes, c.after);
    }
}

#ifndef _WIN32
// A write cut short is taken back: the file ends as it did before it, the reason is said, and
// the next line still starts on a line of its own after a piece that was there. The cut comes
// from the process's file size limit with SIGXFSZ ignored, as a full disk cuts a write. Windows
// has no such limit, nor any other way to cut a write short in a process of its own; the Windows
// file's case is the full disk under Wine (tests/e2e/wine_server_test.cpp).
TEST(SystemJournalFile, AWriteCutShortIsTakenBack) {
    test::TempWorkDir dir;
    const std::string before = "a,b\n2026-12";
    test::write_text("j.csv", before);
    JournalFile& f = system_journal_file();
    char reason[64] = "";
    ASSERT_TRUE(f.open("j.csv", reason, sizeof reason)) << reason;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = before.size() + 5;  // room for a few bytes of the line
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = f.append_line("a line longer than the room", 27, reason, sizeof reason);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_STREQ(reason, "No space left on device");
    auto bytes = test::read_file("j.csv");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), before);
    EXPECT_TRUE(f.append_line("one,1", 5, reason, sizeof reason)) << reason;
    f.close();
    bytes = test::read_file("j.csv");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), before + "\none,1\n");
}
#endif

// The system's reason: the C library's text on POSIX, the system's message on Windows (its words
// differ between Windows versions and Wine: only that there is one is checked there).
TEST(JournalFileOnDisk, WhatCannotBeOpenedSaysWhy) {
    test::TempWorkDir dir;
    std::filesystem::create_directory("folder");
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {"missing/j.csv", "No such file or directory"}, {"folder", "Is a directory"}}) {
        test::TestServer t;
        t.srv->journal.file = &system_journal_file();
        std::strcpy(t.srv->cfg.s_Journal, path.c_str());
        journal_open(t.srv->journal, t.srv->con, t.srv->cfg.s_Journal);
        EXPECT_FALSE(t.srv->journal.active);
        const std::string said = "Журнал обновлений " + path + " не открыт: ";
#ifdef _WIN32
        const std::string& out = t.con.text();
        EXPECT_EQ(out.rfind(said, 0), 0u) << out;
        EXPECT_GT(out.size(), said.size() + 1) << out;
        EXPECT_EQ(out.back(), '\n');
#else
        EXPECT_EQ(t.con.text(), said + reason + "\n");
#endif
    }
}

}  // namespace
}  // namespace qd
