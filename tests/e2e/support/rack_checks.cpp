// The rack cases' command lines, console scans and checks.
#include "support/rack_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "protocol/constants.hpp"
#include "protocol/frames.hpp"
#include "support/junk.hpp"
#include "support/proc_stats.hpp"
#include "support/rack_console.hpp"
#include "support/testnet.hpp"

namespace qd::test::rack {

// --- the devices ----------------------------------------------------------------------------

std::string ip(int n) { return TestNetwork::device_ip(n); }

// The rack's process: `count` devices from 198.18.0.2 on, serial numbers `mac` plus the index,
// erased flash, the container expected; `more` (fault options with --only) at the end.
std::vector<std::string> rack_args(int count, const std::string& mac, int interval_ms,
                                   int limit_ms, const std::vector<std::string>& more) {
    std::vector<std::string> args{"--address",    ip(1),
                                  "--count",      std::to_string(count),
                                  "--mac",        mac,
                                  "--interval",   std::to_string(interval_ms),
                                  "--expect",     container_file(),
                                  "--time-limit", std::to_string(limit_ms)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

RackResult rack_result(const std::string& console) {
    RackResult r;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("result: index=", 0) == 0) r.devices.emplace_back(line);
        if (line.rfind("total: ", 0) == 0) r.total.emplace("result:" + line.substr(6));
    }
    return r;
}

// --- the server's console -------------------------------------------------------------------

namespace {

// The commands of the update sequence: code and qd-devsim's key.
const std::vector<std::pair<int, std::string>>& command_keys() {
    static const std::vector<std::pair<int, std::string>> keys{
        {CMD_NOP, "cmd_nop"},
        {CMD_ACTIVATE_BL, "cmd_activate_bl"},
        {CMD_GET_CONFIG, "cmd_get_config"},
        {CMD_UNBLOCK_FLASH, "cmd_unblock_flash"},
        {CMD_ERASE_UP_FLASH, "cmd_erase_up_flash"},
        {CMD_SET_PASS_BIN, "cmd_set_pass_bin"},
        {CMD_WRITE_UP_FLASH, "cmd_write_up_flash"},
        {CMD_GETCRC_FLASH, "cmd_getcrc_flash"},
        {CMD_JUMP_TO_APP, "cmd_jump_to_app"}};
    return keys;
}

bool is_address(const std::string& s) {
    return !s.empty() && std::count(s.begin(), s.end(), '.') == 3 &&
           s.find_first_not_of("0123456789.") == std::string::npos;
}

void scan_sent(ConsoleScan& scan, AddressLog& a, const std::string& rest) {
    int code = -1;
    unsigned long long frame = 0;
    if (std::sscanf(rest.c_str(), "TX byte: 288; CMD:%d; Frame:%llu", &code, &frame) != 2) return;
    ++a.sent[code];
    ++a.commands;
    if (!a.open) ++a.sent_outside;
    scan.frames.push_back(frame);
}

void scan_line(ConsoleScan& scan, const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || !is_address(line.substr(0, blank))) return;
    AddressLog& a = scan.by_address[line.substr(0, blank)];
    const std::string rest = line.substr(blank + 1);
    if (rest == "Начато обновление ПО" || rest == "Передаем команду CMD_JUMP_TO_APP") {
        ++a.starts;
        a.open = true;
        scan.most_at_once = std::max(scan.most_at_once, ++scan.running);
    } else if (is_end_line(rest)) {
        ++a.ends;
        scan.ended.push_back(line.substr(0, blank));
        a.open = false;
        --scan.running;
    } else {
        scan_sent(scan, a, rest);
    }
}

}  // namespace

ConsoleScan scan_console(const std::string& text) {
    ConsoleScan scan;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) scan_line(scan, line);
    return scan;
}

void expect_frames_unique_and_rising(const ConsoleScan& scan) {
    for (size_t i = 1; i < scan.frames.size(); ++i) {
        ASSERT_LT(scan.frames[i - 1], scan.frames[i]) << "command " << i << " of the console";
    }
}

