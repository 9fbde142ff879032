// The engine's hooks of the live view (console/live_view.hpp): each does nothing without a live
// view that is on (`srv.live`); the first call of the open or wait hook turns it on when
// `[DIRECTIVE] LiveView` allows it. The view gets a snapshot of the open dialogues' rows before
// each wait and keeps nothing of the engine.
#pragma once

#include <cstdint>

#include "server/parallel/parallel_state.hpp"
#include "update/outcome.hpp"

namespace qd {

struct Server;

// A dialogue was opened: after its first line.
void live_view_opened(Server& srv);
// A dialogue ended: after its end line.
void live_view_ended(Server& srv, const ParallelDialogue& d, DialogueEnd outcome);
// Whether the table shows the write progress, in place of the progress lines.
bool live_view_shows_progress(const Server& srv);
// Before the engine waits: draws what is due (the open dialogues' rows and the journal's state as
// they are now); the wait, shortened for the next draw.
uint32_t live_view_before_wait(Server& srv, uint32_t budget_ms);

}  // namespace qd
