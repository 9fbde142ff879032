// The gate of an end from outside, the same on both platforms: the handler records, the thread
// that owns the program's state acts after each of its waits; a request that finds the first
// one held up ends the program at once, and the writes it must not cut are taken from it first.
#include "platform/ending.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/end_gate.hpp"

namespace qd {
namespace {

// Written by a signal handler or the console's control thread: lock-free.
std::atomic<int> g_request{0};
std::atomic<int> g_requests{0};
std::atomic<uint64_t> g_first_ms{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

EndHook g_hook = nullptr;
EndHook g_at_once = nullptr;
void* g_context = nullptr;
std::atomic<bool> g_armed{false};

char g_line[256];
size_t g_line_len = 0;

// The whole writes: how deep the owning thread is inside them, or kTaken once an end at once
// has them for good.
constexpr int kTaken = -1;
std::atomic<int> g_writes{0};
thread_local bool t_took_writes = false;

[[noreturn]] void wait_for_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void end_at_waits(EndHook hook, void* context, EndHook at_once) {
    g_hook = hook;
    g_at_once = at_once;
    g_context = context;
    const std::string line = std::string("\n") + kEndAtOnceLine + "\n";
    g_line_len = end_gate::console_bytes(line.c_str(), g_line, sizeof g_line);
    end_gate::install_handlers();
    g_armed = true;
}

WholeWrite::WholeWrite() {
    if (t_took_writes) return;
    int depth = g_writes.load();
    for (;;) {
        if (depth == kTaken) wait_for_the_end();
        if (g_writes.compare_exchange_weak(depth, depth + 1)) break;
    }
    counted_ = true;
}

WholeWrite::~WholeWrite() {
    if (counted_) g_writes.fetch_sub(1);
}

bool take_whole_writes() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTakeWritesMs);
    for (;;) {
        int outside = 0;
        if (g_writes.compare_exchange_strong(outside, kTaken)) break;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t_took_writes = true;
    return true;
}

namespace end_gate {

bool armed() { return g_armed; }

int record(int how, uint64_t now_ms) {
    const int number = g_requests.fetch_add(1) + 1;
    int none = 0;
    if (g_request.compare_exchange_strong(none, how)) g_first_ms = now_ms != 0 ? now_ms : 1;
    return number;
}

bool requested() { return g_request.load() != 0; }

int first_request() { return g_request.load(); }

bool held_up(uint64_t now_ms) {
    const uint64_t first = g_first_ms.load();  // 0 until the first request's time is kept
    return first != 0 && now_ms - first >= kHeldUpMs;
}

void act_if_requested() {
    if (!g_armed) return;
    const int how = g_request.load();
    if (how == 0) return;
    if (g_hook != nullptr) g_hook(g_context);
    end_as(how);
}

void end_at_once_when_held_up() {
    while (!held_up(now_ms())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_at_once != nullptr) g_at_once(g_context);
    write_at_once_line();
    end_as(first_request());
}

const char* at_once_line(size_t& len) {
    len = g_line_len;
    return g_line;
}

}  // namespace end_gate
}  // namespace qd
