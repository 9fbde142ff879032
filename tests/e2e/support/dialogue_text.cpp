// The cases of whole dialogues and the texts they must give.
#include "support/dialogue_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>

#include "device/program_file.hpp"
#include "protocol/constants.hpp"
#include "protocol/crc.hpp"
#include "support/rack_console.hpp"
#include "support/testnet.hpp"

namespace qd::test::dialogue {

namespace fs = std::filesystem;

const fs::path kExamples = QD_EXAMPLES_DIR;
const std::string kContainer = (kExamples / "D718226B.upk").string();
const std::string kSample = (kExamples / "sample-firmware.bin").string();

// The separator line of 56 dashes that both the server and the devices print.
const std::string kSep = std::string(56, '-') + "\n";
namespace {

// Time limit in ms that devsim_args passes to every device. A case may append another --time-limit
// after it.
const std::string kDeviceLimit = "20000";

// Uppercase hex without leading zeros, for example 0xB007C0DE gives "B007C0DE" and 0xFF gives
// "FF".
std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%X", v);
    return s;
}

// Reads the program file, lays it out as flash, and takes the CRC-32 of the first IMAGE_SIZE
// bytes.
uint32_t flash_crc_of(const std::string& program_file) {
    std::string error;
    const device::Bytes flash = device::as_flash(*device::read_program(program_file, error));
    return fullcalk_crc32(flash.data(), IMAGE_SIZE, CRC32_POLY);
}

}  // namespace

// --- masking --------------------------------------------------------------------------------

namespace {

const std::string kWaitingHead = "Ожидание широковещательного сообщения от устройства: ";

// The length of the waiting counter's line (its head, a number, " \r") at `at`, or 0.
size_t waiting_line_at(const std::string& text, size_t at) {
    // Returns 0 unless the head starts exactly at `at`.
    if (text.compare(at, kWaitingHead.size(), kWaitingHead) != 0) return 0;
    size_t end = at + kWaitingHead.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Needs at least one digit and then " \r". Example: the head followed by "12 \r" gives the
    // head's length plus 4.
    if (end == at + kWaitingHead.size() || text.compare(end, 2, " \r") != 0) return 0;
    return end + 2 - at;
}

// Each run of lines that `line_at` finds (their length at a place, 0 where none begins)
// replaced by `mark`. A loop, not a regular expression: a run may be thousands of lines long.
template <typename LineAt>
std::string runs_masked(const std::string& text, LineAt line_at, const std::string& mark) {
    // Lines that follow one another with nothing between them become one mark. Any other character
    // ends the run. Example: three waiting lines in a row become a single "[WAITING]".
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (size_t at = 0; at < text.size();) {
        if (const size_t len = line_at(text, at); len != 0) {
            if (!in_run) out += mark;
            in_run = true;
            at += len;
            continue;
        }
        in_run = false;
        out += text[at++];
    }
    return out;
}

}  // namespace

std::string masked(std::string text) {
    // Timestamps of the form [dd/dd/dddd dd:dd:dd] become [TIME].
    text = std::regex_replace(text, std::regex(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\])"), "[TIME]");
    // The build stamp: a three-letter month, a day padded with a space, a year and a time.
    text = std::regex_replace(text, std::regex(R"(Сборка: \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d )"),
                              "Сборка: DATE ");
    return runs_masked(text, waiting_line_at, "[WAITING]");
}

// A run of failed attempts at one block, as many as fit into the stall time.
std::string repeats_masked(const std::string& text) {
    // The line printed for each unanswered attempt at a block.
    const std::string repeat = "Error Net_Handler CMD_WRITE_UP_FLASH\n";
    const auto repeat_at = [&](const std::string& t, size_t at) {
        return t.compare(at, repeat.size(), repeat) == 0 ? repeat.size() : 0;
    };
    return runs_masked(text, repeat_at, "[REPEATS]");
}

// The waiting counter runs on from 0 over the whole run, never reset.
bool counters_run_on(const std::string& text) {
    const std::regex one(R"(Ожидание широковещательного сообщения от устройства: (\d+) \r)");
    // The values must be 0, 1, 2, … in order. 0,1,2 passes; 0,1,0 fails. A text with no counter
    // lines fails.
    long expected = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), one);
         it != std::sregex_iterator(); ++it) {
        if (std::stol((*it)[1]) != expected++) return false;
    }
    return expected > 0;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one character after each match, so matches may overlap: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // A trailing newline leaves an empty last line: "a\nb\n" gives {"a", "b", ""}.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    lines.push_back(text.substr(at));
    return lines;
}

}  // namespace

