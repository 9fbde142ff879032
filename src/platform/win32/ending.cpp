// An end from outside on Windows: the console's control handler runs on a thread of its own; it
// records the request and wakes the waits, and the program's own thread, after its wait, runs
// the hook and ends the program with the code a console program ended by Ctrl+C gets. No lock
// is shared with the handler. A request that comes when the first has waited a second (the
// program's thread held in a console write: a selection in the window, a paused console, a pipe
// nobody reads) ends the program from its handler's thread (end_gate::end_at_once_when_held_up):
// the end at once's hook, the line, the same code.
#include <windows.h>

#include <string>

#include "platform/charset.hpp"

#include "platform/end_gate.hpp"
#include "platform/ending.hpp"
#include "platform/win32/sockets.hpp"
#include "platform/win32/waits.hpp"

namespace qd {
namespace {

// Set when an end is requested; the pauses wait on it.
HANDLE g_wake = nullptr;

// How long the end at once waits for the console to take its line.
constexpr DWORD kLineMs = 300;

DWORD WINAPI write_line(void*) {
    size_t len = 0;
    const char* line = end_gate::at_once_line(len);
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(len), &n, nullptr);
    return 0;
}

}  // namespace

namespace end_gate {

void install_handlers() {
    // The control handler is the console's (system.cpp); here only what wakes the pauses.
    g_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

size_t console_bytes(const char* utf8, char* out, size_t cap) {
    std::string text;
    for (const char* p = utf8; *p != '\0'; ++p) {
        if (*p == '\n') text += '\r';
        text += *p;
    }
    return text.size() > cap ? 0 : utf8_to_cp1251(text, out);
}

uint64_t now_ms() { return GetTickCount64(); }

// The line goes out on a thread of its own: a console that holds the program's writes holds it
// too, and the end does not wait for it longer than kLineMs.
void write_at_once_line() {
    HANDLE line = CreateThread(nullptr, 0, write_line, nullptr, 0, nullptr);
    if (line != nullptr) WaitForSingleObject(line, kLineMs);
}

void end_as(int) {
    win32::close_open_sockets();
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace end_gate

namespace win32 {

int request_end(unsigned long event) {
    if (!end_gate::armed()) return 0;
    // Ctrl+C is event 0
    const int number = end_gate::record(static_cast<int>(event) + 1, end_gate::now_ms());
    if (g_wake != nullptr) SetEvent(g_wake);
    return number;
}

void await_end(int number) {
    if (number <= 1) Sleep(INFINITE);  // the program's thread acts on it
    end_gate::end_at_once_when_held_up();
}

void pause_ms(uint32_t ms) {
    if (g_wake != nullptr) {
        WaitForSingleObject(g_wake, ms);
    } else {
        Sleep(ms);
    }
    end_gate::act_if_requested();
}

}  // namespace win32
}  // namespace qd
