// The console's input mode while the server runs: a click or a drag in the console window must
// not start a selection, which holds every write to the console until it ends (Windows' QuickEdit,
// and the selection of insert mode). Switched off for the run, set back at its end.
#pragma once

#include <atomic>
#include <cstdint>

namespace qd {

// The input mode as the console keeps it (Windows' mode bits).
class ConsoleModeAccess {
public:
    virtual ~ConsoleModeAccess() = default;
    // The mode now; false when the input is not a console (a pipe, a file, no console at all).
    virtual bool get(uint32_t& mode) = 0;
    // Sets the mode; false when the console refuses it.
    virtual bool set(uint32_t mode) = 0;
};

// The mode bits of a console's input that hold() changes.
inline constexpr uint32_t kInsertMode = 0x0020;
inline constexpr uint32_t kQuickEditMode = 0x0040;
inline constexpr uint32_t kExtendedFlags = 0x0080;  // the two above are read only with this set

class ConsoleInputMode {
public:
    explicit ConsoleInputMode(ConsoleModeAccess& access) : access_(access) {}
    // Switches QuickEdit and insert mode off, keeping the mode found; nothing when the input is
    // not a console.
    void hold();
    // Sets back the mode that hold() found, once; nothing when hold() changed nothing. Safe from
    // another thread than hold()'s (the console's control handler).
    void restore();

private:
    ConsoleModeAccess& access_;
    uint32_t saved_ = 0;
    std::atomic<bool> held_{false};
};

// The standard input's console; on POSIX, where a terminal has no such mode, it holds nothing.
ConsoleInputMode& system_console_input();

}  // namespace qd
