// The engine's hooks of the live view: the view turned on, told of each end, and given the rows
// of the open dialogues, in the order they opened, before each wait.
#include "server/parallel/parallel_view.hpp"

#include <algorithm>
#include <iterator>

#include "protocol/commands.hpp"
#include "server/console/live_view.hpp"
#include "server/server.hpp"

namespace qd {
namespace {

// What a dialogue's row shows: the one place that reads the dialogue for the view.
LiveRow row_of(const ParallelDialogue& d, uint64_t now_ms) {
    LiveRow r;
    const Sequence& seq = d.rec.dialogue.sequence();
    r.ip = d.rec.dev_IP;
    const uint8_t(&mac)[6] = d.rec.journal_entry.mac;
    std::copy(std::begin(mac), std::end(mac), std::begin(r.mac));
    r.step = seq.proc == CMD_WRITE_UP_FLASH ? "запись" : command_name(seq.proc);
    r.blocks = seq.block;
    r.repeats = seq.counts.repeats;
    r.elapsed_ms = now_ms > d.opened_ms ? now_ms - d.opened_ms : 0;
    return r;
}

// The open dialogues' rows, in the order they opened; their count.
size_t snapshot(const ParallelEngine& engine, uint64_t now_ms, LiveRow (&rows)[PARALLEL_MAX]) {
    const ParallelDialogue* open[PARALLEL_MAX];
    size_t count = 0;
    for (const ParallelDialogue& d : engine.slots) {
        if (d.rec.open) open[count++] = &d;
    }
    std::sort(open, open + count, [](const ParallelDialogue* a, const ParallelDialogue* b) {
        return a->opened_order < b->opened_order;
    });
    for (size_t i = 0; i < count; ++i) rows[i] = row_of(*open[i], now_ms);
    return count;
}

LiveView* started_view(Server& srv) {
    if (srv.live == nullptr) return nullptr;
    srv.live->start(srv.cfg.live_view, srv.clock.monotonic_ms());
    return srv.live->on() ? srv.live : nullptr;
}

}  // namespace

void live_view_opened(Server& srv) { started_view(srv); }

void live_view_ended(Server& srv, const ParallelDialogue& d, DialogueEnd outcome) {
    if (srv.live != nullptr) srv.live->ended(d.rec.journal_entry.decision, outcome);
}

bool live_view_shows_progress(const Server& srv) {
    return srv.live != nullptr && srv.live->on();
}

uint32_t live_view_before_wait(Server& srv, uint32_t budget_ms) {
    LiveView* view = started_view(srv);
    if (view == nullptr) return budget_ms;
    view->journal(journal_losing(srv.journal), srv.journal.lost);
    const uint64_t now = srv.clock.monotonic_ms();
    LiveRow rows[PARALLEL_MAX];
    const size_t count = snapshot(srv.parallel, now, rows);
    return view->before_wait(now, budget_ms, rows, count);
}

}  // namespace qd
