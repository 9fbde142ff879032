// The one-at-a-time loop's pass: its four blocks in their order, then the closing pause; the
// first two here (waiting for an announcement, its report and analysis, and the acting step), the
// dialogue's two in loop_dialogue.cpp.
#include "server/loop/loop_pass.hpp"

#include <cstring>

#include "server/announcement.hpp"
#include "server/loop/loop_dialogue.hpp"
#include "server/net/exchange.hpp"
#include "server/server.hpp"

namespace qd {
namespace {

// The waiting line; while journal lines are being lost it says how many are not in the journal,
// in few words, so that the line still fits 80 columns and overwrites itself.
void say_waiting(Server& srv, uint32_t cycle_counter) {
    const int counter = static_cast<int>(cycle_counter);
    if (!journal_losing(srv.journal)) {
        say(srv.con, "Ожидание широковещательного сообщения от устройства: %d \r", counter);
        return;
    }
    say(srv.con, "Ожидание широковещательного сообщения от устройства: %d (не в журнале: %u) \r",
        counter, static_cast<unsigned>(srv.journal.lost));
}

}  // namespace

void wait_for_broadcast(Server& srv) {
    LoopState& loop = srv.loop;
    say_waiting(srv, loop.cycle_counter);
    ++loop.cycle_counter;
    if (Net_Handler(srv.exchange, srv.loop.in_bc, loop.dlg.in_dev) != NET_RX_BCST) return;
    const from_dev_bcst_t& bc = srv.loop.in_bc;
    announced_ip(bc, loop.dlg.dev_IP);
    loop.analysis = say_and_analyse(srv, bc);
    loop.state = STATE_DECIDED;
}

void act_on_decision(Server& srv) {
    LoopState& loop = srv.loop;
    // An analysis that leaves the update flag as it was acts on the previous board's: the
    // one-at-a-time loop's console shows it so.
    const Acted acted = act_and_say(srv, loop.in_bc, loop.dlg.dev_IP, loop.analysis,
                                    loop.enable_update_up1, loop.dlg.journal_entry);
    loop.enable_update_up1 = acted.action.enable_update_up1;
    switch (acted.action.what) {
        case DeviceAction::update:
            start_dialogue(srv, CMD_NOP, acted.outside_networks);
            break;
        case DeviceAction::jump:
            start_dialogue(srv, CMD_JUMP_TO_APP, acted.outside_networks);
            break;
        case DeviceAction::ignore:
            srv.loop.state = STATE_WAIT_BROADCAST;
            break;
    }
}

void loop_pass(Server& srv) {
    LoopState& loop = srv.loop;
    if (loop.state == STATE_WAIT_BROADCAST) wait_for_broadcast(srv);
    if (loop.state == STATE_DECIDED) act_on_decision(srv);
    if (loop.state == STATE_UPDATING) run_update_steps(srv);
    if (loop.state == STATE_FINISHING) finish_dialogue(srv);
    srv.clock.sleep_ms(PASS_PAUSE_MS);
}

}  // namespace qd
