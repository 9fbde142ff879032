/*
 * Reads from /proc what the system knows of a running process: its resident memory and its
 * namespace's UDP counters. It also reads whether a program file holds the AddressSanitizer
 * runtime's name. Each reader returns nothing when what it looks for is absent.
 */
#include "support/proc_stats.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qd::test {
namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The "Udp:" names and values: two lines, the names first.
std::map<std::string, uint64_t> udp_table(std::istream& in) {
    std::map<std::string, uint64_t> table;
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        // A test for the prefix "Udp: ". The space also keeps out the "UdpLite:" lines that
        // follow.
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = words(line);
            continue;
        }
        const std::vector<std::string> values = words(line);
        // Index 0 is the "Udp:" label. Pairing stops at the shorter of the two lines.
        for (size_t i = 1; i < names.size() && i < values.size(); ++i) {
            table[names[i]] = std::stoull(values[i]);
        }
        // Only the first names and values pair is read.
        break;
    }
    return table;
}

}  // namespace

bool address_sanitized(const std::string& program) {
    // Each program file is read whole only once per process; later calls take the cached answer.
    static std::map<std::string, bool> known;
    if (const auto it = known.find(program); it != known.end()) return it->second;
    std::ifstream in(program, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return known[program] = bytes.find("AddressSanitizer") != std::string::npos;
}

std::optional<long> resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The rest of the line is like "   12345 kB". stol skips the leading blanks and stops at "
        // kB", giving 12345.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

std::optional<UdpCounters> udp_counters(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/snmp");
    const std::map<std::string, uint64_t> t = udp_table(in);
    // All three names are needed. An unreadable file gives an empty table and so nothing.
    if (t.count("InDatagrams") == 0 || t.count("InErrors") == 0 || t.count("RcvbufErrors") == 0) {
        return std::nullopt;
    }
    return UdpCounters{t.at("InDatagrams"), t.at("InErrors"), t.at("RcvbufErrors")};
}

}  // namespace qd::test
