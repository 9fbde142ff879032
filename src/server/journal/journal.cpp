// Writing the update journal: the decision noted, the line made and appended whole.
#include "server/journal/journal.hpp"

#include <cstdio>
#include <cstring>

#include "platform/journal_file.hpp"
#include "update/sequence.hpp"

namespace qd {
namespace {

constexpr size_t kReasonSize = 160;
constexpr size_t kLineSize = 1024;

bool write_line(Journal& j, Console& con, const char* line, size_t len) {
    char reason[kReasonSize] = {};
    if (len == 0) {  // never an empty or cut line in place of the device's
        std::snprintf(reason, sizeof reason, "line too long");
    } else if (j.file->append_line(line, len, reason, sizeof reason)) {
        j.failing = false;
        return true;
    }
    // Said when lines begin to be lost, and not again until a write has succeeded. The file
    // took back what the write left, so the next line is tried as usual.
    if (!j.failing) say(con, "Ошибка записи журнала обновлений: %s\n", reason);
    j.failing = true;
    return false;
}

bool write_header(Journal& j, Console& con) {
    if (j.header_due && write_line(j, con, JOURNAL_HEADER, std::strlen(JOURNAL_HEADER))) {
        j.header_due = false;
    }
    return !j.header_due;
}

// A device's line, after the header when the file still lacks it.
bool write_device_line(Journal& j, Console& con, const char* line, size_t len) {
    return write_header(j, con) && write_line(j, con, line, len);
}

Journal::Quiet* quiet_slot(Journal& j, const uint8_t mac[6]) {
    for (Journal::Quiet& q : j.quiet) {
        if (q.used && std::memcmp(q.mac, mac, 6) == 0) return &q;
    }
    return nullptr;
}

// Whether the line is the same line without a command as the last one for this serial: one
// written already, or one that was lost.
enum class Repeat { no, of_written, of_lost };

Repeat quiet_repeat(Journal& j, const JournalEntry& e, DialogueEnd result) {
    const Journal::Quiet* q = quiet_slot(j, e.mac);
    if (result != DialogueEnd::ignored || q == nullptr || q->decision != e.decision) {
        return Repeat::no;
    }
    return q->lost ? Repeat::of_lost : Repeat::of_written;
}

// The line was written, or lost: a line with a command that was lost leaves the serial's last
// line without one as it was.
void remember_line(Journal& j, const JournalEntry& e, DialogueEnd result, bool written) {
    Journal::Quiet* q = quiet_slot(j, e.mac);
    if (result != DialogueEnd::ignored) {
        if (q != nullptr && written) q->used = false;
        return;
    }
    if (q == nullptr) {
        q = &j.quiet[j.next_quiet];
        j.next_quiet = (j.next_quiet + 1) % Journal::kQuietSlots;
    }
    std::memcpy(q->mac, e.mac, 6);
    q->decision = e.decision;
    q->used = true;
    q->lost = !written;
}

}  // namespace

void journal_open(Journal& j, Console& con, const char* path) {
    if (path[0] == '\0' || j.file == nullptr) return;
    char reason[kReasonSize] = {};
    if (!j.file->open(path, reason, sizeof reason)) {
        say(con, "Журнал обновлений %s не открыт: %s\n", path, reason);
        return;
    }
    j.active = true;
    j.header_due = j.file->empty();
    write_header(j, con);
}

JournalEntry journal_entry(Clock& clock, const from_dev_bcst_t& bc, Verdict verdict) {
    JournalEntry e;
    e.time = clock.now();
    e.decided_ms = clock.monotonic_ms();
    std::memcpy(e.mac, bc.my_mac, 6);
    e.hw = bc.ver_hw;
    e.bootloader = bc.ver_bl;
    e.crc_before = bc.crc_uflash;
    e.decision = verdict;
    return e;
}

void journal_write(const JournalWriter& w, const JournalEntry& e, const char* ip,
                   const DialogueCounts& d, DialogueEnd result) {
    Journal& j = w.journal;
    if (!j.active) return;
    const Repeat repeat = quiet_repeat(j, e, result);
    if (repeat == Repeat::of_written) return;
    const bool sent = result != DialogueEnd::ignored;
    char line[kLineSize];
    const size_t len = journal_line(
        e, ip, result, w.image, w.image_crc, sent && d.crc_reported, d.crc_after,
        sent ? w.clock.monotonic_ms() - e.decided_ms : 0, sent ? d.commands : 0,
        sent ? d.repeats : 0, line, sizeof line);
    const bool written = write_device_line(j, w.con, line, len);
    if (written && repeat == Repeat::of_lost) --j.lost;  // in the file after all
    if (!written && repeat != Repeat::of_lost) ++j.lost;
    remember_line(j, e, result, written);
}

void journal_say_lost(const Journal& j, Console& con) {
    const uint32_t lost = j.lost;
    if (lost == 0) return;
    say(con, "%sЖурнал обновлений: потеряно строк: %u\n", con.line_open() ? "\n" : "",
        static_cast<unsigned>(lost));
}

size_t journal_line(const JournalEntry& e, const char* ip, DialogueEnd result, const char* image,
                    const uint32_t* image_crc, bool crc_reported, uint32_t crc_after,
                    uint64_t duration_ms, uint32_t commands, uint32_t repeats, char* out,
                    size_t cap) {
    const JournalLine line{e.time,       e.mac,      ip,          e.hw,         e.bootloader,
                           e.crc_before, e.decision, result,      crc_reported, crc_after,
                           image,        image_crc,  duration_ms, commands,     repeats};
    return format_journal_line(line, out, cap);
}

}  // namespace qd
