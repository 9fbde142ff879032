// The Windows waits' part in an end from outside (ending.hpp): the console's control handler
// records the request and wakes the waits, which then pass through the gate
// (end_gate::act_if_requested).
#pragma once

#include <cstdint>

namespace qd::win32 {

// For the console's control handler: records the console event as a request to end and wakes
// the waits; the request's number (1 for the first), 0 when the gate is not armed (nothing acts
// on a request then).
int request_end(unsigned long event);

// The control handler's thread after request_end gave it `number`; never returns. The first
// request's waits while the program's own thread acts on it (the process ends meanwhile); a
// later one waits until the first has waited kHeldUpMs, then ends the program at once.
[[noreturn]] void await_end(int number);

// A pause of `ms` that an end from outside cuts short.
void pause_ms(uint32_t ms);

// The longest slice of a wait that cannot be woken (a socket's select): a request waits no more.
inline constexpr uint32_t kWaitSliceMs = 100;

}  // namespace qd::win32
