// The update journal: one CSV line per device the server decided on, so that a production line
// can show which board got which firmware, when, and whether it was verified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "journal/journal_format.hpp"
#include "platform/clock.hpp"
#include "protocol/frames.hpp"
#include "server/journal/journal_state.hpp"
#include "update/outcome.hpp"

namespace qd {

struct Server;
struct DialogueCounts;

// Opens the configured journal at start-up; says why when it cannot.
void journal_open(Server& srv);

// The part of the line of the device that announced bc from ip that is known at the decision,
// with the verdict: the time now, the device's fields.
JournalEntry journal_entry(Server& srv, const from_dev_bcst_t& bc, const char* ip, Verdict verdict);

// Writes the device's line: its dialogue (or the decision, when nothing was sent) has ended.
// A line that cannot be written is counted lost, and the next line is tried all the same.
void journal_write(Server& srv, const JournalEntry& e, const DialogueCounts& d,
                   DialogueEnd result);

// For the end of the run: how many lines were lost, on a line of its own; nothing when none was.
void journal_say_lost(Server& srv);

// One journal line (without its line end) into out; its length, or 0 when it does not fit.
// Without a loaded image (image_crc empty) the image's CRC column stays empty.
size_t journal_line(const JournalEntry& e, DialogueEnd result, const char* image,
                    const uint32_t* image_crc, bool crc_reported, uint32_t crc_after,
                    uint64_t duration_ms, uint32_t commands, uint32_t repeats, char* out,
                    size_t cap);

}  // namespace qd
