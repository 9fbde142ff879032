// The gate through which an end from outside reaches the program (ending.hpp), shared by both
// platforms: the handler records the request, the waiting thread acts on it after each wait; a
// request that finds the first one waiting too long ends the program at once.
// What differs by system is below: how the request comes in, and how the program then ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::end_gate {

// Whether end_at_waits has armed the gate.
bool armed();

// The handler's part: records the request `how` (the system's own value: a signal number on
// POSIX, the console event on Windows) that came at `now_ms` (monotonic); the first one counts.
// Returns the request's number, 1 for the first. Safe in a signal handler.
int record(int how, uint64_t now_ms);

// Whether a request is recorded.
bool requested();

// The first request recorded, 0 for none.
int first_request();

// Whether a request after the first, coming at `now_ms`, ends the program at once: the first
// has waited kHeldUpMs. Safe in a signal handler.
bool held_up(uint64_t now_ms);

// The waiting thread's part, after each wait: when an end was requested, runs the hook and ends
// the program; else returns.
void act_if_requested();

// The end at once, on a thread of its own once a request after the first has come: waits until
// the first has waited kHeldUpMs (the program's thread may act on it meanwhile and end the
// program itself), then runs the end at once's hook, writes the line and ends the program as
// the first request ends it.
[[noreturn]] void end_at_once_when_held_up();

// kEndAtOnceLine as the console's bytes, with a line end before it (the program's own line may
// be half written) and after it: rendered when the gate is armed.
const char* at_once_line(size_t& len);

// --- each system's part (posix/ending.cpp, win32/ending.cpp) ---

// Installs the handlers that record the requests.
void install_handlers();
// The clock the requests' times are taken on, in milliseconds.
uint64_t now_ms();
// Writes at_once_line() to the console when it takes it within a moment; never waits longer.
void write_at_once_line();
// The console's bytes of a UTF-8 text, with the system's line end for '\n', into out (cap
// bytes); their count.
size_t console_bytes(const char* utf8, char* out, size_t cap);
// Ends the program as the request `how` ends it; never returns.
[[noreturn]] void end_as(int how);

}  // namespace qd::end_gate
