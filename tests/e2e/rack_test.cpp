// Several devices at once (Parallel=N) on the test network: qd-server in its namespace at
// 198.18.0.1 and one qd-devsim process playing a rack of devices at 198.18.0.2 and up.
//
//   AllAtOnce:     32 devices announcing at once, Parallel=32, after one device alone: every
//                  flash equal, each device sent to its application once, each given exactly
//                  the commands of its dialogue, frame numbers unique and rising.
//   FourOfTen:     Parallel=4 and 10 devices: never more than 4 dialogues at once; all updated.
//   FaultsOnSome:  lost, damaged, refused and duplicated replies on some devices, one silent
//                  for ever, one reporting a wrong flash CRC, rogue announcements and a second
//                  serial number at an address in a dialogue; the journal's lines.
//   Memory:        racks one after the other; the server's resident memory stays.
//
// Reply-paced, each wait of the server only bounds the time a reply may take, so that a busy
// machine cannot make a reply late. The same cases with fixed pauses, whose counts a reply held
// up past its pause would spoil, run in-process on the virtual clock (tests/vtime/rack_test.cpp).
// Every case checks outcomes, never durations; each prints its figures as lines starting with
// "[figure]" (see docs/robustness.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/constants.hpp"
#include "protocol/frames.hpp"
#include "support/bench.hpp"
#include "support/devsim_result.hpp"
#include "support/figure.hpp"
#include "support/proc_stats.hpp"
#include "support/rack_checks.hpp"
#include "support/udp.hpp"

