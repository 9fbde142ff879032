// Turning soft.bin in the working directory into a container named after its CRC-32, and
// soft.bin into soft.obin, once at start-up; never replacing a file. Every step is checked: a
// conversion that fails says why in a line of its own and leaves soft.bin under its name, no
// file.temp and no container of its own making that is not whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"

namespace qd {

enum class ConvertResult : int8_t {
    // The container is written; file.temp and soft.bin are renamed, each unless its new name
    // was taken (then file.temp, or soft.bin, stays as it is).
    converted = 1,
    no_soft_bin = -1,   // no soft.bin to read: nothing said
    no_temp_file = -2,  // file.temp cannot be created
    too_long = -3,      // soft.bin is longer than IMAGE_SIZE, or its size cannot be measured
    no_memory = -4,     // the working buffers cannot be obtained
    // A read, write, close or rename failed: "Ошибка преобразования soft.bin: ..." says which
    // and why. soft.bin keeps its name and file.temp is gone; a container is left only when
    // it was whole and named before soft.bin could not be renamed.
    failed = -5,
};

// The converter's way to the files of the working directory: the C library's functions of the
// same names (errno says why one failed) and rename_noreplace. A test overrides a step to make
// it fail.
class ConverterFiles {
public:
    virtual ~ConverterFiles() = default;
    virtual std::FILE* open(const char* name, const char* mode);
    virtual size_t read(void* buf, size_t size, std::FILE* f);
    virtual size_t write(const void* buf, size_t size, std::FILE* f);
    virtual int flush(std::FILE* f);
    virtual int close(std::FILE* f);
    virtual RenameResult rename(const char* from, const char* to, char* reason, size_t cap);
    virtual int remove(const char* name);
};

ConvertResult run_file_converter(Console& con, Clock& clock, ConverterFiles& files);
// The same through the system's files.
ConvertResult run_file_converter(Console& con, Clock& clock);

}  // namespace qd
