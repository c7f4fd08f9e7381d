// Truevision TGA pictures, read here: OpenImageIO 2.4.7's reader takes a colour
// map that starts at a non-zero index as starting at 0, refuses grey with
// alpha, and divides the colours of some run-length files by their alpha,
// though the format stores them straight unless its extension area says
// otherwise.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

// A TGA's header, checked: what the pixels are and where they start.
struct PlainTga {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Of the picture made from it: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    std::int32_t channels = 0;
    std::uint8_t imageType = 0;  // 1 colour-mapped, 2 true colour, 3 grey; +8 run-length
    std::uint8_t pixelBits = 0;  // bits of a stored pixel (or colour-map index)
    std::uint8_t descriptor = 0; // alpha bits, and the rows' and columns' order
    std::uint16_t mapFirst = 0;  // the colour map's first index
    std::uint16_t mapLength = 0;
    std::uint8_t mapBits = 0;
    std::uint64_t mapOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t fileSize = 0;
    // The extension area says the colours are multiplied by alpha.
    bool premultiplied = false;
};

// Whether the file has a header a TGA can have; `footer` is set when it
// also ends in the TGA 2.0 signature, which alone makes it one for sure.
bool IsPlainTga(const std::filesystem::path& path, bool& footer);

// Reads and checks the header. False, with why in words that follow
// "Cannot read <file>: ", for what no TGA holds or this reader cannot take.
bool ReadPlainTgaLayout(const std::filesystem::path& path, PlainTga& tga, std::string& why);

// Decodes the whole picture into 8-bit samples, `channels` a pixel, top row
// first and left to right whatever order the file stores them in.
bool ReadPlainTgaPixels(const std::filesystem::path& path, const PlainTga& tga, std::vector<std::uint8_t>& samples,
                        std::string& why);

} // namespace sorvane::formats
