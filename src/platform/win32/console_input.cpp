// The input mode of the Windows console that the standard input is: GetConsoleMode and
// SetConsoleMode on it; a redirected input has none.
#include <windows.h>

#include "platform/console_input.hpp"

namespace qd {
namespace {

static_assert(kInsertMode == ENABLE_INSERT_MODE && kQuickEditMode == ENABLE_QUICK_EDIT_MODE &&
              kExtendedFlags == ENABLE_EXTENDED_FLAGS);

class Win32ConsoleMode : public ConsoleModeAccess {
public:
    bool get(uint32_t& mode) override {
        in_ = GetStdHandle(STD_INPUT_HANDLE);
        DWORD m = 0;
        if (in_ == INVALID_HANDLE_VALUE || in_ == nullptr || !GetConsoleMode(in_, &m)) return false;
        mode = m;
        return true;
    }

    bool set(uint32_t mode) override { return SetConsoleMode(in_, mode) != 0; }

private:
    HANDLE in_ = INVALID_HANDLE_VALUE;
};

}  // namespace

ConsoleInputMode& system_console_input() {
    static Win32ConsoleMode access;
    static ConsoleInputMode mode(access);
    return mode;
}

}  // namespace qd
