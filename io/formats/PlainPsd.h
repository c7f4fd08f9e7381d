// Photoshop files' merged picture, read here: OpenImageIO's reader indexes
// past its channel list when the layer count declares a transparent merged
// picture that has no alpha channel (a crash, on opening), divides the
// colours of a transparent merged picture by alpha into negative and
// wrapped-around samples and then leaves them marked as multiplied, and
// parses every layer record before the merged picture can be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorvane::formats {

// The merged picture of a PSD or PSB in grey, RGB or CMYK: `channels`
// samples per pixel out (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; CMYK
// comes out as RGB), of `bits` (8, 16, or 32 for float).
struct PlainPsd {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    std::int32_t bits = 8;
    std::int32_t mode = 3;           // 1 grey, 3 RGB, 4 CMYK
    std::int32_t fileChannels = 0;   // the file's channels read: the mode's, then alpha
    // The layer count is negative: alpha is the merged picture's
    // transparency, its colours blended over white.
    bool matted = false;
    std::int32_t layers = 0;
    bool rle = false;
    // Where each channel's rows start and, for PackBits, how many bytes each
    // holds: channel c's row y at [c * height + y].
    std::vector<std::uint64_t> rowAt;
    std::vector<std::uint32_t> rowBytes;
};

// Whether the file is a PSD or PSB this reader takes: grey, RGB or CMYK of 8,
// 16 or 32 bits. Bitmap, indexed and other colour modes stay OpenImageIO's.
bool IsPlainPsd(const std::filesystem::path& path);

// Reads the sections before the merged picture and where its rows lie.
// False, with why in words that follow "Cannot read <file>: ", when the file
// cannot be read as declared (a section that runs past the end, a merged
// picture that is missing or compressed with ZIP).
bool ReadPlainPsdLayout(const std::filesystem::path& path, PlainPsd& psd, std::string& why);

// Rows y0 .. y0 + rows - 1 into `samples`: interleaved, uint8, uint16 or
// float by `bits`. False, with why, for a row that does not decode.
bool ReadPlainPsdRows(std::ifstream& file, const PlainPsd& psd, std::int32_t y0, std::int32_t rows, void* samples,
                      std::string& why);

} // namespace sorvane::formats
