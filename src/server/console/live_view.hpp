// The live view of the engine for several devices at once: on a terminal, a table of the open
// dialogues at the bottom of the screen, redrawn in place at most ten times a second, with the
// console's lines scrolling above it. Elsewhere (a pipe, a file, LiveView=0) it is not there and
// every line goes out as it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "platform/terminal.hpp"
#include "server/console/live_table.hpp"
#include "update/outcome.hpp"

namespace qd {

// The server's console with the table under it. Until the view is on, every message goes
// straight to the console it wraps.
class LiveView : public Console {
public:
    // The least time between two draws.
    static constexpr uint64_t kRedrawMs = 100;

    LiveView(Console& out, Terminal& terminal) : out_(out), terminal_(terminal) {}

    // While the view is on, messages are kept for the next draw (or for finish()).
    void write(std::string_view utf8) override;

    // Turns the view on, the first time it is asked only, when `allowed` and the terminal takes
    // it; whether it is on.
    bool start(bool allowed, uint64_t now_ms);
    bool on() const { return on_; }

    // A dialogue ended: counted in the summary by what its journal line says of the board (its
    // decision and its end).
    void ended(Verdict decision, DialogueEnd outcome);
    // The journal's state as the table shows it: whether lines are being lost, and how many
    // were lost in the run.
    void journal(bool losing, uint32_t lost);

    // Draws when a draw is due and something changed: the lines kept, then the table of `rows`,
    // the open dialogues in the order they opened as the engine sees them now (read during the
    // call only). Returns the engine's wait, shortened to the time the next draw may be due.
    uint32_t before_wait(uint64_t now_ms, uint32_t budget_ms, const LiveRow* rows, size_t count);

    // For any end of the program, its own or from outside: the lines kept and the table as last
    // drawn, the cursor shown, the terminal set back. The view is off after it.
    void finish();

private:
    void render(uint64_t now_ms, const LiveRow* rows, size_t count);
    void emit(const std::string& table, int lines);

    Console& out_;
    Terminal& terminal_;
    bool tried_ = false;
    bool on_ = false;
    bool drawn_ = false;     // a frame has been drawn
    uint64_t started_ms_ = 0;
    uint64_t drawn_ms_ = 0;  // when the last frame was drawn
    LiveTotals totals_;
    std::string pending_;      // messages kept for the next draw
    std::string table_;        // the table as rendered now
    int table_lines_ = 0;
    std::string shown_table_;  // the table on the screen; the cursor stands on the line under it
    int shown_lines_ = 0;
    std::string frame_;
};

}  // namespace qd
