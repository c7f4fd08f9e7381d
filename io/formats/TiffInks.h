// CMYK TIFFs of separate planes, and JPEG-compressed CMYK with alpha, read
// here through libtiff: OpenImageIO reads separate planes row by row, which
// compressed strips cannot be ("Compression algorithm does not support
// random access"), and hands JPEG-compressed inks to libtiff's RGBA reader,
// which has no place for alpha.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::formats {

class TiffInks {
public:
    TiffInks();
    ~TiffInks();
    TiffInks(const TiffInks&) = delete;
    TiffInks& operator=(const TiffInks&) = delete;

    // Opens the file's first picture: 4 or 5 channels of 8- or 16-bit
    // unsigned or 32-bit float samples, stripped or tiled, either layout.
    // False, with why in words that follow "Cannot read <file>: ".
    bool Open(const std::filesystem::path& path, std::string& why);

    // Rows y0 .. y0 + rows - 1, every channel, interleaved into `out` in the
    // file's sample type. False, with libtiff's reason, when a strip or tile
    // does not decode.
    bool ReadRows(std::int32_t y0, std::int32_t rows, void* out, std::string& why);

    std::int32_t Channels() const { return channels_; }
    std::int32_t SampleBytes() const { return sampleBytes_; }

private:
    struct File;
    std::unique_ptr<File> file_;
    std::int32_t width_ = 0, height_ = 0, channels_ = 0, sampleBytes_ = 0;
    bool separate_ = false, tiled_ = false;
    std::int32_t bandW_ = 0, bandH_ = 0; // a strip's rows (the full width) or a tile's size
    std::vector<unsigned char> block_;
};

} // namespace sorvane::formats
