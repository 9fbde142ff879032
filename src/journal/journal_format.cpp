// The journal's words, its line and its time column, and the rule of what a line says of its
// board.
#include "journal/journal_format.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "protocol/serial.hpp"

namespace qd {

// Fourteen column names, in the order in which format_journal_line writes its fields.
const char* const JOURNAL_HEADER =
    "time,serial,ip,hw,bootloader,crc_before,decision,result,crc_after,image,image_crc,"
    "duration_ms,commands,repeats";

namespace {

// The values decision_of searches; a Verdict left out of this list could be written by
// decision_word but never read back.
constexpr Verdict kVerdicts[] = {Verdict::bad_address,   Verdict::refused,
                                 Verdict::same_firmware, Verdict::not_listed,
                                 Verdict::no_image,      Verdict::update};

constexpr DialogueEnd kEnds[] = {
    DialogueEnd::updated,     DialogueEnd::verify_failed,    DialogueEnd::stalled,
    DialogueEnd::device_refused, DialogueEnd::bad_password, DialogueEnd::interrupted,
    DialogueEnd::crc_differs, DialogueEnd::jumped,           DialogueEnd::jump_unconfirmed,
    DialogueEnd::ignored,     DialogueEnd::unreachable};

// Appends text at `len`; false once the buffer is full.
bool put(char* out, size_t cap, size_t& len, const char* text) {
    const size_t n = std::strlen(text);
    // The >= keeps a byte for the terminator. On refusal, out and len stay as they were, so out
    // still ends in a NUL after what fit.
    if (len + n >= cap) return false;
    std::memcpy(out + len, text, n + 1);
    len += n;
    return true;
}

// A field as CSV wants it: in quotes, with quotes doubled, when it holds a comma, a quote or a
// line end.
bool put_field(char* out, size_t cap, size_t& len, const char* text) {
    // Example: a"b is written as "a""b". A text with none of the four characters goes out as it
    // is.
    if (std::strpbrk(text, ",\"\r\n") == nullptr) return put(out, cap, len, text);
    if (!put(out, cap, len, "\"")) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        // Holds one character, or a quote twice; when nothing is doubled, the second NUL ends the
        // string.
        const char one[3] = {*p, *p == '"' ? '"' : '\0', '\0'};
        if (!put(out, cap, len, one)) return false;
    }
    return put(out, cap, len, "\"");
}

// Reads exactly n decimal digits starting at at; the caller must make sure those characters exist.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
int64_t days_from_civil(int y, int m, int d) {
    // Counts years from March, so February, with any leap day, ends the year; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    const int era = y / 400;
    const int yoe = y - era * 400;
    // m+9 maps January to 10 and m-3 maps March to 0. On the first of March doy is (153*0+2)/5 =
    // 0; on the first of January it is (153*10+2)/5 = 306.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in a 400-year cycle. Tracing the first day of 1970 gives era 4
    // and doe 135080, and 584388 + 135080 - 719468 = 0.
    return int64_t{era} * 146097 + doe - 719468;
}

// The UTC offset at `t[19]` ("+03:00", "-05:30" or "Z") in minutes.
bool utc_offset(std::string_view t, int& minutes) {
    // Only the exact lengths 20 (ending in Z) and 25 (±hh:mm) pass, so any text after the offset
    // is refused.
    if (t.size() == 20 && t[19] == 'Z') {
        minutes = 0;
        return true;
    }
    int h = 0;
    int m = 0;
    if (t.size() != 25 || (t[19] != '+' && t[19] != '-') || !digits(t, 20, 2, h) || t[22] != ':' ||
        !digits(t, 23, 2, m) || h > 23 || m > 59) {
        return false;
    }
    minutes = (h * 60 + m) * (t[19] == '-' ? -1 : 1);
    return true;
}

}  // namespace

const char* decision_word(Verdict d) {
    switch (d) {
        case Verdict::bad_address: return "bad-address";
        case Verdict::refused: return "refused";
        case Verdict::same_firmware: return "same-firmware";
        case Verdict::not_listed: return "not-listed";
        case Verdict::no_image: return "no-image";
        case Verdict::update: return "update";
    }
    return "";
}

const char* outcome_word(DialogueEnd r) {
    switch (r) {
        case DialogueEnd::updated: return "updated";
        case DialogueEnd::verify_failed: return "verify-failed";
        case DialogueEnd::stalled: return "stalled";
        case DialogueEnd::device_refused: return "device-refused";
        case DialogueEnd::bad_password: return "bad-password";
        case DialogueEnd::interrupted: return "interrupted";
        case DialogueEnd::crc_differs: return "crc-differs";
        case DialogueEnd::jumped: return "jumped";
        case DialogueEnd::jump_unconfirmed: return "jump-unconfirmed";
        case DialogueEnd::ignored: return "ignored";
        case DialogueEnd::unreachable: return "unreachable";
    }
    return "";
}

