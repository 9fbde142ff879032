// Whole dialogues between qd-server and qd-devsim devices one after the other, at the verbose
// level with the example container: the cases, and the texts they must give, the server's
// whole transcript and each device's summary, whether the run crosses the test network or runs
// in-process on the virtual clock (support/virtual_bench.hpp). Devices are at 198.18.0.(n + 1),
// the server at 198.18.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qd::test::dialogue {

extern const std::string kContainer;  // the example container, as qd-devsim's options take it
extern const std::string kSample;     // the sample program
extern const std::string kSep;
extern const std::string kClosing;  // the lines that close a dialogue
inline constexpr uint32_t kContainerCrc = 0xD718226B;
inline constexpr uint32_t kErasedCrc = 0x7EF40B2C;  // CRC-32 of 122880 erased (0xFF) bytes

// --- the texts -------------------------------------------------------------------------------

// Time stamps, the build date and runs of the waiting counter masked.
std::string masked(std::string text);
// A run of failed attempts at one block, as many as fit into the stall time, masked.
std::string repeats_masked(const std::string& text);
// The waiting counter runs on from 0 over the whole run, never reset.
bool counters_run_on(const std::string& text);
size_t count(const std::string& text, const std::string& what);
// Equal texts, or the first line in which they differ.
::testing::AssertionResult same_text(const std::string& expected, const std::string& actual);
// The number a device's summary gives after `label`.
uint64_t summary_number(const std::string& out, const std::string& label);
// The counts of a device's summary that depend on time (announcements, datagrams dropped
// while silent) masked.
std::string masked_count(const std::string& out);

// --- what a case expects ---------------------------------------------------------------------

// How a device's dialogue goes.
enum class Path {
    update,            // updated and sent to its application
    jump,              // sent to its application without an update
    ignore,            // nothing sent
    verify_failed,     // its flash CRC differs from the image's three times: left in its bootloader
    jump_unconfirmed,  // updated, but its jump is never answered: left in its bootloader
    stalled,           // silent for ever from command kSilentFrom on: given up
};

struct Versions {
    uint32_t hw = 1, bl = 1, key = 0, bl_crc = 0;
};

struct DeviceRun {
    int n;                          // its address is 198.18.0.(n + 1)
    std::string mac;                // as both programs print it
    std::vector<std::string> args;  // its own options beside address and time limit
    uint32_t crc_uflash;            // what it announces
    std::string decision;  // the server's lines after "Анализ необходимости обновления:"
    Path path;
    std::string expect;  // the --expect file among args, or empty
    int status;          // its exit status
    Versions v{};
    uint32_t interval_ms = 10000;
    bool wrong_crc = false;  // --wrong-crc among args
};

std::string ip_of(int n);
// qd-devsim's command line for the device.
std::vector<std::string> devsim_args(const DeviceRun& d);

// What the server prints for a device whose `announced` broadcasts it has handled.
std::string server_text(const DeviceRun& d, uint64_t announced);
// The same for a device updated by the engine for several devices at once (Parallel=N) at the
// verbose level, from its one broadcast on: the report and the decision as above, then the
// dialogue's lines led by its address, the duration of its end line masked as "[MS]".
std::string parallel_update_text(const DeviceRun& d);
// The durations of end lines of that engine masked as "[MS]".
std::string durations_masked(const std::string& text);
// What qd-devsim prints itself before its device starts: its address and announcements.
std::string device_head(const DeviceRun& d);
// What the device prints from its start on: the jump's line, the summary and its result line
// (the counts that vary masked as masked_count does).
std::string device_output(const DeviceRun& d);

// --- the server's configuration and banner ---------------------------------------------------

struct ServerSetup {
    int auto_prog;
    int auto_jump;
    std::string na;  // allowlist entry NA, six decimal numbers with dots, or empty
    bool reply_paced = false;
    int delay = 5;  // DelayFrames and DelayWrite
    int verify_flash = 1;
    int stall_timeout = 60;
    int parallel = 0;  // Parallel: 0 leaves the key out
};

std::string ini_text(const ServerSetup& s);
// What the server's start prints, up to the start of its loop, with the configuration `ini`.
std::string banner(const std::filesystem::path& ini, const ServerSetup& s);

// --- the cases -------------------------------------------------------------------------------

struct Case {
    const char* name;
    ServerSetup server;
    std::vector<DeviceRun> devices;  // one after the other
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every case: the decisions and the faults of the field, with fixed pauses of 5 ms or reply-
// paced as each says.
std::vector<Case> all_cases();

// An erased device whose serial number `mac` the verdict lines judge, taking `path`.
DeviceRun erased_device(int n, const std::string& mac, const std::string& verdict, Path path);
// An erased device, its versions all given, updated and compared with the container.
DeviceRun full_update_device();
extern const std::string kListedMac;   // the one the allowlist names
extern const std::string kAnyVerdict;  // AutoProg=2's verdict

}  // namespace qd::test::dialogue
