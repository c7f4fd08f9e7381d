// WebP pixels, decoded here through libwebp: OpenImageIO 2.4.7's reader multiplies
// the colours by alpha, which dividing out again cannot undo (colour under
// low alpha loses levels, colour under alpha 0 becomes black).
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

// Decodes the first frame (an animation's composed on its canvas) as 8-bit
// samples, `channels` a pixel (3 RGB or 4 RGBA, colours as stored, never
// multiplied by alpha), top row first; its size must be width x height.
bool ReadWebpPixels(const std::filesystem::path& path, std::int32_t width, std::int32_t height, std::int32_t channels,
                    std::vector<std::uint8_t>& samples, std::string& why);

// The file's ICC profile (its ICCP chunk), which OpenImageIO 2.4.7's reader
// leaves out; empty when it has none or it cannot be read.
std::string ReadWebpIccProfile(const std::filesystem::path& path);

} // namespace sorvane::formats
