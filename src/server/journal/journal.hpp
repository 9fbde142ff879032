// The update journal: one CSV line per device the server decided on, so that a production line
// can show which board got which firmware, when, and whether it was verified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "journal/journal_format.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "protocol/frames.hpp"
#include "server/journal/journal_state.hpp"
#include "update/outcome.hpp"

namespace qd {

struct DialogueCounts;

// What writing a device's line takes besides the journal: the console a failure is said on, the
// clock of its duration, and the image its lines name.
struct JournalWriter {
    Journal& journal;
    Console& con;
    Clock& clock;
    const char* image;          // the container's name
    const uint32_t* image_crc;  // the image's CRC-32; nullptr without a loaded image
};

// Opens the journal at `path` (none: nothing) at start-up; says why when it cannot.
void journal_open(Journal& j, Console& con, const char* path);

// The part of the line of the device that announced bc that is known at the decision, with the
// verdict: the time now, the device's fields.
JournalEntry journal_entry(Clock& clock, const from_dev_bcst_t& bc, Verdict verdict);

// Writes the line of the device at `ip`: its dialogue (or the decision, when nothing was sent)
// has ended. A line that cannot be written is counted lost, and the next line is tried all the
// same.
void journal_write(const JournalWriter& w, const JournalEntry& e, const char* ip,
                   const DialogueCounts& d, DialogueEnd result);

// For the end of the run: how many lines were lost, on a line of its own; nothing when none was.
void journal_say_lost(const Journal& j, Console& con);

// One journal line of the device at `ip` (without its line end) into out; its length, or 0 when
// it does not fit. Without a loaded image (image_crc empty) the image's CRC column stays empty.
size_t journal_line(const JournalEntry& e, const char* ip, DialogueEnd result, const char* image,
                    const uint32_t* image_crc, bool crc_reported, uint32_t crc_after,
                    uint64_t duration_ms, uint32_t commands, uint32_t repeats, char* out,
                    size_t cap);

}  // namespace qd
