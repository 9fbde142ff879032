// An end from outside on POSIX: SIGINT, SIGTERM and SIGHUP reach their handler as they come,
// which records the first; the waits hold them off only up to their ppoll (waits.hpp), so that
// one that comes just before a wait still cuts it short. The program then ends by that signal.
// One that comes when the first has waited a second (the program is held in a write to its
// output: a terminal stopped with Ctrl+S, a pipe nobody reads) ends it at once from the handler,
// by the first signal. A signal handler may call only what is async-signal-safe: the journal's
// lines need snprintf and the console's stdio, so only the one line is written there, with
// write(2) and only when the output takes it at once; the journal keeps the lines written so far.
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/end_gate.hpp"
#include "platform/ending.hpp"
#include "platform/posix/waits.hpp"

namespace qd {
namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t g_ends;       // the end signals the program handles (not those it was started ignoring)
sigset_t g_wait_mask;  // the mask the waits run with: the end signals let in

uint64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The line, when the output takes it without waiting: a full pipe or a stopped terminal would
// hold the handler as it holds the program.
[[noreturn]] void end_at_once() {
    size_t len = 0;
    const char* line = end_gate::at_once_line(len);
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
        static_cast<void>(::write(STDOUT_FILENO, line, len));
    }
    end_gate::end_as(end_gate::first_request());
}

extern "C" void note_end_signal(int sig) {
    const uint64_t now = now_ms();
    if (end_gate::record(sig, now) > 1 && end_gate::held_up(now)) end_at_once();
}

}  // namespace

namespace end_gate {

void install_handlers() {
    sigemptyset(&g_ends);
    struct sigaction act {};
    act.sa_handler = note_end_signal;
    act.sa_flags = SA_RESTART;  // a console or file write that a signal comes in is resumed
    sigfillset(&act.sa_mask);
    for (const int sig : kEndSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &act, nullptr);
        sigaddset(&g_ends, sig);
    }
    // Let in also when the program was started with them blocked.
    ::pthread_sigmask(SIG_UNBLOCK, &g_ends, &g_wait_mask);
    for (const int sig : kEndSignals) sigdelset(&g_wait_mask, sig);
}

void end_as(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + sig);
}

}  // namespace end_gate

namespace posix {

HeldEnds::HeldEnds() {
    if (!end_gate::armed()) return;
    ::pthread_sigmask(SIG_BLOCK, &g_ends, &before_);
    held_ = true;
}

// Let in again: one that came while held, and that the wait did not take, reaches its handler
// here, before the wait passes through the gate.
HeldEnds::~HeldEnds() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool HeldEnds::wait() const { return !end_gate::requested(); }

const sigset_t* HeldEnds::mask() const { return held_ ? &g_wait_mask : nullptr; }

}  // namespace posix
}  // namespace qd
