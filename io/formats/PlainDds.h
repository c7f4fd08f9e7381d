// DDS textures stored without compression, read here: OpenImageIO 2.4.7's reader
// loops forever on a pixel format with an empty colour mask (a red-only
// texture), takes no DX10 header, reads 16-bit luminance as 8 bits and gives
// luminance with alpha no alpha channel.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace sorvane::formats {

// The top-level picture of an uncompressed DDS: `channels` samples per pixel
// (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), each cut from a little-endian
// pixel of `bytesPerPixel` by its mask.
struct PlainDds {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    // Some mask holds more than 8 bits: every sample is widened to 16 bits,
    // else to 8.
    bool sixteenBit = false;
    std::uint32_t bytesPerPixel = 0;
    std::uint64_t dataOffset = 0;
    std::uint32_t masks[4] = {};
};

// Whether the file is a DDS this reader takes: no FourCC (the legacy
// uncompressed layouts) or the DX10 header, which OpenImageIO cannot open.
// The other FourCCs (the block-compressed textures) are OpenImageIO's.
bool IsPlainDds(const std::filesystem::path& path);

// Reads the header and decides what the samples are. False, with why in
// words that follow "Cannot read <file>: ", for a layout that is no picture
// the filter can take (alpha only, two colour channels) or that cannot be
// read as declared (masks that overlap the pixel's size, a file that ends
// inside the top-level picture).
bool ReadPlainDdsLayout(const std::filesystem::path& path, PlainDds& dds, std::string& why);

// Rows y0 .. y0 + rows - 1 into `samples`: interleaved, uint8 or (with
// sixteenBit) uint16, each mask's value scaled to the full range.
bool ReadPlainDdsRows(std::ifstream& file, const PlainDds& dds, std::int32_t y0, std::int32_t rows, void* samples);

} // namespace sorvane::formats
