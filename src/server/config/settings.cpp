// Reading the configuration keys from the INI file.
#include "server/config/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "platform/ini.hpp"

namespace qd {
namespace {

// One key into its field, as its row says.
void read_key(const IniKey& k, const char* path, Settings& cfg) {
    // The member pointer's type picks the branch: char arrays are texts, and every other field is
    // numeric.
    std::visit(
        [&]<typename T>(T Settings::*field) {
            T& to = cfg.*field;
            if constexpr (std::is_array_v<T>) {
                // A text key missing from the file gives an empty string, cut to the field's size.
                ini_read_string(k.section, k.key, "", to, sizeof to, path);
            } else if (k.rule == IniRule::Password) {
                char text[32];
                ini_read_string(k.section, k.key, "", text, sizeof text, path);
                // The password is read as text and turned into a number by password_from_text, not
                // read as an integer.
                to = static_cast<T>(password_from_text(text));
            } else {
                // A missing key gives the row's number, so k.number is the key's default.
                const uint32_t value = ini_read_int(k.section, k.key, k.number, path);
                switch (k.rule) {
                    case IniRule::IsOne: to = static_cast<T>(value == 1); break;
                    case IniRule::NotZero: to = static_cast<T>(value != 0); break;
                    case IniRule::DebugVerbose:
                        // The DebugVerbose and DebugTrace rows read the same key and leave the
                        // flags alone on other values. DebugPrint=1 gives flags 1/0, DebugPrint=2
                        // gives 1/1, and 0 keeps what cfg already held.
                        if (value == 1) {
                            cfg.on_dbg_pr = 1;
                            cfg.on_dbg_pf = 0;
                        }
                        break;
                    case IniRule::DebugTrace:
                        if (value == 2) {
                            cfg.on_dbg_pr = 1;
                            cfg.on_dbg_pf = 1;
                        }
                        break;
                    case IniRule::Integer: to = static_cast<T>(value); break;
                    case IniRule::Text:
                    case IniRule::Password: break;  // read as texts above
                }
            }
        },
        k.field);
}

// One "%d" conversion: blanks, a sign, decimal digits (wrapping); false without digits.
bool scan_int(const char*& p, uint32_t& value) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // The sign is applied with unsigned wrap: "-5" gives 0xFFFFFFFB.
    const bool minus = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    uint32_t total = 0;
    // Overlong digit strings wrap modulo 2^32 instead of failing.
    for (; *p >= '0' && *p <= '9'; ++p) total = total * 10u + static_cast<uint32_t>(*p - '0');
    value = minus ? 0u - total : total;
    return true;
}

}  // namespace

void read_settings(const char* path, Settings& cfg) {
    for (const IniKey& k : INI_KEYS) read_key(k, path, cfg);
}

uint32_t password_from_text(const char* text) {
    // strtol reads base 16 and gives 0 for an empty or non-hex text, and "1A" gives 26.
    long value = std::strtol(text, nullptr, 16);
    // The Windows C library converts into a 32-bit long: clamp where long is wider.
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    // Negative values keep their two's-complement bits: "-1" gives 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

bool parse_serial(const char* text, uint8_t mac[6]) {
    uint32_t numbers[6];
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        // A '.' is required between numbers and not before the first. Blanks may precede each
        // number, and text after the sixth is not checked.
        if (i > 0 && *p++ != '.') return false;
        if (!scan_int(p, numbers[i])) return false;
    }
    // Each number keeps only its low byte, so 300 becomes 44. On a false return mac is not
    // written.
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(numbers[i]);
    return true;
}

}  // namespace qd
