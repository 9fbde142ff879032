// Several devices at once (Parallel=N) on the virtual clock: qd-server's start-up and main loop
// on the fakes, and one qd-devsim playing a rack of devices at 198.18.0.2 and up in-process, with
// the options the end-to-end bench gives it.
//
//   AllAtOnce:     32 devices announcing at once, Parallel=32, after one device alone: every
//                  flash equal, each device sent to its application once, each given exactly
//                  the commands of its dialogue, frame numbers unique and rising.
//   FourOfTen:     Parallel=4 and 10 devices: never more than 4 dialogues at once; all updated.
//   FaultsOnSome:  lost, damaged, refused and duplicated replies on some devices, one silent
//                  for ever, one reporting a wrong flash CRC, rogue announcements and a second
//                  serial number at an address in a dialogue; the journal's lines.
//
// With fixed pauses (50 ms for the steps, 5 ms for the blocks) and reply-paced. Every reply
// comes when the device's timetable says, so each dialogue's lines are compared whole and each
// device's commands counted exactly, also with fixed pauses.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/frames.hpp"
#include "support/figure.hpp"
#include "support/rack_checks.hpp"
#include "support/virtual_bench.hpp"
#include "support/virtual_devsim.hpp"

namespace qd {
namespace {

using namespace test::rack;
using test::DevsimResult;
using test::figure;
using test::VirtualBench;
using test::VirtualDevsim;

constexpr uint64_t kSettleMs = 60000;  // virtual time for the server to end its dialogues

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Passes until the devices have ended and the server has ended `dialogues` dialogues in all;
// the devices' exit status, their summary in `out`.
int finish(VirtualBench& bench, VirtualDevsim& dev, size_t dialogues, int limit_ms,
           std::string& out) {
    const bool done = bench.run_until(
        [&] { return dev.done() && count(bench.transcript(), kEndMark) >= dialogues; },
        static_cast<uint64_t>(limit_ms) + kSettleMs);
    EXPECT_TRUE(done) << "the devices or the server's dialogues did not end";
    const int status = dev.finish();
    out = dev.output();
    return status;
}

RackResult rack_of(const std::string& out, int devices) {
    RackResult r = rack_result(out);
    EXPECT_EQ(r.devices.size(), static_cast<size_t>(devices)) << out;
    EXPECT_TRUE(r.total.has_value()) << out;
    return r;
}

// --- 1. 32 devices announcing at once --------------------------------------------------------

// Fixed pauses of 50 ms for the steps (the jump's reply comes before its poll) and 5 ms for the
// blocks; reply-paced, each wait bounded by 500 ms. With the frame trace. The rack's devices
// announce 10 ms apart (0.31 s from the first to the last): a dialogue with fixed pauses lasts
// over 3 s, so all 32 run at once; reply-paced, the replies take no time here and a dialogue
// lasts 0.1 s, so ten at least run at once.
class AllAtOnce : public ::testing::TestWithParam<RackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, AllAtOnce,
    ::testing::Values(RackCase{"FixedPauses",
                               {.debug_print = 2, .delay_frames = 50, .delay_write = 5,
                                .parallel = kRack},
                               true, 90000, kRack},
                      RackCase{"ReplyPaced",
                               {.debug_print = 2, .reply_paced = true, .delay_frames = 500,
                                .delay_write = 500, .parallel = kRack},
                               true, 90000, 10}),
    case_name);

TEST_P(AllAtOnce, EachUpdatedOnceWithTheCommandsOfItsDialogueAndFramesRising) {
    const RackCase& c = GetParam();
    VirtualBench bench(test::ini_text(c.server));
    ASSERT_EQ(bench.error(), "");
    std::string out;
    {  // one device alone at 198.18.0.2
        VirtualDevsim alone(bench.t.net, bench.t.clock,
                            rack_args(1, "2.81.68.0.0.99", 2000, c.device_limit_ms));
        ASSERT_EQ(alone.error(), "");
        EXPECT_EQ(finish(bench, alone, 1, c.device_limit_ms, out), 0) << out;
        EXPECT_TRUE(DevsimResult(out).flash_ok()) << out;
    }
    const size_t offset = bench.transcript().size();
    const uint64_t alone_ms = longest_dialogue_ms(bench.transcript());

    // Kept answering for 2 s after the jump: a repeated jump would be counted.
    VirtualDevsim devs(bench.t.net, bench.t.clock,
                       rack_args(kRack, "2.81.68.0.1.0", 2000, c.device_limit_ms,
                                 {"--after-jump", "2000"}));
    ASSERT_EQ(devs.error(), "");
    EXPECT_EQ(finish(bench, devs, 1 + kRack, c.device_limit_ms, out), 0) << out;
    const RackResult r = rack_of(out, kRack);

    const std::string text = bench.transcript().substr(offset);
    const RackScans scans = expect_rack_updated_at_once(c, r, text, bench.transcript());
    const ConsoleScan& scan = scans.rack;
    const ConsoleScan& all = scans.all;
    EXPECT_EQ(all.frames.size(), (1 + kRack) * kCommandsOfAnUpdate) << "a command repeated";
    figure("rack %s: %d devices announcing at once, Parallel=%d: longest dialogue %" PRIu64
           " ms, %d at once at most; one device alone %" PRIu64 " ms; %zu commands",
           c.name, kRack, kRack, longest_dialogue_ms(text), scan.most_at_once, alone_ms,
           all.frames.size());
}

// --- 2. Parallel=4 and 10 devices -------------------------------------------------------------

class FourOfTen : public ::testing::TestWithParam<RackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FourOfTen,
    ::testing::Values(RackCase{"FixedPauses",
                               {.debug_print = 1, .delay_frames = 50, .delay_write = 5,
                                .parallel = kFewSlots},
                               true},
                      RackCase{"ReplyPaced",
                               {.debug_print = 1, .reply_paced = true, .delay_frames = 500,
                                .delay_write = 500, .parallel = kFewSlots},
                               true}),
    case_name);

