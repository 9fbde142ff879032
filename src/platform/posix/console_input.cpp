// POSIX terminals have no selection that holds the program's writes: the mode is never read.
#include "platform/console_input.hpp"

namespace qd {
namespace {

class NoConsoleMode : public ConsoleModeAccess {
public:
    bool get(uint32_t&) override { return false; }
    bool set(uint32_t) override { return false; }
};

}  // namespace

ConsoleInputMode& system_console_input() {
    static NoConsoleMode access;
    static ConsoleInputMode mode(access);
    return mode;
}

}  // namespace qd
