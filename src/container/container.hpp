// Container files (<CRC32>.upk): loading one into the image buffer, and what start-up makes of
// it. The checks work on bytes in memory; read_container adds the file around them. Making a
// container from soft.bin: container/converter.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/console.hpp"

namespace qd {

// What loading a container gave. A container is exactly IMAGE_SIZE bytes; a file of another
// size is refused after its size line.
enum class LoadResult : int8_t {
    loaded = 1,        // the file was read whole
    cannot_open = -1,  // the buffer is left as it was
    longer = -2,       // longer than IMAGE_SIZE: refused, the buffer is left as it was
    shorter = -3,      // shorter than IMAGE_SIZE (a cut copy): refused, the buffer left as it was
    not_whole = -4,    // the read gave fewer bytes than the file's size (it changed while read)
};

// Loads the container `name_file` into flash_bin_img (IMAGE_SIZE bytes).
LoadResult read_container(Console& con, const char* name_file, uint8_t* flash_bin_img);

// Loads the `size` bytes of the container `name_file` held in memory into flash_bin_img
// (IMAGE_SIZE bytes), with read_container's messages and results for a file of that size.
LoadResult load_container(Console& con, const char* name_file, const uint8_t* bytes, size_t size,
                          uint8_t* flash_bin_img);

// A container's name is the CRC-32 of its bytes: how the file name (the part after the last
// '/' or '\') stands to the CRC-32 of the image read from it.
enum class NameCheck {
    matches,    // 1 to 8 hex digits and ".upk" (either case), the image's CRC-32
    differs,    // of that form, another number: the file is damaged or mislabelled
    not_a_crc,  // of another form: nothing to check the image against
};
NameCheck check_container_name(const char* name_file, uint32_t crc);

// What becomes of the configured container, as start-up loads it: the one verdict that start-up
// and the configuration check both go by.
enum class ImageVerdict : uint8_t {
    not_named,     // BinContainer is empty
    not_found,     // the file cannot be opened
    longer,        // refused: longer than a container
    shorter,       // refused: shorter than a container (a cut copy)
    not_whole,     // refused: not read whole
    name_differs,  // refused: its name is a CRC-32 its bytes do not give
    unchecked,     // loaded; its name is no CRC-32, so nothing to hold it against
    verified,      // loaded; its name is its CRC-32
};
// The verdict on the container `name_file` that loading gave `loaded`, its image's CRC-32
// being `crc` (looked at only when it was loaded).
ImageVerdict image_verdict(const char* name_file, LoadResult loaded, uint32_t crc);
// An image start-up loads and the server writes into boards.
bool image_usable(ImageVerdict v);
// What the console says of the name of a container read whole, after its CRC line: the line
// of a mismatch or of a name that is no CRC-32; nothing for any other verdict.
void say_name_verdict(Console& con, ImageVerdict v);

// Makes the container of a program of `size` bytes in `container` (IMAGE_SIZE bytes): the
// program, then the fill 0x39 0xE3 repeated to the end. False, the buffer left as it was, for
// a program longer than IMAGE_SIZE.
bool make_container(const uint8_t* program, size_t size, uint8_t* container);

// The file name of a container whose CRC-32 is `crc`: upper-case hex digits, then ".upk".
std::string container_name(uint32_t crc);

}  // namespace qd
