// What the update journal keeps: the part of a device's line known at the decision, and the
// journal's own state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.hpp"
#include "update/outcome.hpp"

namespace qd {

class JournalFile;

// The part of a line known at the decision; the board's address is the dialogue's (dev_IP).
struct JournalEntry {
    LocalTime time;
    uint64_t decided_ms = 0;
    uint8_t mac[6] = {};  // the board's serial number
    uint32_t hw = 0;
    uint32_t bootloader = 0;
    uint32_t crc_before = 0;
    Verdict decision = Verdict::update;
};

struct Journal {
    JournalFile* file = nullptr;  // the platform's unless a test puts another here
    bool active = false;          // open: every line is written, or tried
    bool header_due = false;      // the file is new or empty and its header is not written yet
    // The last write failed: lines are being lost until a write succeeds again. The failure was
    // said when it began.
    bool failing = false;
    uint32_t lost = 0;  // the lines of this run that are not in the file
    // The last line without a command for each recent serial number: the same line is not
    // written again while the device keeps announcing itself. A line that was lost is tried
    // again at the device's next announcement, and counted lost once.
    struct Quiet {
        uint8_t mac[6];
        Verdict decision;
        bool used;
        bool lost;
    };
    static constexpr size_t kQuietSlots = 64;
    Quiet quiet[kQuietSlots] = {};
    size_t next_quiet = 0;
};

// Whether lines are being lost: a line was lost, and no write has succeeded since the last
// failure.
inline bool journal_losing(const Journal& j) { return j.failing && j.lost > 0; }

}  // namespace qd
