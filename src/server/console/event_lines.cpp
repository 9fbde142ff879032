// The words of a dialogue's events, the report of a device's reply, the time stamp.
#include "server/console/event_lines.hpp"

#include <cstdio>

#include "protocol/commands.hpp"
#include "protocol/constants.hpp"

namespace qd {

namespace {

// The time stamp "[%02d/%02d/%d " "%02d:%02d:%02d]" as text.
struct Stamp {
    char text[48];
};

// The clock is read once, so the date and time in one stamp come from the same instant; the fixed
// fields fit well inside the 48-byte buffer, and anything longer is cut by snprintf.
Stamp stamp_of(Clock& clock) {
    const LocalTime t = clock.now();
    Stamp s{};
    std::snprintf(s.text, sizeof s.text, "[%02d/%02d/%d %02d:%02d:%02d]", t.day, t.month, t.year,
                  t.hour, t.minute, t.second);
    return s;
}

}  // namespace

// RES_OK always gives a whole line. Otherwise the result is whole only when result_text knows the
// code; for an unknown code the line ends in two blanks and an empty text, and false tells the
// caller to leave the line open.
bool reply_text(const from_dev_update_t& r, const char* name, char* out, size_t cap) {
    const auto cmd = static_cast<int>(r.get_cmd);
    const auto time = static_cast<int>(r.time_proc);
    if (r.get_result == RES_OK) {
        std::snprintf(out, cap, "%s{%d} Time:%d ms", name, cmd, time);
        return true;
    }
    const char* text = result_text(r.get_result);
    std::snprintf(out, cap, "%s{%d} Time:%d ms Error code:%d  %s", name, cmd, time,
                  static_cast<int>(r.get_result), text != nullptr ? text : "");
    return text != nullptr;
}

void send_failed_text(int sent, char* out, size_t cap) {
    std::snprintf(out, cap, "ERR: sendto()failed: %d", sent);
}

void no_reply_text(uint8_t code, char* out, size_t cap) {
    std::snprintf(out, cap, "Error Net_Handler %s", command_name(code));
}

// The address is computed in unsigned 32-bit arithmetic and printed in hex without leading zeros;
// block 0 prints FLASH_BASE itself, and each further block adds one WRITE_BLOCK_SIZE.
void block_text(uint32_t block, char* out, size_t cap) {
    std::snprintf(out, cap, "NPW:%u; Adr: 0h%X;", static_cast<unsigned>(block),
                  static_cast<unsigned>(FLASH_BASE + block * WRITE_BLOCK_SIZE));
}

void flash_crc_text(uint32_t crc, char* out, size_t cap) {
    std::snprintf(out, cap, "FLASH UP1 CRC32: 0h%X", crc);
}

// Only bit 0x02 of the configuration byte decides which text is returned; every other bit is
// ignored.
const char* goes_to_text(uint8_t bits) {
    return (bits & 0x02) != 0 ? "Переход на UP1" : "Переход на UP2";
}

// Only bit 0x01 decides: set means programming is possible, clear means a jumper forbids it.
const char* programming_text(uint8_t bits) {
    return (bits & 0x01) != 0 ? "Программирование возможно"
                              : "Программирование запрещено перемычкой";
}

// An unknown result code is spelled out as its number in the local buffer `code`, which `text`
// then points to; this stays valid only inside this call. Only device_refused and bad_password
// print that text, and unreachable prints the address; every other end, stalls included, falls to
// the default and reports silence for `seconds`.
void give_up_text(const GiveUp& why, const char* ip, char* out, size_t cap) {
    const int seconds = why.seconds;
    char code[24];
    const char* text = result_text(why.result);
    if (text == nullptr) {
        std::snprintf(code, sizeof code, "код %d", static_cast<int>(why.result));
        text = code;
    }
    switch (why.why) {
        case DialogueEnd::verify_failed:
            std::snprintf(out, cap, "Обновление не удалось, переход в приложение не выполняется");
            return;
        case DialogueEnd::jump_unconfirmed:
            std::snprintf(out, cap, "Ответ на CMD_JUMP_TO_APP не получен");
            return;
        case DialogueEnd::device_refused:
            std::snprintf(out, cap, "Устройство отказывает %d с: %s, обмен прерван", seconds, text);
            return;
        case DialogueEnd::bad_password:
            std::snprintf(out, cap, "Устройство не принимает пароль образа: %s, обмен прерван",
                          text);
            return;
        case DialogueEnd::unreachable:
            std::snprintf(out, cap,
                          "Устройство недоступно: адрес %s вне сетей адаптеров ПК, обмен прерван",
                          ip);
            return;
        default:
            std::snprintf(out, cap, "Устройство не отвечает %d с, обмен прерван", seconds);
            return;
    }
}

void written_again_text(uint32_t image_crc, char* out, size_t cap) {
    std::snprintf(out, cap, "CRC32 FLASH UP1 не совпадает с образом (0h%X), повторяем запись",
                  image_crc);
}

void outside_networks_text(const char* ip, char* out, size_t cap) {
    std::snprintf(out, cap, "IP адрес устройства %s вне сетей адаптеров ПК", ip);
}

// No line end is written, so the caller's next message continues on the stamp's line.
void p_time(Console& con, Clock& clock) { say(con, "%s", stamp_of(clock).text); }

void say_separator_lf(Console& con) {
    say_line(con, "\n--------------------------------------------------------");
}

// At the verbose level the line end depends on reply_text's answer. At the compact level it is
// always added, and the result is shown only as its number, so unknown codes are printed the same
// way.
void unif_dbg_out(Console& con, Clock& clock, bool verbose, const from_dev_update_t& i_d,
                  const char* cmd_string) {
    if (verbose) {
        char text[320];
        const bool whole = reply_text(i_d, cmd_string, text, sizeof text);
        say(con, whole ? "%s\n" : "%s", text);
        return;
    }
    // The time stamp and the report as one message: one write per reply on the update path.
    say(con, "%s%s{%d} Res:%d Time:%d ms\n", stamp_of(clock).text, cmd_string,
        static_cast<int>(i_d.get_cmd), static_cast<int>(i_d.get_result),
        static_cast<int>(i_d.time_proc));
}

}  // namespace qd