// Equal texts, or the first line in which they differ.
::testing::AssertionResult same_text(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    const std::vector<std::string> e = lines_of(expected), a = lines_of(actual);
    size_t n = 0;
    while (n < e.size() && n < a.size() && e[n] == a[n]) ++n;
    return ::testing::AssertionFailure()
           << "texts differ first in line " << n + 1 << " (of " << e.size() << " expected, "
           << a.size() << " got)\n  expected: " << (n < e.size() ? e[n] : "<end>")
           << "\n  got:      " << (n < a.size() ? a[n] : "<end>") << "\nwhole text got:\n"
           << actual;
}

// The number a device's summary gives after `label`.
uint64_t summary_number(const std::string& out, const std::string& label) {
    const size_t at = out.find(label);
    // Gives 0 when the label is absent. stoull skips spaces, stops at the first non-digit, and
    // throws if no digit follows.
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + label.size()));
}

// --- what a case expects --------------------------------------------------------------------


std::string ip_of(int n) { return TestNetwork::device_ip(n); }

namespace {

// Command 200 is block 193: the blocks begin with command 7.
constexpr int kSilentFrom = 200;
constexpr int kSilentBlock = kSilentFrom - 7;
// Stall timeout in seconds, used both in the stall setup and in the expected give-up line.
constexpr int kStallSeconds = 5;

// The server's block for one received broadcast: the device's versions, MAC, IP, current CRC and
// the frame number n_frame.
std::string report(const DeviceRun& d, uint64_t n_frame) {
    return "\n" + kSep +
           "[TIME]\nПринято широковещательное сообщение от обновляемого устройства (dev)\n" +
           "Версия структуры: 1 \n" + "Версия HW: " + std::to_string(d.v.hw) + " \n" +
           "Версия протокола: " + std::to_string(d.v.bl) + " \n" +
           "Учетный номер применяемого шифроключа: " + std::to_string(d.v.key) + " \n" +
           "CRC32 бутлоадера: 0h" + hex(d.v.bl_crc) + " \n" + "MAC dev/serNum: " + d.mac + "\n" +
           "IP dev: " + ip_of(d.n) + " \n" + "Port dev: 5008 \n" +
           "CRC32 текущей пользовательской программы UP1: 0h" + hex(d.crc_uflash) + " \n" +
           "Номер принятого пакета: " + std::to_string(n_frame) + " \n" + kSep;
}

// Example: reply_line("CMD_NOP", 0) gives "CMD_NOP{0} Time:0 ms\n".
std::string reply_line(const char* name, int code) {
    return std::string(name) + "{" + std::to_string(code) + "} Time:0 ms\n";
}

}  // namespace

// The closing line with a separator on each side, unlike Bench::kClosing, which is the bare line.
const std::string kClosing =
    kSep + "Ожидаем широковещательное сообщение от следующего устройства.\n" + kSep;

