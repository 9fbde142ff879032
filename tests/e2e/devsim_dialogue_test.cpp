// One whole update per engine (one at a time, and Parallel=2) and per pacing (fixed pauses, and
// ReplyPaced=1) between the qd-server and qd-devsim programs over the test network: the server
// in its namespace at 198.18.0.1, the device in the other at 198.18.0.2, the example container.
// Each case compares the server's whole console transcript (time stamps, build date, waiting
// counters and durations masked) and the device's whole console output and exit status with
// what they must be: the programs' own start lines, their sockets and their processes, which
// the in-process cases on the virtual clock (tests/vtime/dialogue_test.cpp: every decision and
// fault of the field, both pacings) cannot show.
//
// Pauses: DelayFrames and DelayWrite of 50 ms with fixed pauses, 100 ms reply-paced: longer than
// a busy machine holds a process up, nearly always. A reply that comes late all the same is a
// failed attempt that the server says ("Error Net_Handler ...") and repeats: such lines are taken
// out of the transcript and counted, and the device must then have received exactly one command
// more for each, no other; the end line's repeats must be that count. A command sent twice
// without a failed attempt said still fails the case. There is no second run: the exact counts
// of every dialogue are proved on the virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <cstdio>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "support/bench.hpp"
#include "support/dialogue_text.hpp"
#include "support/process.hpp"

namespace qd {
namespace {

using namespace test::dialogue;
using test::Process;

constexpr int kDeviceMs = 120000;  // for the device to end (its own limit is lower)
constexpr int kSettleMs = 10000;   // for the server to handle what was sent to it

struct WholeCase {
    const char* name;
    ServerSetup server;
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class WholeUpdate : public ::testing::TestWithParam<WholeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeUpdate,
    ::testing::Values(WholeCase{"OneAtATime_FixedPauses", {2, 0, "", false, 50}},
                      WholeCase{"OneAtATime_ReplyPaced", {2, 0, "", true, 100}},
                      WholeCase{"Parallel_FixedPauses", {2, 0, "", false, 50, 1, 60, 2}},
                      WholeCase{"Parallel_ReplyPaced", {2, 0, "", true, 100, 1, 60, 2}}),
    [](const auto& c) { return std::string(c.param.name); });

// The device of FullUpdate, announcing itself once within the update (some 25 s with fixed
// pauses) and given time enough.
DeviceRun whole_update_device() {
    DeviceRun d = full_update_device();
    d.interval_ms = 600000;
    d.args.insert(d.args.end(), {"--time-limit", "90000"});
    return d;
}

// The transcript without the lines of failed attempts (late replies), and their count.
struct Attempts {
    std::string text;
    uint64_t failed = 0;
};

Attempts failed_attempts_out(const std::string& transcript) {
    Attempts a;
    size_t at = 0;
    while (at < transcript.size()) {
        size_t end = transcript.find('\n', at);
        end = end == std::string::npos ? transcript.size() : end + 1;
        const std::string line = transcript.substr(at, end - at);
        if (line.find("Error Net_Handler CMD_") != std::string::npos) {
            ++a.failed;
        } else {
            a.text += line;
        }
        at = end;
    }
    return a;
}

// Waits until `done` holds for the server's console.
template <typename Done>
bool settled(const Process& server, Done done) {
    for (int waited = 0; waited < kSettleMs; waited += 20) {
        if (done(server.output())) return true;
        ::usleep(20000);
    }
    return false;
}

TEST_P(WholeUpdate, ServerTranscriptAndDeviceSummaryAreWhole) {
    const ServerSetup& setup = GetParam().server;
    const bool parallel = setup.parallel != 0;
    const DeviceRun d = whole_update_device();
    test::Bench bench(2, ini_text(setup));
    ASSERT_EQ(bench.error(), "");
    std::unique_ptr<Process> dev = bench.device("device", devsim_args(d));
    const std::optional<int> status = dev->wait_for(kDeviceMs);
    if (!status) dev->stop();
    const std::string out = dev->output();
    const uint64_t announced = summary_number(out, "Объявлений отправлено: ");
    const bool ended = settled(bench.server(), [&](const std::string& text) {
        if (parallel) return count(text, ", повторов: ") == 1;
        return count(text, "Принято широковещательное") == announced && text.back() == '\r';
    });
    bench.server().stop();
    const std::string transcript = bench.transcript();

    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status, 0) << out;
    EXPECT_EQ(announced, 1u) << out;
    ASSERT_TRUE(ended) << "the server did not end the dialogue\n" << transcript;
    const Attempts attempts = failed_attempts_out(transcript);
    if (attempts.failed == 0) {
        EXPECT_TRUE(same_text(device_head(d) + device_output(d), masked_count(out)));
    } else {
        // One command more for each failed attempt, no other; the update whole all the same.
        const uint64_t needed = summary_number(device_output(d), " commands=");
        EXPECT_EQ(summary_number(out, " commands="), needed + attempts.failed) << out;
        EXPECT_NE(out.find("result: jumped=1 flash_ok=1 "), std::string::npos) << out;
        std::printf("%llu late replies, each a failed attempt said and repeated\n",
                    static_cast<unsigned long long>(attempts.failed));
    }
    const std::string banner_text = banner(bench.dir() / "t.ini", setup);
    if (parallel) {
        const std::string repeats = ", повторов: " + std::to_string(attempts.failed) + "\n";
        EXPECT_EQ(count(transcript, repeats), 1u) << transcript;
        const std::string expected = std::regex_replace(
            banner_text + parallel_update_text(d), std::regex(", повторов: 0\n"), repeats);
        EXPECT_TRUE(same_text(expected, durations_masked(masked(attempts.text))));
    } else {
        EXPECT_TRUE(same_text(banner_text + server_text(d, announced) + "[WAITING]",
                              masked(attempts.text)));
        EXPECT_TRUE(counters_run_on(transcript));
    }
}

}  // namespace
}  // namespace qd
