// Text between UTF-8 and the Windows code pages and wide strings.
#include "platform/win32/text.hpp"

#include <cstdio>
#include <cstring>

#include <windows.h>

namespace qd::win32 {
namespace {

// Sizes the result with a first MultiByteToWideChar call that has no output buffer, then converts
// into a string of exactly that length. The length is passed explicitly, so the input needs no
// terminator and the result holds none. Empty input returns an empty string. So does a failed
// sizing call (n <= 0), which means callers cannot tell a failed conversion from empty text.
std::wstring to_wide(UINT code_page, std::string_view text) {
    if (text.empty()) return {};
    const int len = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(code_page, 0, text.data(), len, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), len, wide.data(), n);
    return wide;
}

// Mirrors to_wide: one WideCharToMultiByte call to size the result, one to fill it. The null
// default-character arguments leave characters that the target code page lacks to the system's
// default replacement.
std::string from_wide(UINT code_page, const std::wstring& wide) {
    if (wide.empty()) return {};
    const int len = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(code_page, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), len, text.data(), n, nullptr, nullptr);
    return text;
}

// True for a UTF-8 continuation byte (10xxxxxx). For example, 'é' is C3 A9, and A9 & C0 gives 80,
// so A9 continues a character and C3 starts one.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// No call converts directly between two byte code pages, so both directions go through UTF-16.
std::string ansi_to_utf8(std::string_view ansi) {
    return from_wide(CP_UTF8, to_wide(CP_ACP, ansi));
}

std::string utf8_to_ansi(std::string_view utf8) {
    return from_wide(CP_ACP, to_wide(CP_UTF8, utf8));
}

std::wstring utf8_to_wide(std::string_view utf8) { return to_wide(CP_UTF8, utf8); }

std::string wide_to_utf8(const std::wstring& wide) { return from_wide(CP_UTF8, wide); }

// Example: utf8 "aé" (61 C3 A9) with size 3 gives n = 2. utf8[2] = A9 is a continuation byte, so n
// backs off to 1 and only "a" is copied. When all of utf8 fits, nothing is checked.
size_t copy_utf8(std::string_view utf8, char* out, size_t size) {
    if (size == 0) return 0;
    size_t n = utf8.size() < size - 1 ? utf8.size() : size - 1;
    if (n < utf8.size()) {
        while (n > 0 && continues_character(utf8[n])) --n;
    }
    // At most size - 1 bytes are copied, so with the terminator at most size bytes of out are
    // written.
    std::memcpy(out, utf8.data(), n);
    out[n] = '\0';
    return n;
}

// FormatMessageA returns the number of characters written, without the terminator, or 0 when it
// has no message. The trim turns "Access is denied.\r\n" into "Access is denied". The snprintf
// calls cut the result to cap.
void system_reason(unsigned long err, char* reason, size_t cap) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   text, sizeof text, nullptr);
    size_t len = n;
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == '.')) {
        --len;
    }
    text[len] = '\0';
    if (len == 0) {
        std::snprintf(reason, cap, "error %lu", err);
    } else {
        std::snprintf(reason, cap, "%s", text);
    }
}

}  // namespace qd::win32
