// Plain (text) PBM bitmaps, read here because OpenImageIO 2.4.7's reader refuses a
// raster whose digits run together ("0101"), which the format allows.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

// Whether the file starts with the plain bitmap's magic "P1".
bool IsPlainBitmap(const std::filesystem::path& path);

// Reads the whole bitmap as one grey byte per pixel, top row first: 0 for a
// black pixel ('1'), 255 for a white one ('0'). On failure returns false and
// says why, in words that follow "Cannot read <file>: ".
bool ReadPlainBitmap(const std::filesystem::path& path, std::int32_t& width, std::int32_t& height,
                     std::vector<unsigned char>& grey, std::string& why);

} // namespace sorvane::formats
