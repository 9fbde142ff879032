// A pass of the server: the port taken once it is free, then one pass of the engine the
// configuration runs; and the end from outside, for both engines.
#include "server/pass.hpp"

#include "platform/ending.hpp"

#include "server/journal/journal.hpp"
#include "server/loop/loop_pass.hpp"
#include "server/net/exchange.hpp"
#include "server/parallel/parallel_engine.hpp"
#include "server/server.hpp"

namespace qd {

namespace {

// The port another program held at start-up is free now: devices are heard from here on.
void take_freed_port(Server& srv, bool waiting_counter) {
    if (!retry_soc_rx(srv.exchange)) return;
    say(srv.con, "%sПорт 5008 свободен, сообщения устройств принимаются\n",
        waiting_counter ? "\n" : "");  // the waiting counter's line is left open
}

// A dialogue still open gets its journal line, with what it has done so far; once.
void journal_if_open(Server& srv, DialogueRecord& d) {
    const WholeWrite whole;
    if (!d.open) return;
    d.open = false;
    journal_write(journal_writer(srv), d.journal_entry, d.dev_IP, d.dialogue.counts(),
                  DialogueEnd::interrupted);
}

// The same line from the end at once's thread: nothing on the console, a failure left unsaid.
void journal_quietly(Server& srv, DialogueRecord& d) {
    if (!d.open || !srv.journal.active) return;
    d.open = false;
    const DialogueCounts& c = d.dialogue.counts();
    const JournalWriter w = journal_writer(srv);
    char line[1024];
    const size_t len = journal_line(d.journal_entry, d.dev_IP, DialogueEnd::interrupted, w.image,
                                    w.image_crc, c.crc_reported, c.crc_after,
                                    w.clock.monotonic_ms() - d.journal_entry.decided_ms,
                                    c.commands, c.repeats, line, sizeof line);
    char reason[160];
    if (len != 0) srv.journal.file->append_line(line, len, reason, sizeof reason);
}

}  // namespace

void journal_interrupted(Server& srv) {
    srv.con.flush_held();  // what the steps printed before the wait
    journal_if_open(srv, srv.loop.dlg);
    for (ParallelDialogue& d : srv.parallel.slots) journal_if_open(srv, d.rec);
}

void end_of_run(Server& srv) {
    journal_interrupted(srv);
    journal_say_lost(srv.journal, srv.con);
}

void journal_interrupted_at_once(Server& srv) {
    if (!take_whole_writes()) return;  // the server's thread is held inside a journal write
    journal_quietly(srv, srv.loop.dlg);
    for (ParallelDialogue& d : srv.parallel.slots) journal_quietly(srv, d.rec);
}

void pass(Server& srv) {
    const bool parallel = parallel_engine_on(srv.cfg);
    take_freed_port(srv, !parallel);
    if (parallel) {
        parallel_pass(srv);
    } else {
        loop_pass(srv);
    }
}

}  // namespace qd
