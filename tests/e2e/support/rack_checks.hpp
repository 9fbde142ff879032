// Racks of devices updated at once (Parallel=N), whether on the test network (one qd-devsim
// process playing the rack) or in-process on the virtual clock: the rack's command line, what
// its summary and the server's console (DebugPrint 1 or 2, lines led by the address) say, and
// the checks of the rack cases. The rack's devices are at 198.18.0.2 and up.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/bench.hpp"
#include "support/devsim_result.hpp"

namespace qd::test::rack {

inline constexpr unsigned kContainerCrc = 0xD718226B;
// 4 steps, erase, password, 480 blocks, CRC, jump.
inline constexpr uint64_t kCommandsOfAnUpdate = 488;
inline const std::string kEndMark = " мс, повторов: ";  // in every end line of a dialogue, only there

// --- the devices -----------------------------------------------------------------------------

std::string ip(int n);

// The rack's command line: `count` devices from 198.18.0.2 on, serial numbers `mac` plus the
// index, erased flash, the container expected; `more` (fault options with --only) at the end.
std::vector<std::string> rack_args(int count, const std::string& mac, int interval_ms,
                                   int limit_ms, const std::vector<std::string>& more = {});

// A rack's summary for programs: one result line per device, in order, and the total.
struct RackResult {
    std::vector<DevsimResult> devices;
    std::optional<DevsimResult> total;
};

RackResult rack_result(const std::string& console);

// --- the server's console --------------------------------------------------------------------

// What the console tells of one address.
struct AddressLog {
    std::map<int, uint64_t> sent;  // commands traced as sent ("TX byte"), by code
    uint64_t commands = 0;
    int starts = 0;
    int ends = 0;
    int sent_outside = 0;  // commands traced while no dialogue with the address ran
    bool open = false;
};

// The dialogues in the console's order: starts and ends, the frame trace.
struct ConsoleScan {
    std::map<std::string, AddressLog> by_address;
    std::vector<std::string> ended;  // the addresses in the order their dialogues ended
    std::vector<uint64_t> frames;  // of the commands traced, in console order
    int most_at_once = 0;
    int running = 0;
};

ConsoleScan scan_console(const std::string& text);
void expect_frames_unique_and_rising(const ConsoleScan& scan);
// The device got exactly the commands the server traced as sent to its address, code by code,
// each within its one dialogue, and nothing else.
void expect_commands_as_sent(const DevsimResult& dev, const AddressLog& a);
// The end lines' durations of a console, in ms: the longest.
uint64_t longest_dialogue_ms(const std::string& text);
// The address's lines are those of an update without a repeated attempt (DebugPrint 1).
void expect_clean_dialogue(const std::string& text, const std::string& address);
// A device of a rack without faults: updated, sent to its application once, given the commands
// its dialogue traced and no others.
void expect_updated_once(const DevsimResult& dev, const ConsoleScan& scan);

// --- the cases -------------------------------------------------------------------------------

struct RackCase {
    const char* name;
    ServerSettings server;
    bool whole_lines;  // the console of each clean dialogue is compared whole (no repeats)
    int device_limit_ms = 90000;  // the rack's --time-limit
    int least_at_once = 0;        // dialogues that must have run at once
};

inline void PrintTo(const RackCase& c, std::ostream* os) { *os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<RackCase>& info) {
    return info.param.name;
}

// AllAtOnce: 32 devices announcing at once, Parallel=32, after one device alone.
inline constexpr int kRack = 32;
// The console scans of AllAtOnce: of the rack's part of the run, and of the whole run.
struct RackScans {
    ConsoleScan rack;
    ConsoleScan all;
};
// AllAtOnce's checks of the console: every device of `r` updated once, each dialogue's lines whole
// where the case says so, at least the case's dialogues at once and never more than the rack, the
// frames of the whole run unique and rising. `text` is the rack's part of `transcript`.
RackScans expect_rack_updated_at_once(const RackCase& c, const RackResult& r,
                                      const std::string& text, const std::string& transcript);

// FourOfTen: Parallel=4 and 10 devices.
inline constexpr int kFewSlots = 4;
inline constexpr int kManyDevices = 10;

// --- faults on some devices ------------------------------------------------------------------

inline constexpr int kFaultRack = 8;
// Longer than the others' updates take under the sanitizers on a busy machine (up to 9 s seen),
// so that they all end while the silent device is still waited for.
inline constexpr int kStallSeconds = 12;
inline constexpr uint32_t kErasedCrc = 0x7EF40B2C;  // CRC-32 of 122880 erased (0xFF) bytes
inline const std::string kJournal = "updates.csv";  // in the server's working folder
inline const std::string kJournalHeader =
    "time,serial,ip,hw,bootloader,crc_before,decision,result,crc_after,image,image_crc,"
    "duration_ms,commands,repeats";

// How a device's dialogue is to end, as the journal's result column says.
struct FaultyDevice {
    int index;
    std::vector<std::string> faults;  // qd-devsim's options for it alone
    std::string result;
    uint64_t accepted;      // commands accepted (sent less repeated); silent: before it
    std::string crc_after;  // the flash CRC it reported last
};

// Devices 1-4 with faults of their replies, 5 silent for ever from its 20th command, 6
// reporting a wrong flash CRC; 0 and 7 without faults.
const std::vector<FaultyDevice>& faulty_devices();
// The rack's options (--only groups) that give each device its faults.
std::vector<std::string> fault_options();

// Announcements made by the test: two of addresses that can be no device's, and a second
// serial number announcing the address of the silent device while its dialogue runs.
struct Crafted {
    std::array<uint8_t, 4> ip;
    std::array<uint8_t, 6> mac;
};
inline constexpr Crafted kRogueSubnet{{198, 18, 0, 255}, {2, 81, 68, 9, 0, 1}};
inline constexpr Crafted kRogueAll{{255, 255, 255, 255}, {2, 81, 68, 9, 0, 2}};
inline constexpr Crafted kSecondSerial{{198, 18, 0, 7}, {2, 81, 68, 9, 0, 3}};  // device 5's

std::string ip_of(const Crafted& c);
std::string serial_of(const Crafted& c);
// Its announcement with frame number `frame`, erased flash.
std::vector<uint8_t> crafted_announcement(const Crafted& c, uint32_t frame);

// The journal's lines after its header (the first line of `journal`), each split at its commas.
using Rows = std::vector<std::vector<std::string>>;
Rows journal_rows(const std::string& journal, std::string& header);
// The journal's lines of a serial number.
Rows rows_of(const Rows& rows, const std::string& serial);

enum Column { kTime, kSerial, kIp, kHw, kBootloader, kCrcBefore, kDecision, kResult, kCrcAfter,
              kImage, kImageCrc, kDuration, kCommands, kRepeats, kColumns };

void expect_rogue_row(const Rows& rows, const Crafted& c);
// The second serial number's one line, inside the dialogue of the address it announced.
void expect_second_serial_line(const std::string& text);
// The rogue announcements refused once each, no dialogue with their addresses, and no command
// heard at the subnet's broadcast address.
void expect_rogues_unanswered(const std::string& text, uint64_t heard_commands);
const FaultyDevice& silent_device();
// The updated devices ended while the silent one was still waited for.
void expect_not_held_up(const ConsoleScan& scan);
// Each device's end on its side, in the console and in its one journal line.
void expect_each_device(const RackResult& r, const ConsoleScan& scan, const std::string& text,
                        const Rows& rows, bool whole_lines);

}  // namespace qd::test::rack