namespace qd {
namespace {

using test::Bench;
using test::DevsimResult;
using test::figure;
using test::Process;
using test::seconds_since;
using test::ServerSettings;
using test::TestNetwork;
using Clock = std::chrono::steady_clock;
using namespace test::rack;

constexpr int kSettleMs = 60000;  // for the server to end its dialogues once the devices ended
constexpr long kGrowthKib = 64;   // the most the server's resident memory may change

// Waits for a rack to end; its summary, with as many device lines as it has devices.
RackResult finish_rack(Process& rack, int devices, int limit_ms, std::optional<int>& status) {
    status = rack.wait_for(limit_ms + 30000);
    if (!status) rack.stop();
    RackResult r = rack_result(rack.output());
    EXPECT_EQ(r.devices.size(), static_cast<size_t>(devices)) << rack.output();
    EXPECT_TRUE(r.total.has_value()) << rack.output();
    return r;
}

// Waits until the server has ended `dialogues` dialogues in all.
bool wait_for_ends(Bench& bench, size_t dialogues) {
    return bench.wait_for_count(kEndMark, dialogues, kSettleMs);
}

// --- 1. 32 devices announcing at once --------------------------------------------------------

// Reply-paced, each wait bounded by 500 ms, so that a device kept from running for a moment is
// not asked twice and each dialogue's lines can be compared whole. With the frame trace. The
// rack's devices announce 10 ms apart (0.31 s from the first to the last): a dialogue may end
// within 0.2 s, so that half of them at least run at once.
class AllAtOnce : public ::testing::TestWithParam<RackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, AllAtOnce,
    ::testing::Values(RackCase{"ReplyPaced",
                               {.debug_print = 2, .reply_paced = true, .delay_frames = 500,
                                .delay_write = 500, .parallel = kRack},
                               true, 90000, kRack / 2}),
    case_name);

struct Alone {
    double seconds = 0;  // from the start of its process to the end of its dialogue
    uint64_t dialogue_ms = 0;
};

// One device alone at 198.18.0.2, for the figures; `offset` moves past its dialogue.
Alone update_alone(Bench& bench, size_t& offset, int limit_ms) {
    Alone a;
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Process> dev =
        bench.device("alone", rack_args(1, "2.81.68.0.0.99", 2000, limit_ms));
    EXPECT_TRUE(wait_for_ends(bench, 1)) << bench.transcript();
    a.seconds = seconds_since(start);
    const std::optional<int> status = dev->wait_for(limit_ms + 30000);
    EXPECT_EQ(status, 0) << dev->output();
    EXPECT_TRUE(DevsimResult(dev->output()).flash_ok()) << dev->output();
    a.dialogue_ms = longest_dialogue_ms(bench.transcript_since(offset));
    return a;
}

TEST_P(AllAtOnce, EachUpdatedOnceWithTheCommandsOfItsDialogueAndFramesRising) {
    const RackCase& c = GetParam();
    Bench bench(kRack, c.server);
    ASSERT_EQ(bench.error(), "");
    size_t offset = 0;
    const Alone alone = update_alone(bench, offset, c.device_limit_ms);

    // Kept answering for 2 s after the jump: a repeated jump would be counted.
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Process> rack =
        bench.device("rack", rack_args(kRack, "2.81.68.0.1.0", 2000, c.device_limit_ms,
                                       {"--after-jump", "2000"}));
    const bool ended = wait_for_ends(bench, 1 + kRack);
    const double rack_seconds = seconds_since(start);
    std::optional<int> status;
    const RackResult r = finish_rack(*rack, kRack, c.device_limit_ms, status);
    ASSERT_TRUE(ended) << "the server did not end every dialogue";
    EXPECT_EQ(status, 0);

    const std::string text = bench.transcript_since(offset);
    const RackScans scans = expect_rack_updated_at_once(c, r, text, bench.transcript());
    const ConsoleScan& scan = scans.rack;
    const ConsoleScan& all = scans.all;
    figure("rack %s: %d devices announcing at once, Parallel=%d: all updated %.1f s after the "
           "rack's process started, longest dialogue %" PRIu64 " ms, %d at once at most; one "
           "device alone %" PRIu64 " ms (%.1f s from its start); %zu commands, frame numbers "
           "%" PRIu64 "..%" PRIu64 " unique and rising",
           c.name, kRack, kRack, rack_seconds, longest_dialogue_ms(text), scan.most_at_once,
           alone.dialogue_ms,
           alone.seconds, all.frames.size(), all.frames.empty() ? 0 : all.frames.front(),
           all.frames.empty() ? 0 : all.frames.back());
}

// --- 2. Parallel=4 and 10 devices -------------------------------------------------------------

class FourOfTen : public ::testing::TestWithParam<RackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FourOfTen,
    ::testing::Values(RackCase{"ReplyPaced",
                               {.debug_print = 1, .reply_paced = true, .delay_frames = 500,
                                .delay_write = 500, .parallel = kFewSlots},
                               true}),
    case_name);

// The devices announce every 0.5 s until served: those beyond the four are dropped unreported
// while four dialogues run, and served when a slot is free.
TEST_P(FourOfTen, NeverMoreThanFourAtOnceAndAllUpdated) {
    const RackCase& c = GetParam();
    Bench bench(kManyDevices, c.server);
    ASSERT_EQ(bench.error(), "");
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Process> rack =
        bench.device("rack", rack_args(kManyDevices, "2.81.68.0.2.0", 500, c.device_limit_ms));
    const bool ended = wait_for_ends(bench, kManyDevices);
    const double seconds = seconds_since(start);
    std::optional<int> status;
    const RackResult r = finish_rack(*rack, kManyDevices, c.device_limit_ms, status);
    ASSERT_TRUE(ended) << "the server did not end every dialogue";
    EXPECT_EQ(status, 0);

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
        EXPECT_EQ(scan.by_address.count(address) == 1 ? scan.by_address.at(address).starts : 0, 1);
        if (c.whole_lines) expect_clean_dialogue(text, address);
    }
    figure("four of ten %s: %d devices, Parallel=%d: at most %d dialogues at once, all updated "
           "%.1f s after the rack's process started; longest dialogue %" PRIu64 " ms",
           c.name, kManyDevices, kFewSlots, scan.most_at_once, seconds, longest_dialogue_ms(text));
}

