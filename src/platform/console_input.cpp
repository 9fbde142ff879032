// QuickEdit switched off for the run and the console's input mode set back, on a console as the
// platform reaches it.
#include "platform/console_input.hpp"

namespace qd {

void ConsoleInputMode::hold() {
    if (held_) return;
    uint32_t mode = 0;
    if (!access_.get(mode)) return;
    if (!access_.set((mode & ~(kQuickEditMode | kInsertMode)) | kExtendedFlags)) return;
    saved_ = mode;
    held_ = true;
}

void ConsoleInputMode::restore() {
    if (held_.exchange(false)) access_.set(saved_);
}

}  // namespace qd
