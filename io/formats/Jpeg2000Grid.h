// The sampling of a JPEG 2000 picture's first component on its reference
// grid, read from the codestream's SIZ marker: OpenImageIO 2.4.7 gives a picture
// whose first component is sampled on fewer rows or columns than its grid
// the grid's size, with samples that are not the file's, where other
// decoders give the component's own size.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

// False, with why in words that follow "Cannot read <file>: ", when the
// first component is not sampled at every point of the grid. True also when
// the marker cannot be found (the decoder then says what is wrong).
bool Jpeg2000GridIsFull(const std::filesystem::path& path, std::string& why);

// A JPEG 2000 of grey and alpha (two components), which OpenImageIO refuses:
// its size and sample bits from the SIZ marker, decoded here by OpenJPEG.
struct GreyAlphaJpeg2000 {
    std::int32_t width = 0, height = 0;
    bool sixteenBit = false; // components of 9 to 16 bits
};

// Whether the codestream's SIZ marker declares two unsigned components of
// at most 16 bits, both sampled at every point of the grid; fills `jp2`.
bool IsGreyAlphaJpeg2000(const std::filesystem::path& path, GreyAlphaJpeg2000& jp2);

// The whole picture, grey and alpha interleaved, 8- or 16-bit (other bit
// depths scaled to the full range), top row first. False, with why in words
// that follow "Cannot read <file>: " (also for premultiplied alpha).
bool ReadGreyAlphaJpeg2000(const std::filesystem::path& path, const GreyAlphaJpeg2000& jp2,
                           std::vector<std::uint8_t>& samples, std::string& why);

} // namespace sorvane::formats