// --- 3. faults on some devices ----------------------------------------------------------------

bool send_crafted(test::UdpSocket& so, const Crafted& c, uint32_t frame) {
    return so.send_to(TestNetwork::kServerIp, UPDATE_PORT, crafted_announcement(c, frame));
}

// Commands reaching the subnet's broadcast address on the devices' side.
uint64_t commands_heard(test::UdpSocket& listener) {
    uint64_t n = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::optional<test::Datagram> d = listener.receive(0);
        if (!d) break;
        if (d->data.size() == sizeof(from_serv_update_t)) ++n;
    }
    return n;
}

class FaultsOnSome : public ::testing::TestWithParam<RackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultsOnSome,
    ::testing::Values(RackCase{"ReplyPaced",
                               {.debug_print = 2, .reply_paced = true, .delay_frames = 250,
                                .delay_write = 250, .stall_timeout = kStallSeconds,
                                .parallel = 16, .journal = kJournal},
                               true, 21000}),
    case_name);

// Sends the crafted announcements once the silent device's dialogue has begun: the second
// serial number twice, each rogue once.
::testing::AssertionResult announce_crafted(Bench& bench) {
    test::UdpSocket so = bench.net().in_device([] { return test::UdpSocket(); });
    if (!so.bind(ip(kFaultRack + 1), 0)) return ::testing::AssertionFailure() << "no socket";
    if (!bench.wait_for_count(ip_of(kSecondSerial) + " Начато обновление ПО\n", 1, kSettleMs)) {
        return ::testing::AssertionFailure() << "the silent device's dialogue did not begin";
    }
    const bool sent = send_crafted(so, kSecondSerial, 1) && send_crafted(so, kRogueSubnet, 1) &&
                      send_crafted(so, kSecondSerial, 2) && send_crafted(so, kRogueAll, 1);
    if (!sent || !bench.wait_for_count(" недопустим, обмен с ним невозможен!\n", 2, kSettleMs)) {
        return ::testing::AssertionFailure() << "the rogue announcements were not refused";
    }
    return ::testing::AssertionSuccess();
}

TEST_P(FaultsOnSome, OthersCompleteAndEachEndsAsItsFaultSays) {
    const RackCase& c = GetParam();
    const Clock::time_point start = Clock::now();
    Bench bench(kFaultRack + 1, c.server);
    ASSERT_EQ(bench.error(), "");
    test::UdpSocket listener = bench.net().in_device([] { return test::UdpSocket(); });
    ASSERT_TRUE(listener.bind(ip_of(kRogueSubnet), UPDATE_PORT));
    std::unique_ptr<Process> rack = bench.device(
        "rack", rack_args(kFaultRack, "2.81.68.0.3.0", 600000, c.device_limit_ms,
                          fault_options()));
    ASSERT_TRUE(announce_crafted(bench)) << bench.transcript();
    std::optional<int> status;
    const RackResult r = finish_rack(*rack, kFaultRack, c.device_limit_ms, status);
    ASSERT_TRUE(wait_for_ends(bench, kFaultRack)) << "the server did not end every dialogue";
    EXPECT_EQ(status, 3) << "the silent and the wrong device never jump";
    ASSERT_EQ(r.devices.size(), faulty_devices().size());

    const std::string text = bench.transcript();
    const ConsoleScan scan = scan_console(text);
    std::string header;
    std::ifstream journal(bench.dir() / kJournal);
    const Rows rows = journal_rows(
        std::string(std::istreambuf_iterator<char>(journal), std::istreambuf_iterator<char>()),
        header);
    EXPECT_EQ(header, kJournalHeader);
    EXPECT_EQ(rows.size(), faulty_devices().size() + 2) << "one line per device and rogue";
    expect_each_device(r, scan, text, rows, c.whole_lines);
    expect_rogue_row(rows, kRogueSubnet);
    expect_rogue_row(rows, kRogueAll);
    EXPECT_TRUE(rows_of(rows, serial_of(kSecondSerial)).empty()) << "the second serial decided";
    expect_second_serial_line(text);
    expect_rogues_unanswered(text, commands_heard(listener));
    expect_not_held_up(scan);
    expect_frames_unique_and_rising(scan);
    const size_t silent_index = static_cast<size_t>(silent_device().index);
    const Rows silent = rows_of(rows, r.devices[silent_index].text("serial"));
    figure("faults on some %s: %d devices, Parallel=16: 6 updated (lost, damaged, refused and "
           "duplicated replies on 4 of them), the silent one given up after %s ms (StallTimeout "
           "%d s), the wrong CRC after 3 passes; 2 rogue announcements and a second serial "
           "refused, nothing sent for them; journal %zu lines; longest dialogue %" PRIu64
           " ms; test %.1f s",
           c.name, kFaultRack, silent.size() == 1 ? silent[0][kDuration].c_str() : "?",
           kStallSeconds, rows.size(), longest_dialogue_ms(text), seconds_since(start));
}