namespace {

// The CRC-32 of the flash after the write: the container, or, when the device fell silent, the
// container's blocks before the silent one and erased bytes after them.
uint32_t flash_crc_after(Path path) {
    // For a stalled device, blocks 0..192 hold the container and everything from byte
    // 193*WRITE_BLOCK_SIZE on is 0xFF.
    if (path != Path::stalled) return kContainerCrc;
    std::string error;
    device::Bytes flash = device::as_flash(*device::read_program(kContainer, error));
    std::fill(flash.begin() + kSilentBlock * WRITE_BLOCK_SIZE, flash.end(), uint8_t{0xFF});
    return fullcalk_crc32(flash.data(), IMAGE_SIZE, CRC32_POLY);
}

// The CRC the device reports to CMD_GETCRC_FLASH after the write.
uint32_t reported_crc(const DeviceRun& d) {
    // --wrong-crc flips the lowest bit, so the reported CRC never equals the container's.
    return flash_crc_after(d.path) ^ (d.wrong_crc ? 1u : 0u);
}

std::string opening_steps() {
    return reply_line("CMD_NOP", 0) + reply_line("CMD_ACTIVATE_BL", 1) +
           reply_line("CMD_GET_CONFIG", 9) + "Переход на UP1\nПрограммирование возможно\n" +
           reply_line("CMD_UNBLOCK_FLASH", 2);
}

// The erase, the password and the blocks before `blocks`.
std::string writes(uint32_t blocks) {
    // One line per block with its index and address. Block b sits at FLASH_BASE +
    // b*WRITE_BLOCK_SIZE.
    std::string t = reply_line("CMD_ERASE_UP_FLASH", 3) + reply_line("CMD_SET_PASS_BIN", 4);
    for (uint32_t block = 0; block < blocks; ++block) {
        t += reply_line("CMD_WRITE_UP_FLASH", 5) + " NPW:" + std::to_string(block) + "; Adr: 0h" +
             hex(FLASH_BASE + block * WRITE_BLOCK_SIZE) + "; \n";
    }
    return t;
}

// A whole write round and the flash CRC read back.
std::string write_pass(const DeviceRun& d) {
    return writes(IMAGE_SIZE / WRITE_BLOCK_SIZE) + reply_line("CMD_GETCRC_FLASH", 6) +
           "FLASH UP1 CRC32: 0h" + hex(reported_crc(d)) + " \n";
}

std::string update_dialogue(const DeviceRun& d) {
    const std::string again =
        "CRC32 FLASH UP1 не совпадает с образом (0h" + hex(kContainerCrc) + "), повторяем запись\n";
    const std::string head = opening_steps();
    switch (d.path) {
        // Three rounds with the retry line between them, matching the three erases and three CRC
        // reads in commands_on.
        case Path::verify_failed:
            return head + write_pass(d) + again + write_pass(d) + again + write_pass(d) +
                   "Обновление не удалось, переход в приложение не выполняется\n" + kClosing;
        case Path::jump_unconfirmed: {
            std::string t = head + write_pass(d);
            // Five failed jump attempts, as muted_on counts for this path.
            for (int n = 0; n < 5; ++n) t += "Error Net_Handler CMD_JUMP_TO_APP\n";
            return t + "Ответ на CMD_JUMP_TO_APP не получен\n" + kClosing;
        }
        case Path::stalled:
            // Blocks up to the silent one, then the unanswered repeats as repeats_masked marks
            // them.
            return head + writes(kSilentBlock) + "[REPEATS]Устройство не отвечает " +
                   std::to_string(kStallSeconds) + " с, обмен прерван\n" + kClosing;
        default:
            return head + write_pass(d) + reply_line("CMD_JUMP_TO_APP", 7) + kClosing;
    }
}

// A device sent to its application gets only the jump. An ignored one gets no commands and no
// kClosing. Every other path gets the full update dialogue.
std::string after_decision(const DeviceRun& d) {
    switch (d.path) {
        case Path::jump:
            return "Передаем обнаруженному устройству команду CMD_JUMP_TO_APP.\n" +
                   reply_line("CMD_JUMP_TO_APP", 7) + kClosing;
        case Path::ignore:
            return "Игнорируем обнаруженное устройство.\nОжидаем что оно перейдет на UP по "
                   "таймауту.\n" +
                   kSep;
        default:
            return update_dialogue(d);
    }
}

}  // namespace

// What the server prints for a device whose `announced` broadcasts it has handled.
std::string server_text(const DeviceRun& d, uint64_t announced) {
    // One block per handled broadcast, each after a masked waiting counter and numbered from 0.
    std::string t;
    for (uint64_t n = 0; n < announced; ++n) {
        t += "[WAITING]" + report(d, n) + "Анализ необходимости обновления:\n" + d.decision + kSep +
             after_decision(d);
    }
    return t;
}

std::string parallel_update_text(const DeviceRun& d) {
    // Every line from clean_update_lines gets the device's IP as a prefix, since parallel output
    // from several devices interleaves.
    std::string t = report(d, 0) + "Анализ необходимости обновления:\n" + d.decision + kSep;
    for (const std::string& line : clean_update_lines(true, kContainerCrc)) {
        t += ip_of(d.n) + " " + line + "\n";
    }
    return t;
}

std::string durations_masked(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(: \d+ мс, повторов: )"), ": [MS] мс, повторов: ");
}

