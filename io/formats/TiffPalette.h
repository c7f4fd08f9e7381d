// Palette TIFFs with an alpha sample beside each index, read here through
// libtiff: OpenImageIO 2.4.7 takes every sample for an index (the alpha becomes
// the next pixel's colour) and drops the alpha.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

struct PaletteTiff {
    std::int32_t width = 0, height = 0;
    bool associated = false; // the extra sample is alpha the colours are multiplied by
};

// Whether the file's first picture is a palette TIFF of two samples a pixel
// (an index and alpha); fills `tiff` when it is.
bool IsPaletteTiffWithAlpha(const std::filesystem::path& path, PaletteTiff& tiff);

// The whole picture as 8-bit RGBA, top row first: each index's colour-map
// entry (16 bits, rounded to 8) and the alpha as stored. False, with why in
// words that follow "Cannot read <file>: ".
bool ReadPaletteTiffWithAlpha(const std::filesystem::path& path, const PaletteTiff& tiff,
                              std::vector<std::uint8_t>& rgba, std::string& why);

} // namespace sorvane::formats
