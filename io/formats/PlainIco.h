// ICO files whose first icon is a 256-pixel bitmap (its size stored as 0 in
// the directory), read here: OpenImageIO 2.4.7 takes the 0 for the size and turns
// the file down as holding no picture; and bitmaps without alpha of a width
// not a multiple of 8, whose mask it reads past its buffer.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

struct PlainIco {
    std::int32_t width = 0, height = 0;
    std::uint32_t bits = 0;   // 1, 4, 8, 24 or 32 bits a pixel
    std::uint64_t offset = 0; // of the icon's bitmap header
    std::uint64_t size = 0;   // of the icon's data
};

// Whether the file is an ICO whose first icon is a bitmap (not PNG) with a
// side of 256 (0 in its directory entry), or one of fewer than 32 bits a
// pixel whose width is not a multiple of 8, which the packaged reader reads
// past its buffer (heap corruption: 20 x 16 pixels of 24 bits).
bool IsWideIco(const std::filesystem::path& path);

// Reads the directory and the bitmap's header. False, with why in words
// that follow "Cannot read <file>: ".
bool ReadPlainIcoLayout(const std::filesystem::path& path, PlainIco& ico, std::string& why);

// The icon as 8-bit RGBA, top row first: 32-bit icons with their own alpha
// (the mask's where that alpha is all 0), the others opaque where the mask
// is clear and transparent where it is set.
bool ReadPlainIcoPixels(const std::filesystem::path& path, const PlainIco& ico, std::vector<std::uint8_t>& rgba,
                        std::string& why);

} // namespace sorvane::formats