namespace {

// The device got exactly the commands the server traced as sent to its address, code by code,
// each within its one dialogue, and nothing else. Devices under the sanitizers may get fewer: a
// device slowed down that much lets its socket's queue overflow, the system drops what does not
// fit, and the server's retries make up for it; it never gets more.
void expect_count(uint64_t got, uint64_t sent, const std::string& key) {
    if (address_sanitized(QD_DEVSIM_EXE)) {
        EXPECT_LE(got, sent) << key;
    } else {
        EXPECT_EQ(got, sent) << key;
    }
}

}  // namespace

void expect_commands_as_sent(const DevsimResult& dev, const AddressLog& a) {
    for (const auto& [code, key] : command_keys()) {
        const auto it = a.sent.find(code);
        expect_count(dev.number(key), it == a.sent.end() ? 0u : it->second, key);
    }
    expect_count(dev.number("commands"), a.commands, "commands");
    EXPECT_EQ(dev.number("cmd_other"), 0u);
    EXPECT_EQ(dev.number("invalid"), 0u);
    EXPECT_EQ(a.sent_outside, 0) << "commands sent outside the dialogue";
    EXPECT_EQ(a.starts, 1);
    EXPECT_EQ(a.ends, 1);
}

// The end lines' durations of a console, in ms: the longest.
uint64_t longest_dialogue_ms(const std::string& text) {
    uint64_t most = 0;
    for (size_t at = text.find(kEndMark); at != std::string::npos;
         at = text.find(kEndMark, at + 1)) {
        const size_t from = text.rfind(": ", at);
        if (from != std::string::npos) {
            most = std::max<uint64_t>(most, std::stoull(text.substr(from + 2)));
        }
    }
    return most;
}

void expect_clean_dialogue(const std::string& text, const std::string& address) {
    EXPECT_EQ(lines_of(text, address), clean_update_lines(true, kContainerCrc))
        << address;
}

// A device of a rack without faults: updated, sent to its application once, given the commands
// its dialogue traced and no others.
void expect_updated_once(const DevsimResult& dev, const ConsoleScan& scan) {
    EXPECT_TRUE(dev.jumped());
    EXPECT_TRUE(dev.flash_ok());
    EXPECT_EQ(dev.number("cmd_jump_to_app"), 1u);
    const auto it = scan.by_address.find(dev.text("address"));
    ASSERT_NE(it, scan.by_address.end()) << "no dialogue";
    expect_commands_as_sent(dev, it->second);
}

RackScans expect_rack_updated_at_once(const RackCase& c, const RackResult& r,
                                      const std::string& text, const std::string& transcript) {
    RackScans s{scan_console(text), scan_console(transcript)};
    for (const DevsimResult& dev : r.devices) {
        SCOPED_TRACE(dev.text("address"));
        expect_updated_once(dev, s.rack);
        if (c.whole_lines) expect_clean_dialogue(text, dev.text("address"));
    }
    EXPECT_GE(s.rack.most_at_once, c.least_at_once) << "not at once";
    EXPECT_LE(s.rack.most_at_once, kRack);
    expect_frames_unique_and_rising(s.all);
    return s;
}

// --- 3. faults on some devices ----------------------------------------------------------------

// Devices 1-4 with faults of their replies, 5 silent for ever from its 20th command, 6
// reporting a wrong flash CRC; 0 and 7 without faults.
const std::vector<FaultyDevice>& faulty_devices() {
    static const std::vector<FaultyDevice> list{
        {0, {}, "updated", kCommandsOfAnUpdate, "D718226B"},
        {1, {"--loss-at", "5,100-102,300"}, "updated", kCommandsOfAnUpdate, "D718226B"},
        {2, {"--damage-at", "3,150,151,400"}, "updated", kCommandsOfAnUpdate, "D718226B"},
        {3,
         {"--refuse", "CMD_ERASE_UP_FLASH:0:1", "--refuse", "CMD_WRITE_UP_FLASH:0:3"},
         "updated",
         kCommandsOfAnUpdate,
         "D718226B"},
        {4, {"--duplicate"}, "updated", kCommandsOfAnUpdate, "D718226B"},
        {5, {"--silent", "20:forever"}, "stalled", 19, ""},
        {6, {"--wrong-crc"}, "verify-failed", 4 + 3 * (kCommandsOfAnUpdate - 5), "D718226A"},
        {7, {}, "updated", kCommandsOfAnUpdate, "D718226B"},
    };
    return list;
}