std::optional<Verdict> decision_of(std::string_view word) {
    for (const Verdict v : kVerdicts) {
        if (word == decision_word(v)) return v;
    }
    return std::nullopt;
}

std::optional<DialogueEnd> outcome_of(std::string_view word) {
    for (const DialogueEnd e : kEnds) {
        if (word == outcome_word(e)) return e;
    }
    return std::nullopt;
}

// refused and not_listed leave the board whatever happened. same_firmware is done only when the
// board jumped or was ignored, and update only when updated. Everything else is redo.
BoardState board_state(Verdict decision, DialogueEnd result) {
    switch (decision) {
        case Verdict::refused:
        case Verdict::not_listed:
            return BoardState::left;
        case Verdict::same_firmware:
            return result == DialogueEnd::jumped || result == DialogueEnd::ignored
                       ? BoardState::done
                       : BoardState::redo;
        case Verdict::update:
            return result == DialogueEnd::updated ? BoardState::done : BoardState::redo;
        case Verdict::bad_address:
        case Verdict::no_image:
            return BoardState::redo;
    }
    // Reached only by a value outside the enumerators, which counts as redo, as in the string
    // form.
    return BoardState::redo;
}

BoardState board_state(std::string_view decision, std::string_view result) {
    const std::optional<Verdict> d = decision_of(decision);
    const std::optional<DialogueEnd> r = outcome_of(result);
    // A word that names no known decision or result makes the line redo, so an unreadable line is
    // never taken as done.
    if (!d || !r) return BoardState::redo;
    return board_state(*d, *r);
}

void format_journal_time(const LocalTime& t, char* out, size_t cap) {
    // The sign is written apart and the magnitude is split into hours and minutes: -330 gives
    // "-05:30" and 0 gives "+00:00", never "Z".
    const int off = t.utc_offset_min < 0 ? -t.utc_offset_min : t.utc_offset_min;
    std::snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.utc_offset_min < 0 ? '-' : '+', off / 60, off % 60);
}

bool parse_journal_time(std::string_view t, int64_t& instant) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, offset = 0;
    // size < 20 is tested first, so positions up to 19 exist before any is read; utc_offset then
    // demands the exact length.
    if (t.size() < 20 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) ||
        t[7] != '-' || !digits(t, 8, 2, d) || t[10] != 'T' || !digits(t, 11, 2, h) ||
        t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s) ||
        !utc_offset(t, offset)) {
        return false;
    }
    // s may be 60 for a leap second; the year has no limit beyond its four digits.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) {
        return false;
    }
    // The offset is subtracted to reach UTC: 10:00:00+03:00 and 07:00:00Z give the same instant.
    instant = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - int64_t{offset} * 60;
    return true;
}

size_t format_journal_line(const JournalLine& l, char* out, size_t cap) {
    char time[40];
    format_journal_time(l.time, time, sizeof time);
    char head[160];
    std::snprintf(head, sizeof head, "%s,%s,%s,%" PRIu32 ",%" PRIu32 ",%08X,%s,%s,", time,
                  serial_text(l.mac).c_str(), l.ip, l.hw, l.bootloader, l.crc_before,
                  decision_word(l.decision), outcome_word(l.result));
    // The string stays empty, leaving crc_after blank, when the board reported no CRC; image_crc
    // is blank the same way when there is no image.
    char after[16] = "";
    if (l.crc_reported) std::snprintf(after, sizeof after, "%08X", l.crc_after);
    char crc[16] = "";
    if (l.image_crc != nullptr) std::snprintf(crc, sizeof crc, "%08X", *l.image_crc);
    char tail[96];
    std::snprintf(tail, sizeof tail, ",%s,%" PRIu64 ",%" PRIu32 ",%" PRIu32, crc, l.duration_ms,
                  l.commands, l.repeats);
    size_t len = 0;
    if (cap > 0) out[0] = '\0';
    // Only image goes through put_field; the other fields are numbers, hex, fixed words and the ip
    // as given.
    const bool fits = put(out, cap, len, head) && put(out, cap, len, after) &&
                      put(out, cap, len, ",") && put_field(out, cap, len, l.image) &&
                      put(out, cap, len, tail);
    // Returns 0 for a line that does not fit cap, with out holding only what was appended before
    // the piece that failed.
    return fits ? len : 0;
}

}  // namespace qd
