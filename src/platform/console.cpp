// The console writer: printf-style messages, held messages written as one.
#include "platform/console.hpp"

#include <cstdarg>
#include <cstdio>

namespace qd {

// Holds nest: after two hold() calls, the first release() writes nothing and the second writes
// what is pending. A release without a hold still flushes.
void Console::release() {
    if (held_ > 0) --held_;
    if (held_ == 0) flush_held();
}

void Console::flush_held() {
    if (pending_.empty()) return;
    write(pending_);
    pending_.clear();
}

void Console::put(std::string_view utf8) {
    // An empty text leaves line_open_ as it was.
    if (!utf8.empty()) line_open_ = utf8.back() != '\n';
    if (held_ > 0) {
        pending_.append(utf8);
    } else {
        write(utf8);
    }
}

void say(Console& con, const char* fmt, ...) {
    char small[512];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so a second formatting pass needs this copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    // needed does not count the terminator. A 600-byte message fails here (600 ≥ 512), so it is
    // formatted again into 601 bytes and cut back to 600.
    if (static_cast<size_t>(needed) < sizeof small) {
        va_end(again);
        con.put(std::string_view(small, static_cast<size_t>(needed)));
        return;
    }
    std::string large(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), fmt, again);
    va_end(again);
    large.resize(static_cast<size_t>(needed));
    con.put(large);
}

void say_line(Console& con, std::string_view text) {
    say(con, "%.*s\n", static_cast<int>(text.size()), text.data());
}

void say_separator(Console& con) {
    say_line(con, "--------------------------------------------------------");
}

}  // namespace qd
