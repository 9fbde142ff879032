// The console's input mode for the server's run: QuickEdit and insert mode switched off with the
// rest of the mode kept, and the mode found set back once, through the platform's access to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/console_input.hpp"

namespace qd {
namespace {

// A console's input mode as a test keeps it; every mode set is noted.
class FakeConsoleMode : public ConsoleModeAccess {
public:
    bool console = true;      // the input is a console
    bool refuses = false;     // the console refuses every mode
    uint32_t mode = 0;
    std::vector<uint32_t> set_modes;

    bool get(uint32_t& m) override {
        m = mode;
        return console;
    }
    bool set(uint32_t m) override {
        set_modes.push_back(m);
        if (refuses) return false;
        mode = m;
        return true;
    }
};

// Windows' processed, line and echo input, and mouse input (which the run keeps).
constexpr uint32_t kLineInput = 0x0001 | 0x0002 | 0x0004;
constexpr uint32_t kMouseInput = 0x0010;

TEST(ConsoleInputMode, QuickEditAndInsertModeAreOffForTheRunAndTheModeFoundComesBack) {
    struct Case {
        const char* name;
        uint32_t found;
        uint32_t held;
    };
    const Case cases[] = {
        {"a new console", kLineInput | kInsertMode | kQuickEditMode | kExtendedFlags,
         kLineInput | kExtendedFlags},
        // Without the extended flags the console would not read the two bits cleared.
        {"extended flags off", kLineInput | kMouseInput, kLineInput | kMouseInput | kExtendedFlags},
        {"already off", kExtendedFlags, kExtendedFlags},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConsoleMode console;
        console.mode = c.found;
        ConsoleInputMode input(console);
        input.hold();
        EXPECT_EQ(console.mode, c.held);
        input.hold();  // once only: the mode found is the one before the first
        input.restore();
        input.restore();  // once only: by the end at once and the program's thread alike
        EXPECT_EQ(console.set_modes, (std::vector<uint32_t>{c.held, c.found}));
        EXPECT_EQ(console.mode, c.found);
    }
}

// A redirected input has no console mode; one the console refuses is not set back either.
TEST(ConsoleInputMode, NothingIsSetBackWhenNothingWasSet) {
    FakeConsoleMode redirected;
    redirected.console = false;
    ConsoleInputMode from_a_pipe(redirected);
    from_a_pipe.hold();
    from_a_pipe.restore();
    EXPECT_TRUE(redirected.set_modes.empty());

    FakeConsoleMode refusing;
    refusing.refuses = true;
    refusing.mode = kQuickEditMode | kExtendedFlags;
    ConsoleInputMode refused(refusing);
    refused.hold();
    refused.restore();
    EXPECT_EQ(refusing.set_modes, (std::vector<uint32_t>{kExtendedFlags}));

    FakeConsoleMode never_held;
    ConsoleInputMode idle(never_held);
    idle.restore();  // an end before the run: the console as it was
    EXPECT_TRUE(never_held.set_modes.empty());
}

}  // namespace
}  // namespace qd
