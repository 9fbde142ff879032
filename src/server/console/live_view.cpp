// The live view: the console's lines kept between draws, and each draw one write that goes up to
// the table's first line, clears from there down, puts the kept lines and then the table.
#include "server/console/live_view.hpp"

#include <algorithm>
#include <cstdio>

#include "journal/journal_format.hpp"

namespace qd {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
// To the first column, and everything from the cursor to the end of the screen cleared.
constexpr std::string_view kClearBelow = "\r\x1b[J";
// Kept messages beyond this are drawn at once, with the table as it is on the screen.
constexpr size_t kMostPending = 64 * 1024;

}  // namespace

void LiveView::write(std::string_view utf8) {
    if (!on_) {
        out_.write(utf8);
        return;
    }
    pending_.append(utf8);
    if (pending_.size() >= kMostPending) emit(shown_table_, shown_lines_);
}

bool LiveView::start(bool allowed, uint64_t now_ms) {
    if (tried_) return on_;
    tried_ = true;
    if (!allowed || !terminal_.start()) return false;
    on_ = true;
    started_ms_ = now_ms;
    return true;
}

void LiveView::ended(Verdict decision, DialogueEnd outcome) {
    if (!on_) return;
    const BoardState state = board_state(decision, outcome);
    switch (outcome) {
        case DialogueEnd::updated:
            ++totals_.updated;
            break;
        case DialogueEnd::jumped:  // sent away as configured; without an image it is to redo
        case DialogueEnd::crc_differs:  // written and jumped, the flash not the image
            ++(state == BoardState::redo ? totals_.without_image : totals_.jumped);
            break;
        case DialogueEnd::device_refused:
            ++totals_.refused;
            ++totals_.given_up;
            break;
        case DialogueEnd::bad_password:
            ++totals_.bad_password;
            ++totals_.given_up;
            break;
        case DialogueEnd::unreachable:
            ++totals_.unreachable;
            ++totals_.given_up;
            break;
        default:
            ++totals_.given_up;
            break;
    }
}

void LiveView::journal(bool losing, uint32_t lost) {
    totals_.journal_losing = losing;
    totals_.journal_lost = lost;
}

void LiveView::render(uint64_t now_ms, const LiveRow* rows, size_t count) {
    totals_.open = static_cast<uint32_t>(count);
    totals_.elapsed_ms = now_ms - started_ms_;
    table_lines_ = render_live_table(rows, count, totals_, terminal_.size(), table_);
}

uint32_t LiveView::before_wait(uint64_t now_ms, uint32_t budget_ms, const LiveRow* rows,
                               size_t count) {
    if (!on_) return budget_ms;
    if (drawn_ && now_ms < drawn_ms_ + kRedrawMs) {
        return static_cast<uint32_t>(std::min<uint64_t>(budget_ms, drawn_ms_ + kRedrawMs - now_ms));
    }
    render(now_ms, rows, count);
    if (!drawn_ || !pending_.empty() || table_ != shown_table_) {
        emit(table_, table_lines_);
        shown_table_.swap(table_);
        drawn_ = true;
        drawn_ms_ = now_ms;
    }
    // The next change of the time since the start.
    const uint64_t elapsed = now_ms - started_ms_;
    const uint64_t next_second = 1000 - elapsed % 1000;
    return static_cast<uint32_t>(std::min<uint64_t>(budget_ms, next_second));
}

// One write: up to the table's first line, cleared from there down, the kept messages (a line
// left open is ended, so that the table starts on a line of its own), then the table, under which
// the cursor stands.
void LiveView::emit(const std::string& table, int lines) {
    frame_.clear();
    if (!drawn_) frame_ += kHideCursor;
    if (shown_lines_ > 0) {
        char up[16];
        std::snprintf(up, sizeof up, "\x1b[%dA", shown_lines_);
        frame_ += up;
    }
    frame_ += kClearBelow;
    frame_ += pending_;
    if (!pending_.empty() && pending_.back() != '\n') frame_ += '\n';
    pending_.clear();
    frame_ += table;
    out_.write(frame_);
    shown_lines_ = lines;
}

void LiveView::finish() {
    if (!on_) return;
    // From the line's start: a terminal may have echoed ^C under the table.
    out_.write("\r");
    emit(shown_table_, shown_lines_);
    out_.write(kShowCursor);
    terminal_.stop();
    on_ = false;
}

}  // namespace qd
