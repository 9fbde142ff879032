// One CSV line split into its fields, for tests that read journal lines.
#pragma once

#include <string>
#include <vector>

namespace qd::test {

// Splits one CSV line (RFC 4180: quoted fields, doubled quotes inside).
inline std::vector<std::string> parse_csv(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            out.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace qd::test
