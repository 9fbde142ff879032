// Ending the program from outside (Ctrl+C, SIGTERM, SIGHUP, closing the console window) at a
// point where what it keeps is whole: after one of its waits; and at once when the program's
// thread is held where it cannot act (a console that holds every write).
#pragma once

#include <cstdint>

namespace qd {

using EndHook = void (*)(void* context);

// From now on an end from outside is only recorded where it comes (a signal handler, the
// console's control handler); the thread that called this acts on it after its next wait, the
// platform's pause (Clock::sleep_ms) or datagram wait (Net::wait_readable), also a wait that
// returned with datagrams ready: `hook` runs first (it may write files and the console), then
// the program ends as that end would have ended it. No wait lasts long enough to hold an end
// off for more than a fraction of a second. A signal the program was started with ignored stays
// ignored. Called once, by the thread that waits and owns what the hook writes.
//
// A request that comes when the first has waited kHeldUpMs without being acted on (the thread
// is held in a write: a selection in the console window, a pipe nobody reads), or that came
// before and is still there then, ends the program at once, as the first would have ended it:
// `at_once` runs first, on a thread of its own (the console's control thread on Windows, one
// that the signal handler wakes on POSIX); it must not write to the console, and it writes the
// journal only inside take_whole_writes. Then kEndAtOnceLine goes to the console when the
// console takes it within a moment.
void end_at_waits(EndHook hook, void* context, EndHook at_once = nullptr);

// How long the first request may wait for the program's thread before another ends it at once.
inline constexpr uint64_t kHeldUpMs = 1000;

// What the console says when a request ends the program at once.
inline constexpr const char* kEndAtOnceLine =
    "Повторный запрос завершения: программа завершается сразу";

// Around a write that an end at once must neither cut in two nor make twice: each journal line,
// with the flag that says a dialogue has its line. Made by the thread that owns what is written;
// they nest. Once an end at once has taken the writes, one made on another thread than its own
// never ends: the program is ending.
class WholeWrite {
public:
    WholeWrite();
    ~WholeWrite();
    WholeWrite(const WholeWrite&) = delete;
    WholeWrite& operator=(const WholeWrite&) = delete;

private:
    bool counted_ = false;
};

// For an end at once, on its own thread: takes the writes for good once the owning thread is
// outside them, waiting at most kTakeWritesMs; false when it stays inside (its write may be held
// by the console): then nothing more is to be written from here.
bool take_whole_writes();
inline constexpr uint32_t kTakeWritesMs = 300;

}  // namespace qd