std::vector<std::string> fault_options() {
    std::vector<std::string> options;
    for (const FaultyDevice& f : faulty_devices()) {
        if (f.faults.empty()) continue;
        options.push_back("--only");
        options.push_back(std::to_string(f.index));
        options.insert(options.end(), f.faults.begin(), f.faults.end());
    }
    return options;
}

namespace {

std::string dotted(const uint8_t* bytes, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i > 0 ? "." : "") + std::to_string(bytes[i]);
    return s;
}

}  // namespace

std::string ip_of(const Crafted& c) { return dotted(c.ip.data(), c.ip.size()); }
std::string serial_of(const Crafted& c) { return dotted(c.mac.data(), c.mac.size()); }

std::vector<uint8_t> crafted_announcement(const Crafted& c, uint32_t frame) {
    return announcement_frame({c.ip, c.mac, kErasedCrc, frame});
}

// The journal's lines after its header, each split at its commas (no field holds one).
Rows journal_rows(const std::string& journal, std::string& header) {
    std::istringstream in(journal);
    std::getline(in, header);
    Rows rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');) row.push_back(f);
        if (!line.empty() && line.back() == ',') row.emplace_back();
        rows.push_back(row);
    }
    return rows;
}

// The journal's lines of a serial number.
Rows rows_of(const Rows& rows, const std::string& serial) {
    Rows of;
    for (const auto& row : rows) {
        if (row.size() > 1 && row[1] == serial) of.push_back(row);
    }
    return of;
}

