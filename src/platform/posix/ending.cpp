// An end from outside on POSIX: SIGINT, SIGTERM and SIGHUP reach their handler as they come,
// which records the first; the waits hold them off only up to their ppoll (waits.hpp), so that
// one that comes just before a wait still cuts it short. The program then ends by that signal.
// A later one wakes the end at once's thread (a semaphore's post is all a handler may do of
// that), which ends the program by the first signal once the first has waited a second without
// being acted on (the program is held in a write to its output: a terminal stopped with Ctrl+S,
// a pipe nobody reads), after the journal's lines of the dialogues in progress: the handler
// itself could not write them, as they need snprintf and stdio.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "platform/end_gate.hpp"
#include "platform/ending.hpp"
#include "platform/posix/waits.hpp"

namespace qd {
namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t g_ends;       // the end signals the program handles (not those it was started ignoring)
sigset_t g_wait_mask;  // the mask the waits run with: the end signals let in

// Posted by the handler for each request after the first.
sem_t g_later_request;

void* end_at_once_thread(void*) {
    while (::sem_wait(&g_later_request) != 0) {
        if (errno != EINTR) return nullptr;
    }
    end_gate::end_at_once_when_held_up();
}

extern "C" void note_end_signal(int sig) {
    const int saved = errno;
    if (end_gate::record(sig, end_gate::now_ms()) > 1) ::sem_post(&g_later_request);
    errno = saved;
}

// The end at once's thread, with every signal blocked: the end signals reach the program's own.
void start_end_at_once_thread() {
    if (::sem_init(&g_later_request, 0, 0) != 0) return;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, end_at_once_thread, nullptr) == 0) {
        ::pthread_detach(thread);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

namespace end_gate {

void install_handlers() {
    start_end_at_once_thread();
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

uint64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// When the output takes the line without waiting: a full pipe or a stopped terminal would hold
// the end as it holds the program.
void write_at_once_line() {
    size_t len = 0;
    const char* line = at_once_line(len);
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
        static_cast<void>(::write(STDOUT_FILENO, line, len));
    }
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
