// The conversion of soft.bin, step by step, each step's outcome checked.
#include "container/converter.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "container/container.hpp"
#include "container/file_size.hpp"
#include "protocol/constants.hpp"
#include "protocol/crc.hpp"

namespace qd {
namespace {

constexpr const char* kSoftBin = "soft.bin";
constexpr const char* kTemp = "file.temp";
constexpr const char* kSoftObin = "soft.obin";

// A file opened through the converter's files and closed through them.
class SeamFile {
public:
    SeamFile(ConverterFiles& files, const char* name, const char* mode)
        : files_(files), f_(files.open(name, mode)) {}
    ~SeamFile() {
        if (f_ != nullptr) static_cast<void>(files_.close(f_));
    }
    SeamFile(const SeamFile&) = delete;
    SeamFile& operator=(const SeamFile&) = delete;

    bool is_open() const { return f_ != nullptr; }
    std::FILE* get() const { return f_; }
    // Closes it now: false when the close failed (errno says why).
    bool close() { return files_.close(std::exchange(f_, nullptr)) == 0; }

private:
    ConverterFiles& files_;
    std::FILE* f_;
};

// A zeroed working buffer of IMAGE_SIZE bytes, or none.
std::unique_ptr<uint8_t[]> image_buffer() {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[IMAGE_SIZE]());
}

// The three working buffers: the program as read, the container made of it, and the container
// as read back from file.temp.
struct ConverterBuffers {
    std::unique_ptr<uint8_t[]> program = image_buffer();
    std::unique_ptr<uint8_t[]> container = image_buffer();
    std::unique_ptr<uint8_t[]> check = image_buffer();

    bool obtained() const { return program && container && check; }
};

// Why a step failed: the system's reason when it gave one (err), else `otherwise`.
std::string why(const char* step, int err, const std::string& otherwise) {
    return std::string(step) + ": " + (err != 0 ? std::strerror(err) : otherwise);
}

std::string bytes_of(size_t got, size_t wanted) {
    return std::to_string(got) + " of " + std::to_string(wanted) + " bytes";
}

// The line of a conversion that failed, on a line of its own.
ConvertResult conversion_failed(Console& con, bool line_open, const std::string& reason) {
    if (line_open) say(con, "\n");
    say(con, "Ошибка преобразования soft.bin: %s\n", reason.c_str());
    return ConvertResult::failed;
}

// Reads soft.bin whole into program and gives its size; the result that ends the conversion,
// or nothing.
std::optional<ConvertResult> read_soft_bin(Console& con, ConverterFiles& files, uint8_t* program,
                                           uint32_t& size) {
    SeamFile in(files, kSoftBin, "rb");
    if (!in.is_open()) return ConvertResult::no_soft_bin;
    say(con, "Open file soft.bin ");
    size = file_size(in.get());
    say(con, ", size: %u; ", size);
    if (size > IMAGE_SIZE) return ConvertResult::too_long;
    errno = 0;
    const bool at_start = std::fseek(in.get(), 0, SEEK_SET) == 0;
    const size_t got = at_start ? files.read(program, size, in.get()) : 0;
    say(con, "read: %d;\n", static_cast<int>(got));
    if (got != size) {
        return conversion_failed(con, false, why("read soft.bin", errno, bytes_of(got, size)));
    }
    return std::nullopt;
}

// Writes the container to the open file.temp, reads it back, holds it against what was written,
// takes its CRC-32 and closes the file. Empty when all went well, else why not.
std::string fill_temp(Console& con, Clock& clock, ConverterFiles& files, SeamFile& temp,
                      const uint8_t* container, uint8_t* check, uint32_t& crc) {
    errno = 0;
    const size_t written = files.write(container, IMAGE_SIZE, temp.get());
    say(con, ": %d byte; ", static_cast<int>(written));
    if (written != IMAGE_SIZE) return why("write file.temp", errno, bytes_of(written, IMAGE_SIZE));
    // A full disk often shows only when the buffer goes out.
    errno = 0;
    if (files.flush(temp.get()) != 0) return why("write file.temp", errno, "not flushed");
    clock.sleep_ms(1);
    errno = 0;
    if (std::fseek(temp.get(), 0, SEEK_SET) != 0) {
        return why("read back file.temp", errno, "cannot return to its start");
    }
    errno = 0;
    const size_t tested = files.read(check, IMAGE_SIZE, temp.get());
    say(con, "test read: %d; ", static_cast<int>(tested));
    if (tested != IMAGE_SIZE) {
        return why("read back file.temp", errno, bytes_of(tested, IMAGE_SIZE));
    }
    if (std::memcmp(check, container, IMAGE_SIZE) != 0) {
        return "read back file.temp: differs from what was written";
    }
    crc = fullcalk_crc32(check, IMAGE_SIZE, CRC32_POLY);
    say(con, "CRC32 (0x4c11DB7): %X; ", crc);
    errno = 0;
    if (!temp.close()) return why("close file.temp", errno, "not closed");
    return {};
}

// Makes file.temp hold the container and gives its CRC-32; the result that ends the
// conversion, or nothing. A file.temp that went wrong is removed.
std::optional<ConvertResult> write_temp(Console& con, Clock& clock, ConverterFiles& files,
                                        const uint8_t* container, uint8_t* check, uint32_t& crc) {
    SeamFile temp(files, kTemp, "w+b");
    if (!temp.is_open()) {
        say_line(con, "No create output file.temp file");
        return ConvertResult::no_temp_file;
    }
    say(con, "Create .upk file ");
    const std::string trouble = fill_temp(con, clock, files, temp, container, check, crc);
    if (trouble.empty()) return std::nullopt;
    if (temp.is_open()) static_cast<void>(temp.close());  // Windows removes no open file
    // Should the removal fail too, the next conversion empties file.temp when it creates it.
    static_cast<void>(files.remove(kTemp));
    return conversion_failed(con, true, trouble);
}

// Renames file.temp after the container's CRC-32 and soft.bin to soft.obin; a new name that is
// taken leaves that file as it is. The result that ends the conversion, or nothing.
std::optional<ConvertResult> rename_files(Console& con, ConverterFiles& files, uint32_t crc) {
    const std::string name = container_name(crc);
    char reason[256] = {};
    const RenameResult made = files.rename(kTemp, name.c_str(), reason, sizeof reason);
    if (made == RenameResult::failed) {
        static_cast<void>(files.remove(kTemp));
        return conversion_failed(con, true, "rename file.temp to " + name + ": " + reason);
    }
    if (files.rename(kSoftBin, kSoftObin, reason, sizeof reason) == RenameResult::failed) {
        // The container is whole and named after its bytes, so it stays; soft.bin is
        // converted again at the next start, which then finds the container there.
        const char* container = made == RenameResult::renamed ? " is made" : " was there already";
        return conversion_failed(con, true, std::string("rename soft.bin to soft.obin: ") + reason +
                                                "; the container " + name + container);
    }
    return std::nullopt;
}

}  // namespace