// The devices announce every 0.5 s until served: those beyond the four are dropped unreported
// while four dialogues run, and served when a slot is free.
TEST_P(FourOfTen, NeverMoreThanFourAtOnceAndAllUpdated) {
    const RackCase& c = GetParam();
    VirtualBench bench(test::ini_text(c.server));
    ASSERT_EQ(bench.error(), "");
    VirtualDevsim devs(bench.t.net, bench.t.clock,
                       rack_args(kManyDevices, "2.81.68.0.2.0", 500, c.device_limit_ms));
    ASSERT_EQ(devs.error(), "");
    std::string out;
    EXPECT_EQ(finish(bench, devs, kManyDevices, c.device_limit_ms, out), 0) << out;
    const RackResult r = rack_of(out, kManyDevices);

    const std::string text = bench.transcript();
    const ConsoleScan scan = scan_console(text);
    EXPECT_LE(scan.most_at_once, kFewSlots) << "more dialogues at once than Parallel allows";
    EXPECT_EQ(scan.most_at_once, kFewSlots) << "never four at once";
    EXPECT_EQ(scan.running, 0);
    for (const DevsimResult& dev : r.devices) {
        const std::string address = dev.text("address");
        SCOPED_TRACE(address);
        EXPECT_TRUE(dev.jumped() && dev.flash_ok());
        EXPECT_EQ(dev.number("cmd_jump_to_app"), 1u);
        EXPECT_EQ(dev.number("commands"), kCommandsOfAnUpdate);
        EXPECT_EQ(scan.by_address.count(address) == 1 ? scan.by_address.at(address).starts : 0, 1);
        if (c.whole_lines) expect_clean_dialogue(text, address);
    }
    figure("four of ten %s: %d devices, Parallel=%d: at most %d dialogues at once; longest "
           "dialogue %" PRIu64 " ms",
           c.name, kManyDevices, kFewSlots, scan.most_at_once, longest_dialogue_ms(text));
}

// --- 3. faults on some devices ----------------------------------------------------------------

class FaultsOnSome : public ::testing::TestWithParam<RackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultsOnSome,
    ::testing::Values(RackCase{"FixedPauses",
                               {.debug_print = 2, .delay_frames = 50, .delay_write = 5,
                                .stall_timeout = kStallSeconds, .parallel = 16,
                                .journal = kJournal},
                               true, 25000},
                      RackCase{"ReplyPaced",
                               {.debug_print = 2, .reply_paced = true, .delay_frames = 250,
                                .delay_write = 250, .stall_timeout = kStallSeconds,
                                .parallel = 16, .journal = kJournal},
                               true, 21000}),
    case_name);

