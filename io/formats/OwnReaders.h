// The module's own readers, each of one shape: it recognises its files by
// their content, opens one to a layout before a byte of the picture is
// decoded, then reads rows. They stand where the packaged reader
// (OpenImageIO 2.4.7, with the libraries of Debian 12) misreads or refuses
// a file; every other file goes to that reader (PackagedReader.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sorvane::formats {

// What a reader found in the file's header: the picture's size and samples.
struct ReaderLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    std::int32_t channels = 0;
    // Bits a sample of the rows read: 8, 16 (unsigned), 16 for half or 32
    // for float (with `floating`).
    std::int32_t bits = 8;
    bool floating = false;
    // The colours are stored as they are, not multiplied by the alpha.
    bool straightAlpha = true;
    // The file holds further frames (pages, layers) after the one read.
    bool moreFrames = false;
};

class OwnReader {
public:
    virtual ~OwnReader() = default;
    // Reads the header. False, with why in words that follow "Cannot read
    // <file>: ", for what no such file holds or this reader cannot take.
    virtual bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) = 0;
    // Rows y0 .. y0 + rows - 1, top row first, interleaved, of the layout's
    // samples. Rows are asked for in order. False when they do not decode,
    // with why when the reader can say (else the caller's own words).
    virtual bool Rows(std::int32_t y0, std::int32_t rows, void* samples, std::string& why) = 0;
};

// The reader of its own that takes the file OpenImageIO would read as
// `format` (its name for the format: "targa", "psd", ...), chosen by the
// file's content; null where the packaged reader reads it.
std::unique_ptr<OwnReader> OwnReaderFor(const std::string& format, const std::filesystem::path& path);

} // namespace sorvane::formats
