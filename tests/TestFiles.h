/*
 * Builds test input in memory, puts it on disk and compares results. PatternPixels feeds BmpBytes,
 * whose bytes go through WriteBytes into a path that a TempDir gives. PNG data is put together
 * chunk by chunk with AppendPngChunk, which takes its checksum from Crc32. SamePlane reports where
 * two planes first differ. The TempDir must outlive each use of its files, because its destructor
 * deletes them.
 */
#pragma once

#include "KeepFixture.h"
#include "core/FloatPlane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sorvane::testing {

struct Rgb {
    std::uint8_t r, g, b;
};

// A BMP built byte by byte, independent of the writer under test.
// `pixels` is row-major, top row first; heightField < 0 stores rows top-down.
inline std::vector<unsigned char> BmpBytes(std::int32_t width, std::int32_t heightField, const std::vector<Rgb>& pixels,
                                           std::uint16_t bitsPerPixel = 24, std::uint32_t compression = 0)
{
    const std::int32_t rows = heightField < 0 ? -heightField : heightField;
    // Rows are padded to a multiple of 4 bytes. Width 3 gives 9 bytes and 3 of padding; width 4
    // gives 12, where the outer % 4 turns 4 into 0.
    const std::int32_t pad = (4 - (3 * width) % 4) % 4;
    const std::uint32_t image = std::uint32_t(rows * (3 * width + pad));
    std::vector<unsigned char> out(54, 0);
    // Writes little-endian at a fixed offset, so the 54 header bytes must exist before the first
    // call.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = std::uint8_t(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, 54 + image);
    put32(10, 54);
    put32(14, 40);
    put32(18, std::uint32_t(width));
    put32(22, std::uint32_t(heightField));
    out[26] = 1;
    out[28] = std::uint8_t(bitsPerPixel);
    out[29] = std::uint8_t(bitsPerPixel >> 8);
    put32(30, compression);
    put32(34, image);
    for (std::int32_t i = 0; i < rows; ++i) {
        // The file's row i comes from picture row y: with heightField 2, y runs 1, 0; with -2 it
        // runs 0, 1.
        const std::int32_t y = heightField < 0 ? i : rows - 1 - i;
        for (std::int32_t x = 0; x < width; ++x) {
            // at() throws when `pixels` holds fewer than width * rows entries.
            const Rgb& p = pixels.at(std::size_t(y) * std::size_t(width) + std::size_t(x));
            out.push_back(p.b);
            out.push_back(p.g);
            out.push_back(p.r);
        }
        out.insert(out.end(), std::size_t(pad), 0);
    }
    return out;
}

// Returns void because ASSERT_TRUE needs it; a failed write ends this function only, and the
// calling test runs on.
inline void WriteBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
{
    KeepFixture(path, bytes.data(), bytes.size());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Pixels with distinct values in every channel, so swapped channels or rows show.
inline std::vector<Rgb> PatternPixels(std::int32_t width, std::int32_t height)
{
    std::vector<Rgb> p;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            p.push_back({std::uint8_t((37 * x + 91 * y + 5) % 256), std::uint8_t((53 * x * y + 17 * x + 200) % 256),
                         std::uint8_t((x * x * 29 + 7 * y + 130) % 256)});
    return p;
}

// Bitwise plane comparison; NaN equals NaN of the same bits.
inline ::testing::AssertionResult SamePlane(const FloatPlane& a, const FloatPlane& b)
{
    if (a.width != b.width || a.height != b.height)
        return ::testing::AssertionFailure()
               << "size " << a.width << "x" << a.height << " vs " << b.width << "x" << b.height;
    // Compares bits, so 0.0 and -0.0 count as different. The index is turned back into a position:
    // at width 4, sample 6 is (2, 1).
    for (std::size_t i = 0; i < a.count(); ++i)
        if (std::memcmp(&a.data[i], &b.data[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "first difference at (" << i % std::size_t(a.width) << ", " << i / std::size_t(a.width)
                   << "): " << a.data[i] << " vs " << b.data[i];
    return ::testing::AssertionSuccess();
}

// The CRC-32 of PNG chunks and zip files.
inline std::uint32_t Crc32(const unsigned char* p, std::size_t n)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The inner step avoids a branch: 0 - (crc & 1) is all ones when the low bit is set and
        // zero otherwise, so the polynomial is applied only for a set bit.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends a PNG chunk of `type` and `data` to `png`, its CRC xor `crcFlip`.
inline void AppendPngChunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data,
                           std::uint32_t crcFlip = 0)
{
    // PNG numbers are big-endian, top byte first. The length counts the data alone, while the CRC
    // below covers type and data, hence `start` after the length.
    for (int s = 24; s >= 0; s -= 8)
        png.push_back(std::uint8_t(data.size() >> s));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const std::uint32_t crc = Crc32(png.data() + start, png.size() - start) ^ crcFlip;
    for (int s = 24; s >= 0; s -= 8)
        png.push_back(std::uint8_t(crc >> s));
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    // In `base`, or the system's temporary folder.
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path())
    {
        // mkdtemp replaces the six X in place and creates the folder, so it needs a writable
        // string, which then holds the real name.
        std::string tmpl = (base / "sorvane-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        // With an error code remove_all reports a failure instead of throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace sorvane::testing
