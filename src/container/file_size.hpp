// The size of an open file as the loader and the converter report it: 32 bits, 4294967295 when
// it cannot be measured (so that it counts as too large).
#pragma once

#include <cstdint>
#include <cstdio>

namespace qd {

inline constexpr uint32_t kUnmeasured = 0xFFFFFFFFu;

// A size as reported; kUnmeasured beyond 32 bits.
inline uint32_t measured(unsigned long long size) {
    return size > 0xFFFFFFFEull ? kUnmeasured : static_cast<uint32_t>(size);
}

// Position of the end of the file, kUnmeasured when it cannot be measured.
inline uint32_t file_size(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return kUnmeasured;
    const long end = std::ftell(f);
    if (end < 0) return kUnmeasured;
    return measured(static_cast<unsigned long long>(end));
}

}  // namespace qd
