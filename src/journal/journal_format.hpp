// The update journal's format, shared by the server that writes it and the report that reads it:
// the header and its columns, the words of a decision and of a result, a line made and the time
// column read, and what a line says of its board. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "update/outcome.hpp"

namespace qd {

// The journal's column names, as its header line.
extern const char* const JOURNAL_HEADER;

// The columns, in the header's order.
enum class JournalColumn : uint8_t {
    time,
    serial,
    ip,
    hw,
    bootloader,
    crc_before,
    decision,
    result,
    crc_after,
    image,
    image_crc,
    duration_ms,
    commands,
    repeats,
};
inline constexpr size_t kJournalColumns = 14;

inline constexpr size_t column_index(JournalColumn c) { return static_cast<size_t>(c); }

// The journal's words for a decision and a result, and back; nothing for a word it never writes.
const char* decision_word(Verdict d);
const char* outcome_word(DialogueEnd r);
std::optional<Verdict> decision_of(std::string_view word);
std::optional<DialogueEnd> outcome_of(std::string_view word);

// What a board's line says of it.
enum class BoardState : uint8_t {
    done,  // it runs the image: updated, or it ran it already (same firmware, jumped or ignored)
    left,  // the configuration forbids updating it (refused, not listed): neither done nor to redo
    redo,  // anything else: no image, a bad address, or an update that did not end `updated`
};

BoardState board_state(Verdict decision, DialogueEnd result);
// For the words of a line as read: a word the journal never writes leaves the board to redo.
BoardState board_state(std::string_view decision, std::string_view result);

// One line's fields.
struct JournalLine {
    LocalTime time;
    const uint8_t* mac = nullptr;  // 6 bytes
    const char* ip = "";
    uint32_t hw = 0;
    uint32_t bootloader = 0;
    uint32_t crc_before = 0;
    Verdict decision = Verdict::update;
    DialogueEnd result = DialogueEnd::ignored;
    bool crc_reported = false;  // crc_after is written only when the device reported one
    uint32_t crc_after = 0;
    const char* image = "";
    const uint32_t* image_crc = nullptr;  // none when no image is loaded
    uint64_t duration_ms = 0;
    uint32_t commands = 0;
    uint32_t repeats = 0;
};

// The line (without its line end) into out; its length, or 0 when it does not fit (never cut).
size_t format_journal_line(const JournalLine& line, char* out, size_t cap);

// The `time` column: "2026-12-10T13:05:42+03:00".
void format_journal_time(const LocalTime& t, char* out, size_t cap);
// The instant a `time` column names, in seconds since 1970 UTC: ISO 8601 with seconds (a leap
// second's :60 included) and a UTC offset or Z; false for any other text.
bool parse_journal_time(std::string_view text, int64_t& instant);

}  // namespace qd