std::FILE* ConverterFiles::open(const char* name, const char* mode) {
    return open_file(name, mode);
}

size_t ConverterFiles::read(void* buf, size_t size, std::FILE* f) {
    return std::fread(buf, 1, size, f);
}

size_t ConverterFiles::write(const void* buf, size_t size, std::FILE* f) {
    return std::fwrite(buf, 1, size, f);
}

int ConverterFiles::flush(std::FILE* f) { return std::fflush(f); }

int ConverterFiles::close(std::FILE* f) { return std::fclose(f); }

RenameResult ConverterFiles::rename(const char* from, const char* to, char* reason, size_t cap) {
    return rename_noreplace(from, to, reason, cap);
}

// The converter's names are ASCII: the C library takes them alike on every system.
int ConverterFiles::remove(const char* name) { return std::remove(name); }

ConvertResult run_file_converter(Console& con, Clock& clock, ConverterFiles& files) {
    ConverterBuffers buf;
    if (!buf.obtained()) {
        say_line(con, "Error malloc! ");
        return ConvertResult::no_memory;
    }
    uint32_t size = 0;
    if (const auto end = read_soft_bin(con, files, buf.program.get(), size)) return *end;
    make_container(buf.program.get(), size, buf.container.get());
    uint32_t crc = 0;
    if (const auto end = write_temp(con, clock, files, buf.container.get(), buf.check.get(), crc)) {
        return *end;
    }
    if (const auto end = rename_files(con, files, crc)) return *end;
    say_line(con, " End process.");
    say_separator(con);
    return ConvertResult::converted;
}

ConvertResult run_file_converter(Console& con, Clock& clock) {
    ConverterFiles files;
    return run_file_converter(con, clock, files);
}

}  // namespace qd
