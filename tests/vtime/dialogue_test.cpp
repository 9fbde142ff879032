// Whole dialogues, devices one after the other, on the virtual clock: qd-server's start-up and
// main loop (one at a time) on the fakes and qd-devsim's devices in-process, each with the
// options the end-to-end bench gives it. Each case compares the server's whole transcript (time
// stamps, build date and waiting counters masked) and each device's whole output from its start
// (its summary's time-dependent counts masked) and exit status with what the case expects, with
// fixed pauses and reply-paced. No pause can be missed here: every reply comes when the device's
// timetable says, so each count is exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/dialogue_text.hpp"
#include "support/virtual_bench.hpp"
#include "support/virtual_devsim.hpp"

namespace qd {
namespace {

using namespace test::dialogue;
using test::VirtualBench;
using test::VirtualDevsim;

// The most virtual time a device may take to end (its own limits are lower), and the server to
// handle what was sent to it after that.
constexpr uint64_t kDeviceMs = 120000;
constexpr uint64_t kSettleMs = 5000;

struct DeviceEnd {
    int status = -1;
    std::string output;
};

struct RunEnd {
    std::string trouble;  // what kept the run from being whole, if anything
    std::string banner;   // what the server's start must print
    std::vector<DeviceEnd> devices;
    std::string transcript;
};

// Whether the server has reported `broadcasts` broadcasts and waits for the next.
bool settled(const VirtualBench& bench, uint64_t broadcasts) {
    const std::string text = bench.transcript();
    return count(text, "Принято широковещательное") == broadcasts && !text.empty() &&
           text.back() == '\r';
}

// The server, then each device in turn until it ends and the server has handled what it sent.
RunEnd run(const ServerSetup& setup, const std::vector<DeviceRun>& devices) {
    RunEnd end;
    VirtualBench bench(ini_text(setup));
    if (!bench.error().empty()) return RunEnd{bench.error(), {}, {}, {}};
    end.banner = banner(bench.dir() / "t.ini", setup);
    uint64_t broadcasts = 0;
    for (size_t i = 0; i < devices.size() && end.trouble.empty(); ++i) {
        VirtualDevsim dev(bench.t.net, bench.t.clock, devsim_args(devices[i]));
        if (!dev.error().empty()) return RunEnd{dev.error(), {}, {}, {}};
        if (!bench.run_until([&] { return dev.done(); }, kDeviceMs)) {
            end.trouble = "device " + std::to_string(i) + " did not end";
        }
        DeviceEnd& d = end.devices.emplace_back();
        d.status = dev.finish();
        d.output = dev.output();
        broadcasts += summary_number(d.output, "Объявлений отправлено: ");
        if (!bench.run_until([&] { return settled(bench, broadcasts); }, kSettleMs)) {
            end.trouble = "the server did not report every broadcast";
        }
    }
    end.transcript = bench.transcript();
    return end;
}

// What the server must print in a run: its banner and each device's dialogue.
std::string expected_transcript(const RunEnd& end, const std::vector<DeviceRun>& devices) {
    std::string expected = end.banner;
    for (size_t i = 0; i < devices.size() && i < end.devices.size(); ++i) {
        expected += server_text(devices[i],
                                summary_number(end.devices[i].output, "Объявлений отправлено: "));
    }
    return expected + "[WAITING]";
}

// --- the cases, each with fixed pauses and reply-paced --------------------------------------

struct Paced {
    Case c;
    bool reply_paced;
};

void PrintTo(const Paced& p, std::ostream* os) { *os << p.c.name; }

// Fixed pauses of 5 ms, or reply-paced with 100 ms to answer: the transcripts are the same.
Paced with_pacing(Case c, bool reply_paced) {
    c.server.reply_paced = reply_paced;
    c.server.delay = reply_paced ? 100 : 5;
    return Paced{std::move(c), reply_paced};
}

std::vector<Paced> paced_cases() {
    std::vector<Paced> all;
    for (const Case& c : all_cases()) {
        all.push_back(with_pacing(c, false));
        all.push_back(with_pacing(c, true));
    }
    return all;
}

class Dialogue : public ::testing::TestWithParam<Paced> {};

INSTANTIATE_TEST_SUITE_P(Cases, Dialogue, ::testing::ValuesIn(paced_cases()),
                         [](const auto& p) {
                             return std::string(p.param.c.name) +
                                    (p.param.reply_paced ? "_ReplyPaced" : "_FixedPauses");
                         });

TEST_P(Dialogue, ServerTranscriptAndDeviceSummariesAreWhole) {
    const Case& c = GetParam().c;
    const RunEnd end = run(c.server, c.devices);
    ASSERT_EQ(end.trouble, "");
    ASSERT_EQ(end.devices.size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
        const DeviceRun& d = c.devices[i];
        const DeviceEnd& got = end.devices[i];
        SCOPED_TRACE(ip_of(d.n));
        EXPECT_EQ(got.status, d.status) << got.output;
        EXPECT_TRUE(same_text(device_output(d), masked_count(got.output)));
        EXPECT_GE(summary_number(got.output, "Объявлений отправлено: "), 1u);
    }
    const std::string expected = expected_transcript(end, c.devices);
    EXPECT_TRUE(same_text(expected, repeats_masked(masked(end.transcript))));
    EXPECT_TRUE(counters_run_on(end.transcript));
}

// Some replies lost and some damaged, the same ones in every run (a fixed seed): the server
// repeats each of those commands once more, and the update completes all the same.
class LossyDevice : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Cases, LossyDevice, ::testing::Bool(), [](const auto& p) {
    return std::string(p.param ? "ReplyPaced" : "FixedPauses");
});

TEST_P(LossyDevice, UpdateCompletesAndTheFlashEqualsTheContainer) {
    DeviceRun d = erased_device(1, kListedMac, kAnyVerdict, Path::update);
    d.args.insert(d.args.end(),
                  {"--loss", "0.03", "--damage", "0.03", "--seed", "5", "--expect", kContainer});
    const RunEnd end = run(with_pacing(Case{"", {2, 0, ""}, {}}, GetParam()).c.server, {d});
    ASSERT_EQ(end.trouble, "");
    ASSERT_EQ(end.devices.size(), 1u);
    const DeviceEnd& dev = end.devices[0];
    EXPECT_EQ(dev.status, 0) << dev.output;
    const uint64_t lost = summary_number(dev.output, "потеряно: ");
    const uint64_t damaged = summary_number(dev.output, "повреждено: ");
    EXPECT_GT(lost, 0u);
    EXPECT_GT(damaged, 0u);
    EXPECT_NE(dev.output.find("FLASH UP1 и " + kContainer + ": совпадают\n"), std::string::npos);
    EXPECT_EQ(summary_number(dev.output, " commands="), 488 + lost + damaged)
        << "each lost or damaged reply one command more, and no other";

    const std::string text = masked(end.transcript);
    EXPECT_EQ(count(text, "Error Net_Handler"), lost + damaged) << text;
    std::string blocks;
    const std::regex npw(R"( NPW:(\d+);)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), npw);
         it != std::sregex_iterator(); ++it) {
        blocks += (*it)[1].str() + ",";
    }
    std::string in_order;
    for (int n = 0; n < 480; ++n) in_order += std::to_string(n) + ",";
    EXPECT_EQ(blocks, in_order) << "each block accepted once, in order";
    EXPECT_EQ(count(text, "FLASH UP1 CRC32: 0hD718226B \n"), 1u);
    ASSERT_GE(text.size(), kClosing.size() + 9);
    EXPECT_EQ(text.substr(text.size() - kClosing.size() - 9), kClosing + "[WAITING]");
}

}  // namespace
}  // namespace qd
