// Photoshop files, read here and only here: OpenImageIO 2.4.7's reader indexes
// past its channel list when the layer count declares a transparent merged
// picture that has no alpha channel (a crash, on opening), divides the
// colours of a transparent merged picture by alpha into negative and
// wrapped-around samples and then leaves them marked as multiplied, and
// parses every layer record before the merged picture can be read (where
// some layered files crash it).
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2.)
// (Two of these are crashes, which no test provokes in the test process.)
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorvane::formats {

// The merged picture of a PSD or PSB, or its first layer where it has no
// merged picture: `channels` samples per pixel out (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA; CMYK and indexed come out as RGB, bitmap as grey),
// of `bits` (8, 16, or 32 for float).
struct PlainPsd {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    std::int32_t bits = 8;
    std::int32_t fileBits = 8;     // as stored: 1 for bitmap
    std::int32_t mode = 3;         // 0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK
    std::int32_t fileChannels = 0; // the file's channels read: the mode's, then alpha
    // The layer count is negative: alpha is the merged picture's
    // transparency, its colours blended over white.
    bool matted = false;
    // Further frames: layers after the merged picture, or after the layer read.
    bool moreFrames = false;
    // The picture read lies at this rectangle of the canvas: the whole canvas
    // for the merged picture, the layer's for a layer (transparent around it,
    // opaque inside when it has no transparency channel).
    bool fromLayer = false;
    std::int32_t left = 0, top = 0, areaW = 0, areaH = 0;
    // Each file channel's compression: PackBits (1) or raw (0).
    std::vector<std::uint8_t> rle;
    // Where each channel's rows start and how many bytes each holds: channel
    // c's row y of the rectangle at [c * areaH + y].
    std::vector<std::uint64_t> rowAt;
    std::vector<std::uint32_t> rowBytes;
    // An indexed file's colours: 256 reds, then greens, then blues; and the
    // one that is transparent, if any (-1).
    std::array<std::uint8_t, 768> palette{};
    std::int32_t transparentIndex = -1;
};

// The colour modes of the file header.
inline constexpr std::int32_t kBitmap = 0, kGrey = 1, kIndexed = 2, kRgb = 3, kCmyk = 4;

// Bytes in a stored row of `width` samples of `bits` (bitmap rows are padded
// to a whole byte).
inline std::uint64_t RowLength(std::uint64_t width, std::int32_t bits)
{
    return bits == 1 ? (width + 7) / 8 : width * std::uint64_t(bits / 8);
}

// Whether the file is a Photoshop file (PSD or PSB): every one is this
// reader's, which refuses what it cannot read.
bool IsPlainPsd(const std::filesystem::path& path);

// Reads the sections before the picture and where its rows lie. False, with
// why in words that follow "Cannot read <file>: ", when the file cannot be
// read as declared (a section that runs past the end, a colour mode not
// read, a picture compressed with ZIP, no merged picture and no layer).
bool ReadPlainPsdLayout(const std::filesystem::path& path, PlainPsd& psd, std::string& why);

// Rows y0 .. y0 + rows - 1 into `samples`: interleaved, uint8, uint16 or
// float by `bits`. False, with why, for a row that does not decode.
bool ReadPlainPsdRows(std::ifstream& file, const PlainPsd& psd, std::int32_t y0, std::int32_t rows, void* samples,
                      std::string& why);

} // namespace sorvane::formats