namespace {

// The journal's one line of a device: the columns the rack determines, and its commands as the
// device counted them (those dropped while silent included) and as the console traced them.
void expect_device_row(const Rows& rows, const DevsimResult& dev,
                       const FaultyDevice& f, const AddressLog& log) {
    const auto mine = rows_of(rows, dev.text("serial"));
    ASSERT_EQ(mine.size(), 1u) << "journal lines of " << dev.text("serial");
    const std::vector<std::string>& row = mine.front();
    ASSERT_EQ(row.size(), static_cast<size_t>(kColumns));
    EXPECT_TRUE(std::regex_match(row[kTime],
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << row[kTime];
    EXPECT_EQ(std::vector<std::string>(row.begin() + kIp, row.begin() + kDuration),
              (std::vector<std::string>{dev.text("address"), "1", "1", "7EF40B2C", "update",
                                        f.result, f.crc_after, "D718226B.upk", "D718226B"}));
    const uint64_t commands = std::stoull(row[kCommands]);
    EXPECT_EQ(commands, dev.number("commands") + dev.number("dropped_silent"));
    EXPECT_EQ(commands, log.commands) << "the journal and the console's trace differ";
    const uint64_t accepted = commands - std::stoull(row[kRepeats]);
    if (f.result != "stalled") {
        EXPECT_EQ(accepted, f.accepted);
        return;
    }
    // A reply to one of its first commands that came after the poll was a repeat.
    EXPECT_LE(accepted, f.accepted);
    EXPECT_GE(std::stoull(row[kDuration]), kStallSeconds * 1000u) << "given up too early";
}

}  // namespace

void expect_rogue_row(const Rows& rows, const Crafted& c) {
    const auto mine = rows_of(rows, serial_of(c));
    ASSERT_EQ(mine.size(), 1u) << "journal lines of " << serial_of(c);
    const std::vector<std::string>& row = mine.front();
    ASSERT_EQ(row.size(), static_cast<size_t>(kColumns));
    EXPECT_EQ(std::vector<std::string>(row.begin() + kIp, row.end()),
              (std::vector<std::string>{ip_of(c), "1", "1", "7EF40B2C", "bad-address", "ignored",
                                        "", "D718226B.upk", "D718226B", "0", "0", "0"}));
}

namespace {

size_t count_line(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// What the device's side and the console show of a device, by the way its dialogue ends.
void expect_device_end(const DevsimResult& dev, const FaultyDevice& f, const ConsoleScan& scan,
                       const std::string& text) {
    const AddressLog& log = scan.by_address.at(dev.text("address"));
    const std::vector<std::string> lines = lines_of(text, dev.text("address"));
    if (f.result == "stalled") {
        EXPECT_FALSE(dev.jumped());
        EXPECT_EQ(dev.number("commands"), f.accepted) << "silent from its 20th command";
        EXPECT_EQ(log.sent_outside, 0);
        EXPECT_EQ(log.starts, 1);
        EXPECT_EQ(log.ends, 1);
        EXPECT_EQ(count_line(lines, "Устройство не отвечает " + std::to_string(kStallSeconds) +
                                        " с, обмен прерван"),
                  1u);
        return;
    }
    expect_commands_as_sent(dev, log);
    EXPECT_TRUE(dev.flash_ok());
    if (f.result == "updated") {
        EXPECT_TRUE(dev.jumped());
        EXPECT_EQ(dev.number("cmd_jump_to_app"), 1u);
        return;
    }
    EXPECT_FALSE(dev.jumped());
    // Three write rounds; a block whose reply came after the poll is sent again.
    EXPECT_EQ(dev.number("cmd_erase_up_flash"), 3u);
    EXPECT_EQ(dev.number("cmd_getcrc_flash"), 3u);
    EXPECT_GE(dev.number("cmd_write_up_flash"), 3u * 480u);
    EXPECT_EQ(dev.number("cmd_jump_to_app"), 0u);
    EXPECT_EQ(count_line(lines, "CRC32 FLASH UP1 не совпадает с образом (0hD718226B), "
                                "повторяем запись"),
              2u);
    EXPECT_EQ(count_line(lines, "Обновление не удалось, переход в приложение не выполняется"),
              1u);
}

}  // namespace

// The second serial number's one line, inside the dialogue of the address it announced.
void expect_second_serial_line(const std::string& text) {
    const std::vector<std::string> lines = lines_of(text, ip_of(kSecondSerial));
    const std::string said = "Сер. номер " + serial_of(kSecondSerial) +
                             " объявил адрес устройства в обмене, объявление отброшено";
    EXPECT_EQ(count_line(lines, said), 1u) << "said once, announced twice";
    const auto at = std::find(lines.begin(), lines.end(), said);
    EXPECT_TRUE(at != lines.end() && at != lines.begin() && at + 1 != lines.end())
        << "not within the dialogue";
}

void expect_rogues_unanswered(const std::string& text, uint64_t heard_commands) {
    for (const Crafted& c : {kRogueSubnet, kRogueAll}) {
        SCOPED_TRACE(ip_of(c));
        const std::string refused =
            "IP адрес устройства " + ip_of(c) + " недопустим, обмен с ним невозможен!\n";
        size_t n = 0;
        for (size_t at = text.find(refused); at != std::string::npos;
             at = text.find(refused, at + 1)) {
            ++n;
        }
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(lines_of(text, ip_of(c), true), std::vector<std::string>{})
            << "a dialogue with the address";
    }
    EXPECT_EQ(heard_commands, 0u) << "a command to " << ip_of(kRogueSubnet);
}

const FaultyDevice& silent_device() {
    const auto& list = faulty_devices();
    return *std::find_if(list.begin(), list.end(),
                         [](const FaultyDevice& f) { return f.result == "stalled"; });
}

// The updated devices ended while the silent one was still waited for.
void expect_not_held_up(const ConsoleScan& scan) {
    const std::string silent = ip(silent_device().index + 1);
    const auto& order = scan.ended;
    const auto silent_at = std::find(order.begin(), order.end(), silent);
    ASSERT_NE(silent_at, order.end());
    for (const FaultyDevice& f : faulty_devices()) {
        if (f.result != "updated") continue;
        const auto at = std::find(order.begin(), order.end(), ip(f.index + 1));
        EXPECT_TRUE(at < silent_at) << ip(f.index + 1) << " ended after the silent device";
    }
}

// Each device's end on its side, in the console and in its one journal line.
void expect_each_device(const RackResult& r, const ConsoleScan& scan, const std::string& text,
                        const Rows& rows, bool whole_lines) {
    for (const FaultyDevice& f : faulty_devices()) {
        const DevsimResult& dev = r.devices[static_cast<size_t>(f.index)];
        const std::string address = dev.text("address");
        SCOPED_TRACE(address + " " + f.result);
        ASSERT_EQ(scan.by_address.count(address), 1u) << "no dialogue";
        expect_device_end(dev, f, scan, text);
        expect_device_row(rows, dev, f, scan.by_address.at(address));
        if (whole_lines && f.faults.empty()) expect_clean_dialogue(text, address);
    }
}

}  // namespace qd::test::rack
