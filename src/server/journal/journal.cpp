// Writing the update journal: the decision noted, the line made and appended whole.
#include "server/journal/journal.hpp"

#include <cstdio>
#include <cstring>

#include "platform/journal_file.hpp"
#include "server/server.hpp"

namespace qd {
namespace {

constexpr size_t kReasonSize = 160;
constexpr size_t kLineSize = 1024;

bool write_line(Server& srv, const char* line, size_t len) {
    char reason[kReasonSize] = {};
    if (srv.journal.file->append_line(line, len, reason, sizeof reason)) return true;
    say(srv.con, "Ошибка записи журнала обновлений: %s\n", reason);
    srv.journal.active = false;  // no line is ever continued after a failed one
    return false;
}

Journal::Quiet* quiet_slot(Journal& j, const uint8_t mac[6]) {
    for (Journal::Quiet& q : j.quiet) {
        if (q.used && std::memcmp(q.mac, mac, 6) == 0) return &q;
    }
    return nullptr;
}

// True when the same line without a command was the last one written for this serial.
bool repeats_quiet_line(Journal& j, const JournalEntry& e, DialogueEnd result) {
    const Journal::Quiet* q = quiet_slot(j, e.mac);
    return result == DialogueEnd::ignored && q != nullptr && q->decision == e.decision;
}

void remember_line(Journal& j, const JournalEntry& e, DialogueEnd result) {
    Journal::Quiet* q = quiet_slot(j, e.mac);
    if (result != DialogueEnd::ignored) {
        if (q != nullptr) q->used = false;
        return;
    }
    if (q == nullptr) {
        q = &j.quiet[j.next_quiet];
        j.next_quiet = (j.next_quiet + 1) % Journal::kQuietSlots;
    }
    std::memcpy(q->mac, e.mac, 6);
    q->decision = e.decision;
    q->used = true;
}

}  // namespace

void journal_open(Server& srv) {
    Journal& j = srv.journal;
    if (srv.cfg.s_Journal[0] == '\0' || j.file == nullptr) return;
    char reason[kReasonSize] = {};
    if (!j.file->open(srv.cfg.s_Journal, reason, sizeof reason)) {
        say(srv.con, "Журнал обновлений %s не открыт: %s\n", srv.cfg.s_Journal, reason);
        return;
    }
    j.active = true;
    if (j.file->empty()) write_line(srv, JOURNAL_HEADER, std::strlen(JOURNAL_HEADER));
}

JournalEntry journal_entry(Server& srv, const from_dev_bcst_t& bc, const char* ip, Verdict verdict) {
    JournalEntry e;
    e.time = srv.clock.now();
    e.decided_ms = srv.clock.monotonic_ms();
    std::memcpy(e.mac, bc.my_mac, 6);
    std::snprintf(e.ip, sizeof e.ip, "%s", ip);
    e.hw = bc.ver_hw;
    e.bootloader = bc.ver_bl;
    e.crc_before = bc.crc_uflash;
    e.decision = verdict;
    return e;
}

void journal_write(Server& srv, const JournalEntry& e, const DialogueCounts& d,
                   DialogueEnd result) {
    Journal& j = srv.journal;
    if (!j.active || repeats_quiet_line(j, e, result)) return;
    const bool sent = result != DialogueEnd::ignored;
    char line[kLineSize];
    const size_t len = journal_line(
        e, result, srv.cfg.s_BinContainer, srv.image_loaded ? &srv.image_crc : nullptr,
        sent && d.crc_reported, d.crc_after, sent ? srv.clock.monotonic_ms() - e.decided_ms : 0,
        sent ? d.commands : 0, sent ? d.repeats : 0, line, sizeof line);
    if (len == 0) {  // never an empty or cut line in place of the device's
        say(srv.con, "Ошибка записи журнала обновлений: %s\n", "line too long");
        j.active = false;
        return;
    }
    if (write_line(srv, line, len)) remember_line(j, e, result);
}

size_t journal_line(const JournalEntry& e, DialogueEnd result, const char* image,
                    const uint32_t* image_crc, bool crc_reported, uint32_t crc_after,
                    uint64_t duration_ms, uint32_t commands, uint32_t repeats, char* out,
                    size_t cap) {
    const JournalLine line{e.time,       e.mac,     e.ip,          e.hw,     e.bootloader,
                           e.crc_before, e.decision, result,       crc_reported, crc_after,
                           image,        image_crc, duration_ms,   commands, repeats};
    return format_journal_line(line, out, cap);
}

}  // namespace qd
