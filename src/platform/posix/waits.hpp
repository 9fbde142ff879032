// The POSIX waits' part in an end from outside (ending.hpp). The end signals reach their handler
// as they come, so the first one sent is the one recorded; a wait holds them off only from just
// before it looks for a request up to its ppoll, which lets them in: one that comes in between
// cuts the wait short instead of being left to the wait after it. The wait then passes through
// the gate (end_gate::act_if_requested).
#pragma once

#include <csignal>

namespace qd::posix {

// A wait's hold on the end signals, for as long as it lives; before end_at_waits it holds nothing.
class HeldEnds {
public:
    HeldEnds();
    ~HeldEnds();
    HeldEnds(const HeldEnds&) = delete;
    HeldEnds& operator=(const HeldEnds&) = delete;

    // Whether the wait is to be made: no end has been requested.
    bool wait() const;
    // The signal mask the wait's ppoll runs with (the end signals let in), or nullptr.
    const sigset_t* mask() const;

private:
    bool held_ = false;
    sigset_t before_;
};

}  // namespace qd::posix
