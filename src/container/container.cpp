// Loading a container into the image buffer, the verdict on it, and making one in memory.
#include "container/container.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "container/file_size.hpp"
#include "platform/files.hpp"
#include "protocol/constants.hpp"

namespace qd {
namespace {

// Lets read_container's File close the stream on each return, including the size refusals and a
// short read.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// 0x39 0xE3 repeated over the whole image: the first pair, then doubled.
void fill_pattern(uint8_t* buf) {
    // Seeds the first pair; each pass then copies the filled prefix onto the bytes right after it,
    // so the filled length doubles: 2, 4, 8 and so on.
    buf[0] = 0x39;
    buf[1] = 0xE3;
    for (uint32_t done = 2; done < IMAGE_SIZE; done *= 2) {
        // Source and destination never overlap, so memcpy is enough; min clips the last copy so it
        // ends exactly at IMAGE_SIZE.
        std::memcpy(buf + done, buf, std::min(done, IMAGE_SIZE - done));
    }
}

// The container's opening and size lines; a container is exactly IMAGE_SIZE bytes: longer or
// shorter (a cut copy) after the refusal line, else loaded.
LoadResult check_container_size(Console& con, const char* name_file, uint32_t size) {
    say(con, "Открываем .upk файл (%s) ", name_file);
    say(con, "размер файла: %u byte\n", size);
    // A size that file_size could not measure arrives as kUnmeasured and is refused here as
    // longer.
    if (size > IMAGE_SIZE) {
        say_line(con, "Размер файла больше 122880 byte, файл не загружен");
        return LoadResult::longer;
    }
    if (size < IMAGE_SIZE) {
        say_line(con, "Размер файла меньше 122880 byte, файл не загружен");
        return LoadResult::shorter;
    }
    return LoadResult::loaded;
}

// The file name without its folders: what follows the last '/' or '\'.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool is_upk_extension(const char* ext) {
    constexpr char kExt[] = ".upk";
    // sizeof kExt counts the terminating NUL, so the name must end right after ".upk": ".upkx"
    // fails on the NUL. The loop returns at the first mismatch, so it reads nothing past ext's
    // end.
    for (size_t i = 0; i < sizeof kExt; ++i) {
        const char c = ext[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kExt[i]) return false;
    }
    return true;
}

void say_loaded(Console& con, size_t got) {
    say(con, "Прочитано в память: %u byte\n", static_cast<unsigned>(got));
}

}  // namespace

LoadResult read_container(Console& con, const char* name_file, uint8_t* flash_bin_img) {
    File f(open_file(name_file, "rb"));
    if (!f) {
        say(con, "Cannot open .upk file (%s)\n", name_file);
        return LoadResult::cannot_open;
    }
    const LoadResult sized = check_container_size(con, name_file, file_size(f.get()));
    if (sized != LoadResult::loaded) return sized;
    // file_size left the position at the end; without the rewind fread would read nothing.
    std::rewind(f.get());
    const size_t got = std::fread(flash_bin_img, 1, IMAGE_SIZE, f.get());
    say_loaded(con, got);
    // The size was exactly IMAGE_SIZE just before, so a short read means the file changed while it
    // was read.
    return got == IMAGE_SIZE ? LoadResult::loaded : LoadResult::not_whole;
}

LoadResult load_container(Console& con, const char* name_file, const uint8_t* bytes, size_t size,
                          uint8_t* flash_bin_img) {
    // measured turns a size beyond 32 bits into kUnmeasured, so it is refused as longer rather
    // than cut to its low bits. The copy below runs only for a size of exactly IMAGE_SIZE.
    const LoadResult sized = check_container_size(con, name_file, measured(size));
    if (sized != LoadResult::loaded) return sized;
    std::memcpy(flash_bin_img, bytes, size);
    say_loaded(con, size);
    return LoadResult::loaded;
}

NameCheck check_container_name(const char* name_file, uint32_t crc) {
    const char* name = base_name(name_file);
    size_t digits = 0;
    uint32_t number = 0;
    // Each hex digit shifts four bits in: "1A2B.upk" gives 0x1A2B after four digits. A ninth digit
    // returns not_a_crc before the number could lose its top bits.
    for (; is_hex_digit(name[digits]); ++digits) {
        if (digits == 8) return NameCheck::not_a_crc;
        const char c = name[digits];
        // OR-ing 0x20 folds 'A'..'F' to lower case, so 'B' and 'b' both give 11.
        const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        number = number << 4 | static_cast<uint32_t>(value);
    }
    if (digits == 0 || !is_upk_extension(name + digits)) return NameCheck::not_a_crc;
    return number == crc ? NameCheck::matches : NameCheck::differs;
}

ImageVerdict image_verdict(const char* name_file, LoadResult loaded, uint32_t crc) {
    // The empty name is checked first, so a blank setting is not_named whatever loading reported.
    if (name_file[0] == '\0') return ImageVerdict::not_named;
    switch (loaded) {
        case LoadResult::loaded: break;
        case LoadResult::cannot_open: return ImageVerdict::not_found;
        case LoadResult::longer: return ImageVerdict::longer;
        case LoadResult::shorter: return ImageVerdict::shorter;
        case LoadResult::not_whole: return ImageVerdict::not_whole;
    }
    // Only an image read whole reaches the name check; crc is looked at nowhere else.
    switch (check_container_name(name_file, crc)) {
        case NameCheck::matches: return ImageVerdict::verified;
        case NameCheck::differs: return ImageVerdict::name_differs;
        case NameCheck::not_a_crc: break;
    }
    return ImageVerdict::unchecked;
}

bool image_usable(ImageVerdict v) {
    return v == ImageVerdict::verified || v == ImageVerdict::unchecked;
}

void say_name_verdict(Console& con, ImageVerdict v) {
    if (v == ImageVerdict::name_differs) {
        say_line(con, "CRC32 образа не совпадает с именем файла, файл не загружен");
    } else if (v == ImageVerdict::unchecked) {
        say_line(con, "Имя файла не является CRC32 образа, образ не проверен");
    }
}

bool make_container(const uint8_t* program, size_t size, uint8_t* container) {
    if (size > IMAGE_SIZE) return false;
    fill_pattern(container);
    // The program overwrites the start of the fill, so the pattern remains only after its last
    // byte; an empty program leaves the container all pattern.
    if (size > 0) std::memcpy(container, program, size);
    return true;
}

std::string container_name(uint32_t crc) {
    char name[16];
    // %X writes no leading zeros: 0x00AB12CD gives "AB12CD.upk", which check_container_name still
    // reads as a match. Eight digits, ".upk" and the NUL take 13 of the 16 bytes.
    std::snprintf(name, sizeof name, "%X.upk", crc);
    return name;
}

}  // namespace qd