// --- 4. the server's memory over racks one after the other ----------------------------------

constexpr int kRacks = 4;
constexpr int kRackOf = 16;
constexpr int kMemoryRackLimitMs = 60000;

long resident(Bench& bench) {
    const std::optional<long> kib = test::resident_kib(bench.server().pid());
    EXPECT_TRUE(kib.has_value()) << "the server is gone";
    return kib.value_or(0);
}

// One rack of new serial numbers at 198.18.0.2 and up, all updated.
void update_rack(Bench& bench, int n) {
    std::unique_ptr<Process> rack = bench.device(
        "rack" + std::to_string(n),
        rack_args(kRackOf, "2.81.68.1." + std::to_string(n) + ".0", 1000, kMemoryRackLimitMs));
    std::optional<int> status;
    const RackResult r = finish_rack(*rack, kRackOf, kMemoryRackLimitMs, status);
    EXPECT_EQ(status, 0) << rack->output();
    ASSERT_TRUE(r.total.has_value());
    EXPECT_EQ(r.total->number("jumped"), static_cast<uint64_t>(kRackOf));
    EXPECT_EQ(r.total->number("flash_ok"), static_cast<uint64_t>(kRackOf));
    EXPECT_TRUE(wait_for_ends(bench, static_cast<size_t>(n * kRackOf)))
        << "the server did not end every dialogue of rack " << n;
}

TEST(Memory, RacksOneAfterTheOtherAndTheServerDoesNotGrow) {
    const Clock::time_point start = Clock::now();
    Bench bench(kRackOf, ServerSettings{.debug_print = 0, .reply_paced = true,
                                        .delay_frames = 100, .delay_write = 100,
                                        .parallel = kRackOf});
    ASSERT_EQ(bench.error(), "");
    long first_kib = 0;
    long last_kib = 0;
    long most_kib = 0;
    for (int n = 1; n <= kRacks; ++n) {
        update_rack(bench, n);
        if (::testing::Test::HasFatalFailure()) return;
        last_kib = resident(bench);
        if (n == 1) first_kib = last_kib;
        most_kib = std::max(most_kib, last_kib);
    }
    if (!test::address_sanitized(test::server_exe())) {
        EXPECT_LE(std::labs(last_kib - first_kib), kGrowthKib)
            << "resident memory after the first rack " << first_kib << " KiB, after the last "
            << last_kib << " KiB";
    }
    figure("memory: %d racks of %d one after the other (reply-paced, Parallel=%d), %d devices "
           "updated in %.1f s; server VmRSS after the first rack %ld KiB, after the last %ld KiB, "
           "most %ld KiB",
           kRacks, kRackOf, kRackOf, kRacks * kRackOf, seconds_since(start), first_kib, last_kib,
           most_kib);
}

}  // namespace
}  // namespace qd
