// Plain (text) PBM bitmaps, read here because OpenImageIO's reader refuses a
// raster whose digits run together ("0101"), which the format allows.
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
