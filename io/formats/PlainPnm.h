// Binary PGM and PPM of more than 8 bits, read here: OpenImageIO 2.4.7's reader
// loads some of their samples one level low.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace sorvane::formats {

struct PlainPnm {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0; // 1 (P5) or 3 (P6)
    std::uint32_t maxval = 0;  // 256 to 65535
    std::uint64_t dataOffset = 0;
};

// Whether the file is a binary PGM or PPM whose maximum value needs two
// bytes a sample.
bool IsWidePnm(const std::filesystem::path& path);

// Reads the header. False, with why in words that follow "Cannot read
// <file>: ", for a damaged one.
bool ReadPlainPnmLayout(const std::filesystem::path& path, PlainPnm& pnm, std::string& why);

// Rows y0 .. y0 + rows - 1 as 16-bit samples, each v of 0..maxval scaled to
// round(v * 65535 / maxval) (as it is for maxval 65535).
bool ReadPlainPnmRows(std::ifstream& file, const PlainPnm& pnm, std::int32_t y0, std::int32_t rows,
                      std::uint16_t* samples, std::string& why);

} // namespace sorvane::formats