namespace {

std::string decision_head(uint32_t crc_uflash) {
    // The verdict line depends only on whether the device's CRC equals the container's.
    const bool same = crc_uflash == kContainerCrc;
    return "Имя bin файла для обновления: D718226B.upk; CRC32 текущей программы UP1: " +
           hex(crc_uflash) + " \n" +
           (same ? "ПО в файле и существующее ПО совпадают!\n"
                 : "ПО в файле и существующее ПО НЕ совпадают!\n");
}

// The order of these names is the index order of commands_on. Index 6, CMD_WRITE_UP_FLASH, also
// gives the block count.
const char* const kCommandNames[] = {"CMD_NOP",
                                     "CMD_ACTIVATE_BL",
                                     "CMD_GET_CONFIG",
                                     "CMD_UNBLOCK_FLASH",
                                     "CMD_ERASE_UP_FLASH",
                                     "CMD_SET_PASS_BIN",
                                     "CMD_WRITE_UP_FLASH",
                                     "CMD_GETCRC_FLASH",
                                     "CMD_JUMP_TO_APP"};

// The commands a device receives on a path, in the order of kCommandNames.
std::array<int, 9> commands_on(Path path) {
    // Counts per command for each path. An update sends 488 commands in all; a failed verify sends
    // 3 erases, 3 passwords, 1440 writes and 3 CRC reads; a stalled device gets kSilentBlock
    // writes and no CRC read or jump.
    switch (path) {
        case Path::update:
            return {1, 1, 1, 1, 1, 1, 480, 1, 1};
        case Path::jump:
            return {0, 0, 0, 0, 0, 0, 0, 0, 1};
        case Path::ignore:
            return {};
        case Path::verify_failed:
            return {1, 1, 1, 1, 3, 3, 1440, 3, 0};
        case Path::jump_unconfirmed:
            return {1, 1, 1, 1, 1, 1, 480, 1, 5};
        case Path::stalled:
            return {1, 1, 1, 1, 1, 1, kSilentBlock, 0, 0};
    }
    // Reached only for a value outside the listed paths; every count is then 0.
    return {};
}

int sum(const std::array<int, 9>& counts) {
    int n = 0;
    for (const int c : counts) n += c;
    return n;
}

// Only these two paths end with the device in its application.
bool jumps(Path path) { return path == Path::update || path == Path::jump; }
bool writes_flash(Path path) { return path != Path::jump && path != Path::ignore; }
// Example: jump_unconfirmed sends 492 commands and gets 492-5 = 487 replies.
int muted_on(Path path) { return path == Path::jump_unconfirmed ? 5 : 0; }

std::string lower(std::string s) {
    // ASCII letters only; other bytes stay as they are.
    for (char& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return s;
}

// Zero-padded to 8 digits, unlike hex(): 0xFF gives "000000FF".
std::string hex8(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// The summary's last line, for programs; the counts that vary masked as masked_count does.
std::string result_line(const DeviceRun& d, uint32_t crc_after, uint32_t crc_told) {
    const std::array<int, 9> counts = commands_on(d.path);
    const int replies = sum(counts) - muted_on(d.path);
    // flash_ok is "none" when the device has nothing to compare its flash with.
    std::string t = std::string("result: jumped=") + (jumps(d.path) ? "1" : "0") +
                    " flash_ok=" + (d.expect.empty() ? "none" : "1") +
                    " commands=" + std::to_string(sum(counts)) + " invalid=0";
    for (size_t i = 0; i < counts.size(); ++i) {
        t += " " + lower(kCommandNames[i]) + "=" + std::to_string(counts[i]);
    }
    return t + " cmd_other=0 blocks=" + std::to_string(counts[6]) + " crc=" + hex8(crc_after) +
           " reported_crc=" + hex8(crc_told) + " announcements=[N] replies=" +
           std::to_string(replies) + " lost=0 damaged=0 refused=0 duplicated=0 muted=" +
           std::to_string(muted_on(d.path)) + " dropped_silent=" +
           (d.path == Path::stalled ? "[N]" : "0") + " send_failures=0\n";
}

}  // namespace

std::string device_head(const DeviceRun& d) {
    return "qd-devsim: устройство " + ip_of(d.n) + ", MAC " + d.mac + ", CRC32 UP1: 0h" +
           hex(d.crc_uflash) + "\nОбъявления на 198.18.0.255:5008 каждые " +
           std::to_string(d.interval_ms) + " мс\n";
}

std::string device_output(const DeviceRun& d) {
    const std::array<int, 9> counts = commands_on(d.path);
    std::string commands;
    for (size_t i = 0; i < counts.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "  %-20s %d\n", kCommandNames[i], counts[i]);
        commands += line;
    }
    const int replies = sum(counts) - muted_on(d.path);
    // A device that is never written keeps its initial CRC.
    const uint32_t crc_after = writes_flash(d.path) ? flash_crc_after(d.path) : d.crc_uflash;
    const uint32_t crc_told = crc_after ^ (d.wrong_crc ? 1u : 0u);
    std::string t;
    if (jumps(d.path)) t += "Ответ на CMD_JUMP_TO_APP отправлен, объявления прекращены.\n";
    t += kSep + "qd-devsim " + ip_of(d.n) + ": итог\nПолучено команд:\n" + commands +
         "Недействительных датаграмм: 0\nОбъявлений отправлено: [N]\nОтветов отправлено: " +
         std::to_string(replies) + "; потеряно: 0; повреждено: 0\n";
    if (d.path == Path::stalled) t += "Отброшено датаграмм в молчании: [N]\n";
    if (muted_on(d.path) != 0) {
        t += "Команд без ответа (--mute): " + std::to_string(muted_on(d.path)) + "\n";
    }
    t += "Записано блоков: " + std::to_string(counts[6]) + "\nCRC32 FLASH UP1: 0h" +
         hex(crc_after) + "\n";
    // The reported CRC appears separately only when --wrong-crc changed it.
    if (crc_told != crc_after) {
        t += "CRC32 в ответах на CMD_GETCRC_FLASH: 0h" + hex(crc_told) + " (--wrong-crc)\n";
    }
    t += jumps(d.path) ? "Переход на приложение: выполнен\n"
                       : "Переход на приложение: НЕ выполнен, время истекло\n";
    if (!d.expect.empty()) t += "FLASH UP1 и " + d.expect + ": совпадают\n";
    return t + kSep + result_line(d, crc_after, crc_told);
}

// The counts that depend on time: announcements, and datagrams dropped while silent.
std::string masked_count(const std::string& out) {
    std::string t = std::regex_replace(out, std::regex(R"(Объявлений отправлено: \d+)"),
                                       "Объявлений отправлено: [N]");
    t = std::regex_replace(t, std::regex(R"(Отброшено датаграмм в молчании: \d+)"),
                           "Отброшено датаграмм в молчании: [N]");
    // Only nonzero counts are masked, so a device that dropped nothing keeps the literal "0" that
    // result_line expects.
    t = std::regex_replace(t, std::regex(R"( dropped_silent=[1-9]\d* )"), " dropped_silent=[N] ");
    return std::regex_replace(t, std::regex(R"( announcements=\d+ )"), " announcements=[N] ");
}

// --- the server's configuration and banner -------------------------------------------------

std::string ini_text(const ServerSetup& s) {
    // One delay value fills both DelayWrite and DelayFrames.
    const std::string delay = std::to_string(s.delay);
    return "[DEVICE]\nNA=" + s.na +
           "\n[DEBUG]\nDebugPrint=1\n[DIRECTIVE]\nAutoProg=" + std::to_string(s.auto_prog) +
           "\nAutoJumpApp=" + std::to_string(s.auto_jump) + "\nDelayWrite=" + delay +
           "\nDelayFrames=" + delay + "\nReplyPaced=" + (s.reply_paced ? "1" : "0") +
           "\nVerifyFlash=" + std::to_string(s.verify_flash) +
           "\nStallTimeout=" + std::to_string(s.stall_timeout) +
           (s.parallel != 0 ? "\nParallel=" + std::to_string(s.parallel) : std::string()) +
           "\n[FILE]\nBinContainer=D718226B.upk\nTypeContainer=0\n"
           "[PASS]\nPassBinContainer=1A2B3C4D\n[ID_INI_FILE]\nIdIniFile=136719067\n";
}

namespace {

// The allowlist is shown only when it is in force (AutoProg=1).
std::string allowlist(const ServerSetup& s) {
    // An empty NA appears as 0.0.0.0.0.0, followed by three empty slots.
    if (s.auto_prog != 1) return {};
    const std::string na = s.na.empty() ? "0.0.0.0.0.0" : s.na;
    return kSep + "Обновление ПО только для устройств с сер.N:\n" + na +
           " \n0.0.0.0.0.0 \n0.0.0.0.0.0 \n0.0.0.0.0.0 \n";
}

}  // namespace

// The server's startup text up to its start line, with the build date and time already masked.
std::string banner(const fs::path& ini, const ServerSetup& s) {
    return kSep + "[TIME]\nСервер обновлений VELMORAN QD \nВерсия ПО: 1.3A Сборка: DATE \n" +
           "Набор функций A - минимальный\nСтатус ПО: release\n" + kSep +
           "Конфигурация: " + ini.string() + " \nФайл ini прочитан!\n" + kSep +
           "Открываем .upk файл (D718226B.upk) размер файла: 122880 byte\n" +
           "Прочитано в память: 122880 byte\nПроверка CRC32 (0x4c11DB7): D718226B \n" +
           allowlist(s) + kSep + "Create soc rx ()\nОбнаружены ETH адаптеры:\n" +
           TestNetwork::kServerLink + "; veth, \nIP: " + TestNetwork::kServerIp +
           "; MAC: " + TestNetwork::kServerMac + "; Masc: 255.255.255.0\n\n" + kSep +
           "Старт сервера обновлений... \n";
}

std::vector<std::string> devsim_args(const DeviceRun& d) {
    std::vector<std::string> args{"--address",  ip_of(d.n),  "--time-limit",
                                  kDeviceLimit, "--interval", std::to_string(d.interval_ms)};
    // The case's own arguments come after the defaults.
    args.insert(args.end(), d.args.begin(), d.args.end());
    return args;
}


// --- the cases -------------------------------------------------------------------------------



const std::string kListedMac = "0:128:225:1:2:255";
namespace {

const std::string kOtherMac = "0:128:225:1:2:7";

}  // namespace

const std::string kAnyVerdict = "Автообновление ПО для любого сер. номера разрешено!\n";
namespace {

const std::string kNever = "Автообновление ПО запрещено!\n";
const std::string kForced =
    "Автообновление ПО принудительно!\nВнимание! Выполняйте только однократно!\n";

// The MAC as the command line takes it: six decimal numbers with dots.
std::string mac_arg(std::string mac) {
    // Example: "0:128:225:1:2:255" becomes "0.128.225.1.2.255", the NA used in the allowlist case.
    std::replace(mac.begin(), mac.end(), ':', '.');
    return mac;
}

}  // namespace

// A device with no --flash file, reporting kErasedCrc, with nothing to compare at the end.
DeviceRun erased_device(int n, const std::string& mac, const std::string& verdict, Path path) {
    return DeviceRun{
        n,  mac, {"--mac", mac_arg(mac)}, kErasedCrc, decision_head(kErasedCrc) + verdict, path,
        {}, 0};
}

DeviceRun full_update_device() {
    DeviceRun full = erased_device(1, kListedMac, kAnyVerdict, Path::update);
    full.args.insert(full.args.end(), {"--hw-version", "3", "--bl-version", "2", "--key", "7",
                                       "--bl-crc", "B007C0DE", "--expect", kContainer});
    // These values match the command-line versions, so report() prints what the device announces.
    full.v = Versions{3, 2, 7, 0xB007C0DE};
    full.expect = kContainer;
    return full;
}

namespace {

// A device whose flash holds the program in `file` and must hold `expect` at the end.
DeviceRun device_with(int n, const std::string& mac, const std::string& file,
                      const std::string& expect, const std::string& verdict, Path path) {
    // The CRC is computed from the file, so decision_head matches the device's announced CRC.
    const uint32_t crc = flash_crc_of(file);
    return DeviceRun{n,
                     mac,
                     {"--mac", mac_arg(mac), "--flash", file, "--expect", expect},
                     crc,
                     decision_head(crc) + verdict,
                     path,
                     expect,
                     0};
}

// An erased device updated with AutoProg=2, its flash compared with the container at the end
// (unless it falls silent before the end of the write).
DeviceRun field_device(int n, const std::string& mac, Path path, std::vector<std::string> more) {
    DeviceRun d = erased_device(n, mac, kAnyVerdict, path);
    d.args.insert(d.args.end(), more.begin(), more.end());
    if (path != Path::stalled) {
        d.args.insert(d.args.end(), {"--expect", kContainer});
        d.expect = kContainer;
    }
    // The status expected of the device's process depends only on whether its path jumps.
    d.status = jumps(path) ? 0 : 3;
    // Checks the extra arguments for the flag.
    d.wrong_crc = std::find(more.begin(), more.end(), "--wrong-crc") != more.end();
    return d;
}

// Faults of the field, reply-paced: a device whose flash CRC never matches, one whose jump is
// never answered, one that falls silent for ever; after each the next device is updated. Each
// device left in its bootloader ends by its own time limit, after the server has given it up
// and before it would announce itself again (also with fixed pauses of 5 ms, in which the three
// write rounds of the first take some 11 s).
std::vector<Case> field_cases() {
    const ServerSetup paced{2, 0, "", true, 100};
    ServerSetup unchecked = paced;
    unchecked.verify_flash = 0;
    ServerSetup stall = paced;
    stall.stall_timeout = kStallSeconds;
    const DeviceRun next = field_device(2, kOtherMac, Path::update, {});
    // Silence from command 200 for good, which is block kSilentBlock.
    const std::string silence = std::to_string(kSilentFrom) + ":forever";
    DeviceRun wrong = field_device(1, kListedMac, Path::verify_failed,
                                   {"--wrong-crc", "--time-limit", "15000"});
    // Longer than its 15000 ms time limit, so it does not announce itself again while the server
    // retries.
    wrong.interval_ms = 30000;
    return {
        {"WrongFlashCrcNeverSentToItsApplication", paced, {wrong, next}},
        {"WrongFlashCrcUncheckedWithVerifyFlashOff",
         unchecked,
         {field_device(1, kListedMac, Path::update, {"--wrong-crc"})}},
        {"JumpNeverAnswered",
         paced,
         {field_device(1, kListedMac, Path::jump_unconfirmed,
                       {"--mute", "CMD_JUMP_TO_APP", "--time-limit", "5000"}),
          next}},
        {"SilentForeverGivenUp",
         stall,
         {field_device(1, kListedMac, Path::stalled, {"--silent", silence, "--time-limit", "9000"}),
          next}},
    };
}

std::vector<Case> cases() {
    const DeviceRun full = full_update_device();
    DeviceRun ignored = erased_device(1, kListedMac, kNever, Path::ignore);
    // With a 1500 ms limit, about five intervals fit before the device ends.
    ignored.interval_ms = 300;
    ignored.status = 3;
    ignored.args.insert(ignored.args.end(), {"--time-limit", "1500"});

    return {
        {"FullUpdate", {2, 0, ""}, {full}},
        {"TwoDevicesOneAfterTheOther",
         {2, 0, ""},
         {device_with(1, kListedMac, kSample, kContainer, kAnyVerdict, Path::update),
          device_with(2, kOtherMac, kSample, kContainer, kAnyVerdict, Path::update)}},
        {"RefusedDeviceIgnored", {0, 0, ""}, {ignored}},
        {"RefusedDeviceSentToItsApplication",
         {0, 1, ""},
         {device_with(1, kListedMac, kSample, kSample, kNever, Path::jump)}},
        {"AllowlistAcceptsOneAndRefusesAnother",
         {1, 1, "0.128.225.1.2.255"},
         {device_with(1, kListedMac, kSample, kContainer,
                      "Автообновление ПО по списку разрешено!\nСер. номер найден в списке\n",
                      Path::update),
          device_with(2, kOtherMac, kSample, kSample,
                      "Автообновление ПО по списку разрешено!\nСер. номер НЕ найден в списке!\n",
                      Path::jump)}},
        {"SameFirmwareSkipped",
         {2, 1, ""},
         {device_with(1, kListedMac, kContainer, kContainer, kNever, Path::jump)}},
        {"SameFirmwareForced",
         {3, 1, ""},
         {device_with(1, kListedMac, kContainer, kContainer, kForced, Path::update)}},
    };
}

}  // namespace

std::vector<Case> all_cases() {
    // The plain cases first, then the field cases, in their own order.
    std::vector<Case> all = cases();
    for (Case& c : field_cases()) all.push_back(std::move(c));
    return all;
}

}  // namespace qd::test::dialogue