uint32_t network_order(const std::array<uint8_t, 4>& ip) {
    uint32_t addr = 0;
    std::memcpy(&addr, ip.data(), sizeof addr);
    return addr;
}

// Sends the crafted announcements, from the address after the rack's, once the silent device's
// dialogue has begun: the second serial number twice, each rogue once.
::testing::AssertionResult announce_crafted(VirtualBench& bench) {
    const auto began = [&] {
        return bench.transcript().find(ip_of(kSecondSerial) + " Начато обновление ПО\n") !=
               std::string::npos;
    };
    if (!bench.run_until(began, kSettleMs)) {
        return ::testing::AssertionFailure() << "the silent device's dialogue did not begin";
    }
    const uint32_t from = network_order({198, 18, 0, kFaultRack + 2});
    for (const auto& [c, frame] : {std::pair{kSecondSerial, 1u}, std::pair{kRogueSubnet, 1u},
                                   std::pair{kSecondSerial, 2u}, std::pair{kRogueAll, 1u}}) {
        bench.t.net.arrive(crafted_announcement(c, frame), from);
    }
    const auto refused = [&] {
        return count(bench.transcript(), " недопустим, обмен с ним невозможен!\n") >= 2;
    };
    if (!bench.run_until(refused, kSettleMs)) {
        return ::testing::AssertionFailure() << "the rogue announcements were not refused";
    }
    return ::testing::AssertionSuccess();
}

// Commands the server sent to the rogues' addresses.
uint64_t commands_to_rogues(const test::FakeNet& net) {
    uint64_t n = 0;
    for (const test::SentDatagram& d : net.sent) {
        const bool rogue =
            d.addr == network_order(kRogueSubnet.ip) || d.addr == network_order(kRogueAll.ip);
        if (rogue && d.data.size() == sizeof(from_serv_update_t)) ++n;
    }
    return n;
}

TEST_P(FaultsOnSome, OthersCompleteAndEachEndsAsItsFaultSays) {
    const RackCase& c = GetParam();
    VirtualBench bench(test::ini_text(c.server));
    ASSERT_EQ(bench.error(), "");
    VirtualDevsim devs(bench.t.net, bench.t.clock,
                       rack_args(kFaultRack, "2.81.68.0.3.0", 600000, c.device_limit_ms,
                                 fault_options()));
    ASSERT_EQ(devs.error(), "");
    ASSERT_TRUE(announce_crafted(bench)) << bench.transcript();
    std::string out;
    EXPECT_EQ(finish(bench, devs, kFaultRack, c.device_limit_ms, out), 3)
        << "the silent and the wrong device never jump";
    const RackResult r = rack_of(out, kFaultRack);
    ASSERT_EQ(r.devices.size(), faulty_devices().size());

    const std::string text = bench.transcript();
    const ConsoleScan scan = scan_console(text);
    std::string journal;
    for (const std::string& line : bench.t.journal.lines) journal += line + "\n";
    std::string header;
    const Rows rows = journal_rows(journal, header);
    EXPECT_EQ(header, kJournalHeader);
    EXPECT_EQ(rows.size(), faulty_devices().size() + 2) << "one line per device and rogue";
    expect_each_device(r, scan, text, rows, c.whole_lines);
    expect_rogue_row(rows, kRogueSubnet);
    expect_rogue_row(rows, kRogueAll);
    EXPECT_TRUE(rows_of(rows, serial_of(kSecondSerial)).empty()) << "the second serial decided";
    expect_second_serial_line(text);
    expect_rogues_unanswered(text, commands_to_rogues(bench.t.net));
    expect_not_held_up(scan);
    expect_frames_unique_and_rising(scan);
    const size_t silent_index = static_cast<size_t>(silent_device().index);
    const Rows silent = rows_of(rows, r.devices[silent_index].text("serial"));
    figure("faults on some %s: %d devices, Parallel=16: the silent one given up after %s ms "
           "(StallTimeout %d s); journal %zu lines; longest dialogue %" PRIu64 " ms",
           c.name, kFaultRack, silent.size() == 1 ? silent[0][kDuration].c_str() : "?",
           kStallSeconds, rows.size(), longest_dialogue_ms(text));
}

}  // namespace
}  // namespace qd
