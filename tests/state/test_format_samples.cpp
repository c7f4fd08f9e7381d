// Samples as the formats define them, on files built here byte by byte (and
// three tiny WebP files in tests/data/webp), where the packaged readers got
// them wrong: straight alpha divided as if premultiplied, colour maps read
// from the wrong index, 16-bit PNM a level low, floats overflowing to
// infinity. Every expected sample was also read with ImageMagick and Pillow.
// Then what files of the formats read are told when they cannot be.
#include "PictureChecks.h"
#include "TestFiles.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "state/ImageState.h"
#include "CollectingShell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Pixel = std::array<float, 4>; // red, green, blue, alpha on the planes' scales

void Put(Bytes& b, std::uint64_t v, int n, bool bigEndian = false)
{
    for (int i = 0; i < n; ++i)
        b.push_back(std::uint8_t(v >> (8 * (bigEndian ? n - 1 - i : i))));
}

// A TGA: the 18-byte header, a colour map of `map` bytes, then `data` (raw
// or run-length packets as given). With `alphaType` set, a TGA 2.0
// extension area holding it and the footer follow.
Bytes TgaBytes(int type, int w, int h, int bits, int descriptor, const Bytes& data, int mapFirst = 0, int mapLength = 0,
               int mapBits = 0, const Bytes& map = {}, int alphaType = -1)
{
    Bytes b{0, std::uint8_t(mapLength != 0 ? 1 : 0), std::uint8_t(type)};
    Put(b, std::uint64_t(mapFirst), 2);
    Put(b, std::uint64_t(mapLength), 2);
    b.push_back(std::uint8_t(mapBits));
    Put(b, 0, 4); // origin
    Put(b, std::uint64_t(w), 2);
    Put(b, std::uint64_t(h), 2);
    b.push_back(std::uint8_t(bits));
    b.push_back(std::uint8_t(descriptor));
    b.insert(b.end(), map.begin(), map.end());
    b.insert(b.end(), data.begin(), data.end());
    if (alphaType >= 0) {
        const std::size_t extension = b.size();
        Bytes area(495, 0);
        area[0] = 0xEF;
        area[1] = 0x01; // its size, 495
        area[494] = std::uint8_t(alphaType);
        b.insert(b.end(), area.begin(), area.end());
        Put(b, extension, 4);
        Put(b, 0, 4);
        const char signature[] = "TRUEVISION-XFILE.";
        b.insert(b.end(), signature, signature + sizeof signature);
    }
    return b;
}

// BGRA bytes of RGBA pixels, as TGA stores them.
Bytes Bgra(const std::vector<std::array<std::uint8_t, 4>>& pixels)
{
    Bytes b;
    for (const auto& p : pixels)
        b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    return b;
}

// An uncompressed SGI of 8-bit samples: `planes` channels of w * h samples
// each, bottom row first.
Bytes SgiBytes(int w, int h, const std::vector<Bytes>& planes)
{
    Bytes b;
    Put(b, 474, 2, true);
    b.push_back(0); // verbatim
    b.push_back(1); // one byte a sample
    Put(b, 3, 2, true);
    Put(b, std::uint64_t(w), 2, true);
    Put(b, std::uint64_t(h), 2, true);
    Put(b, planes.size(), 2, true);
    Put(b, 0, 4, true);
    Put(b, 255, 4, true);
    b.resize(512, 0);
    for (const Bytes& p : planes)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A 4 x 4 block-compressed DDS texture of one block.
Bytes DxtBytes(const char* fourCc, const Bytes& block)
{
    Bytes b(128 + block.size(), 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    std::memcpy(b.data(), "DDS ", 4);
    put(4, 124);
    put(8, 0x81007); // caps, height, width, pixel format, linear size
    put(12, 4);
    put(16, 4);
    put(20, std::uint32_t(block.size()));
    put(76, 32);
    put(80, 0x4); // FourCC
    std::memcpy(&b[84], fourCc, 4);
    put(108, 0x1000);
    std::copy(block.begin(), block.end(), b.begin() + 128);
    return b;
}

// The colour half of a DXT block: colour 0 = 0x8410 (red 16 of 31, green
// 32 of 63, blue 16 of 31: 132, 130, 132) for every pixel.
const Bytes kGreyColourBlock{0x10, 0x84, 0x00, 0x00, 0, 0, 0, 0};

Bytes PnmBytes(const char* magic, int w, int h, int maxval, const std::vector<std::uint16_t>& samples)
{
    const std::string header =
        std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    Bytes b(header.begin(), header.end());
    for (std::uint16_t v : samples)
        Put(b, v, 2, true);
    return b;
}

// A little-endian TIFF of one strip, `data`, then its directory of `tags`
// (SHORTs and LONGs of one value in the entry; a tag whose value is
// `kBlob` points to `blob`, stored after the directory).
struct TiffTag {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};
constexpr std::uint32_t kBlob = 0xFFFFFFFF;
Bytes TiffBytes(const Bytes& data, const std::vector<TiffTag>& tags, const Bytes& blob = {})
{
    const std::uint32_t ifdAt = std::uint32_t(8 + data.size());
    const std::uint32_t blobAt = ifdAt + 2 + 12 * std::uint32_t(tags.size()) + 4;
    Bytes b{'I', 'I', 42, 0};
    Put(b, ifdAt, 4);
    b.insert(b.end(), data.begin(), data.end());
    Put(b, tags.size(), 2);
    for (const TiffTag& t : tags) {
        Put(b, t.tag, 2);
        Put(b, t.type, 2);
        Put(b, t.count, 4);
        Put(b, t.value == kBlob ? blobAt : t.value, 4);
    }
    Put(b, 0, 4);
    b.insert(b.end(), blob.begin(), blob.end());
    return b;
}

// A palette TIFF of two 8-bit samples a pixel, an index and unassociated
// alpha, its colour map `entries` (RGB, 8-bit, widened to 16 as v * 257).
Bytes PaletteAlphaTiffBytes(int w, int h, const Bytes& samples, const std::vector<std::array<std::uint8_t, 3>>& entries)
{
    Bytes map;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 256; ++i)
            Put(map, i < entries.size() ? entries[i][c] * 257u : 0u, 2);
    return TiffBytes(samples,
                     {{256, 3, 1, std::uint32_t(w)},
                      {257, 3, 1, std::uint32_t(h)},
                      {258, 3, 2, 8 | 8u << 16},
                      {259, 3, 1, 1},
                      {262, 3, 1, 3},
                      {273, 4, 1, 8},
                      {277, 3, 1, 2},
                      {278, 3, 1, std::uint32_t(h)},
                      {279, 4, 1, std::uint32_t(samples.size())},
                      {284, 3, 1, 1},
                      {320, 3, 768, kBlob},
                      {338, 3, 1, 2}},
                     map);
}

// An ICO of one bitmap icon 256 pixels wide (0 in its directory) and `h`
// high: `bits` a pixel, `palette` (BGRX) for 8 bits, then the colour rows and
// the 1-bit mask rows, bottom row first, as given.
Bytes IcoBytes(int h, int bits, const Bytes& palette, const Bytes& colours, const Bytes& mask)
{
    Bytes b{0, 0, 1, 0, 1, 0, 0, std::uint8_t(h), 0, 0, 1, 0, std::uint8_t(bits), 0};
    Bytes dib;
    Put(dib, 40, 4);
    Put(dib, 256, 4);
    Put(dib, std::uint64_t(2 * h), 4);
    Put(dib, 1, 2);
    Put(dib, std::uint64_t(bits), 2);
    dib.resize(40, 0);
    dib.insert(dib.end(), palette.begin(), palette.end());
    dib.insert(dib.end(), colours.begin(), colours.end());
    dib.insert(dib.end(), mask.begin(), mask.end());
    Put(b, dib.size(), 4);
    Put(b, 22, 4);
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

// A Radiance picture of one row of RGBE pixels.
Bytes HdrBytes(const std::vector<std::array<std::uint8_t, 4>>& pixels)
{
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X " + std::to_string(pixels.size()) + "\n";
    Bytes b(header.begin(), header.end());
    for (const auto& p : pixels)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct SampleCase {
    const char* name;
    const char* file; // written here, or found in tests/data when `bytes` is empty
    Bytes bytes;
    std::int32_t channels, width, height;
    SampleDepth depth;
    std::vector<Pixel> pixels; // top row first; alpha ignored without one
    const char* refusal;       // set: refused with these words
};

void ExpectSamples(const fs::path& dir, const SampleCase& c)
{
    SCOPED_TRACE(c.name);
    const fs::path path = c.bytes.empty() ? fs::path(SORVANE_TEST_DATA_DIR) / c.file : dir / c.file;
    if (!c.bytes.empty())
        WriteBytes(path, c.bytes);
    Result<Picture> loaded = LoadPicture(path);
    if (c.refusal != nullptr) {
        testing::ExpectRefused(loaded, path, c.refusal);
        return;
    }
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    const Picture& p = *loaded;
    EXPECT_EQ(p.format.channels, c.channels);
    EXPECT_EQ(p.format.depth, c.depth);
    ASSERT_EQ(p.red.width, c.width);
    ASSERT_EQ(p.red.height, c.height);
    ASSERT_EQ(c.pixels.size(), std::size_t(c.width) * std::size_t(c.height));
    const bool alpha = c.channels == 2 || c.channels == 4;
    ASSERT_EQ(!p.alpha.empty(), alpha);
    for (std::size_t i = 0; i < c.pixels.size(); ++i) {
        const Pixel& e = c.pixels[i];
        EXPECT_EQ(p.red.data[i], e[0]) << "pixel " << i;
        EXPECT_EQ(p.green.data[i], e[1]) << "pixel " << i;
        EXPECT_EQ(p.blue.data[i], e[2]) << "pixel " << i;
        if (alpha) {
            EXPECT_EQ(p.alpha.data[i], e[3]) << "pixel " << i;
        }
    }
}

float Word(std::uint16_t v)
{
    return float(double(v) / 257.0);
}

// Straight alpha read as stored, never divided: TGA (run-length and raw),
// SGI, DXT3 and DXT5 textures, WebP (lossless, lossy alpha and animated,
// colour under alpha 0 kept). A TGA whose extension area says its colours
// are premultiplied is the one divided (the other decoders show such a
// file's stored samples).
TEST(FormatSamples, StraightAlphaIsReadAsStored)
{
    TempDir dir;
    const Pixel p0{10, 192, 30, 83}, p1{200, 100, 50, 0}, p2{255, 255, 255, 1}, p3{7, 8, 9, 255}, p4{1, 2, 3, 4};
    // Bottom row first (the descriptor's bit 5 clear): a raw packet of one,
    // a run of two, then the top row as a raw packet of three.
    Bytes rle{0x00};
    const Bytes bottom1 = Bgra({{7, 8, 9, 255}}), run = Bgra({{1, 2, 3, 4}}),
                top = Bgra({{10, 192, 30, 83}, {200, 100, 50, 0}, {255, 255, 255, 1}});
    rle.insert(rle.end(), bottom1.begin(), bottom1.end());
    rle.push_back(0x81);
    rle.insert(rle.end(), run.begin(), run.end());
    rle.push_back(0x02);
    rle.insert(rle.end(), top.begin(), top.end());
    const Bytes raw =
        Bgra({{10, 192, 30, 83}, {200, 100, 50, 0}, {255, 255, 255, 1}, {7, 8, 9, 255}, {1, 2, 3, 4}, {1, 2, 3, 4}});
    const Bytes premultiplied = Bgra({{40, 80, 20, 160}, {0, 0, 0, 0}});
    // SGI planes, bottom row first.
    const Bytes sgi = SgiBytes(
        3, 2, {{7, 1, 1, 10, 200, 255}, {8, 2, 2, 192, 100, 255}, {9, 3, 3, 30, 50, 255}, {255, 4, 4, 83, 0, 1}});
    // DXT5: alpha 0 = 83, alpha 1 = 0; pixel 1 takes alpha 1, the rest alpha 0.
    Bytes dxt5{83, 0, 0x08, 0, 0, 0, 0, 0};
    dxt5.insert(dxt5.end(), kGreyColourBlock.begin(), kGreyColourBlock.end());
    // DXT3: four bits of alpha a pixel: 5 (85), 0, then 15 (255).
    Bytes dxt3{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    dxt3.insert(dxt3.end(), kGreyColourBlock.begin(), kGreyColourBlock.end());
    auto block = [](float a0, float a1, float rest) {
        std::vector<Pixel> px(16, Pixel{132, 130, 132, rest});
        px[0][3] = a0;
        px[1][3] = a1;
        return px;
    };
    const std::vector<Pixel> webp{p0, p1, p2, p3, {100, 50, 25, 128}, {1, 2, 3, 4}, {250, 5, 5, 200}, {60, 70, 80, 10}};
    const std::vector<SampleCase> cases{
        // (Many writers declare no alpha bits for their fourth byte.)
        {"run-length TGA, no alpha bits declared",
         "rle.tga",
         TgaBytes(10, 3, 2, 32, 0x00, rle),
         4,
         3,
         2,
         SampleDepth::UInt8,
         {p0, p1, p2, p3, p4, p4},
         nullptr},
        // 5 bits a colour and an alpha bit: v / 31 of full, rounded
        // (ImageMagick's values; Pillow rounds them down and drops alpha).
        {"16-bit TGA",
         "c16.tga",
         TgaBytes(2, 4, 1, 16, 0x21, {0x7E, 0x84, 0x00, 0x7E, 0xA7, 0x8C, 0x00, 0x80}),
         4,
         4,
         1,
         SampleDepth::UInt8,
         {{8, 25, 247, 255}, {255, 132, 0, 0}, {25, 41, 58, 255}, {0, 0, 0, 255}},
         nullptr},
        {"raw TGA, top row first",
         "raw.tga",
         TgaBytes(2, 3, 2, 32, 0x28, raw),
         4,
         3,
         2,
         SampleDepth::UInt8,
         {p0, p1, p2, p3, p4, p4},
         nullptr},
        {"TGA 2.0, alpha type 2 (kept)",
         "kept.tga",
         TgaBytes(2, 3, 2, 32, 0x28, raw, 0, 0, 0, {}, 2),
         4,
         3,
         2,
         SampleDepth::UInt8,
         {p0, p1, p2, p3, p4, p4},
         nullptr},
        {"TGA 2.0, alpha type 4 (premultiplied)",
         "premultiplied.tga",
         TgaBytes(2, 2, 1, 32, 0x28, premultiplied, 0, 0, 0, {}, 4),
         4,
         2,
         1,
         SampleDepth::UInt8,
         {Pixel{63.75f, 127.5f, 31.875f, 160}, Pixel{0, 0, 0, 0}},
         nullptr},
        {"SGI", "t.sgi", sgi, 4, 3, 2, SampleDepth::UInt8, {p0, p1, p2, p3, p4, p4}, nullptr},
        {"DXT5", "dxt5.dds", DxtBytes("DXT5", dxt5), 4, 4, 4, SampleDepth::UInt8, block(83, 0, 83), nullptr},
        {"DXT3", "dxt3.dds", DxtBytes("DXT3", dxt3), 4, 4, 4, SampleDepth::UInt8, block(85, 0, 255), nullptr},
        {"lossless WebP", "webp/straight-alpha.webp", {}, 4, 4, 2, SampleDepth::UInt8, webp, nullptr},
        // Grey and alpha (two components, which the packaged reader refuses).
        {"JPEG 2000 of grey and alpha",
         "jp2/grey-alpha.jp2",
         {},
         2,
         4,
         2,
         SampleDepth::UInt8,
         {{0, 0, 0, 255},
          {10, 10, 10, 128},
          {200, 200, 200, 0},
          {255, 255, 255, 1},
          {77, 77, 77, 77},
          {128, 128, 128, 200},
          {1, 1, 1, 2},
          {254, 254, 254, 253}},
         nullptr},
        {"animated WebP", "webp/animated-alpha.webp", {}, 4, 4, 2, SampleDepth::UInt8, webp, nullptr},
        {"WebP with lossy colour",
         "webp/lossy-alpha.webp",
         {},
         4,
         4,
         2,
         SampleDepth::UInt8,
         {{101, 138, 68, 83},
          {129, 133, 81, 0},
          {255, 237, 220, 1},
          {75, 0, 0, 255},
          {48, 84, 15, 128},
          {4, 8, 0, 4},
          {123, 65, 48, 200},
          {130, 39, 40, 10}},
         nullptr},
    };
    for (const SampleCase& c : cases)
        ExpectSamples(dir.path(), c);
}

// Colour maps and grey with alpha: a TGA colour map counts from its first
// index; a palette TIFF's alpha sample is alpha, not the next index; icons
// 256 pixels wide load (their colour map and mask too);
// grey-and-alpha TGAs load as such (Pillow's reading: ImageMagick and netpbm
// take 16-bit grey TGAs for 15-bit colour); damaged ones are refused saying
// where.
TEST(FormatSamples, ColourMapsAndGreyWithAlpha)
{
    TempDir dir;
    // Entries 5, 6 and 7, blue-green-red.
    const Bytes map{30, 20, 10, 60, 50, 40, 90, 80, 70};
    const Bytes indices{5, 6, 7, 7, 6, 5};
    const Pixel c5{10, 20, 30, 0}, c6{40, 50, 60, 0}, c7{70, 80, 90, 0};
    const Bytes greyAlpha{10, 83, 200, 0, 50, 255, 128, 7, 0, 1, 255, 128};
    // The same, run-length: three raw pixels, then the last row as a raw
    // packet of one and a run of two.
    Bytes greyAlphaRle{0x02, 10, 83, 200, 0, 50, 255, 0x00, 128, 7, 0x81, 0, 1};
    const std::vector<Pixel> ga{{10, 10, 10, 83},   {200, 200, 200, 0}, {50, 50, 50, 255},
                                {128, 128, 128, 7}, {0, 0, 0, 1},       {255, 255, 255, 128}};
    std::vector<Pixel> gaRle = ga;
    gaRle[5] = {0, 0, 0, 1};
    const Bytes paletteAlpha{0, 255, 1, 128, 2, 0, 2, 77, 1, 1, 0, 200};
    // 256 x 2 icons (the size OpenImageIO takes for 0): 32-bit with its own
    // alpha, and 8-bit with a mask that makes the first 8 pixels of the top
    // row transparent.
    Bytes icon32, icon8, mask8(2 * 32, 0);
    std::vector<Pixel> px32, px8;
    for (int sy = 0; sy < 2; ++sy)
        for (int x = 0; x < 256; ++x) {
            icon32.insert(icon32.end(), {std::uint8_t(x), std::uint8_t(sy * 100), 7, std::uint8_t(255 - x)});
            icon8.push_back(std::uint8_t(x % 3));
        }
    mask8[32] = 0xFF; // the stored second row: the top row
    Bytes palette{30, 20, 10, 0, 60, 50, 40, 0, 90, 80, 70, 0};
    palette.resize(1024, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 256; ++x) {
            px32.push_back({7, float((1 - y) * 100), float(x), float(255 - x)});
            const float shade = float(x % 3);
            px8.push_back({10 + 30 * shade, 20 + 30 * shade, 30 + 30 * shade, y == 0 && x < 8 ? 0.0f : 255.0f});
        }
    const std::vector<SampleCase> cases{
        {"palette TIFF with alpha",
         "pa.tif",
         PaletteAlphaTiffBytes(3, 2, paletteAlpha, {{10, 20, 30}, {200, 100, 50}, {255, 0, 128}}),
         4,
         3,
         2,
         SampleDepth::UInt8,
         {{10, 20, 30, 255},
          {200, 100, 50, 128},
          {255, 0, 128, 0},
          {255, 0, 128, 77},
          {200, 100, 50, 1},
          {10, 20, 30, 200}},
         nullptr},
        {"32-bit icon 256 wide", "wide32.ico", IcoBytes(2, 32, {}, icon32, Bytes(64, 0)), 4, 256, 2, SampleDepth::UInt8,
         px32, nullptr},
        {"8-bit icon 256 wide, with its mask", "wide8.ico", IcoBytes(2, 8, palette, icon8, mask8), 4, 256, 2,
         SampleDepth::UInt8, px8, nullptr},
        {"colour map from index 5",
         "map.tga",
         TgaBytes(1, 3, 2, 8, 0x20, indices, 5, 3, 24, map),
         3,
         3,
         2,
         SampleDepth::UInt8,
         {c5, c6, c7, c7, c6, c5},
         nullptr},
        {"run-length colour map from index 5",
         "maprle.tga",
         TgaBytes(9, 3, 2, 8, 0x20, {0x02, 5, 6, 7, 0x80, 7, 0x81, 5}, 5, 3, 24, map),
         3,
         3,
         2,
         SampleDepth::UInt8,
         {c5, c6, c7, c7, c5, c5},
         nullptr},
        {"grey and alpha", "ga.tga", TgaBytes(3, 3, 2, 16, 0x28, greyAlpha), 2, 3, 2, SampleDepth::UInt8, ga, nullptr},
        {"grey and alpha, run-length", "garle.tga", TgaBytes(11, 3, 2, 16, 0x28, greyAlphaRle), 2, 3, 2,
         SampleDepth::UInt8, gaRle, nullptr},
        {"index outside the colour map",
         "outside.tga",
         TgaBytes(1, 3, 2, 8, 0x20, {5, 6, 7, 8, 6, 5}, 5, 3, 24, map),
         0,
         0,
         0,
         SampleDepth::UInt8,
         {},
         "colour index 8, outside its colour map (5 to 7)"},
        {"cut short",
         "short.tga",
         TgaBytes(3, 3, 2, 16, 0x28, {10, 83, 200}),
         0,
         0,
         0,
         SampleDepth::UInt8,
         {},
         "ends inside its pixels"},
        {"run-length packets end early",
         "shortrle.tga",
         TgaBytes(11, 3, 2, 16, 0x28, {0x02, 10, 83, 200, 0}),
         0,
         0,
         0,
         SampleDepth::UInt8,
         {},
         "end early"},
    };
    for (const SampleCase& c : cases)
        ExpectSamples(dir.path(), c);
}

// 16-bit PGM and PPM load exactly by the depth rule (v / 257), other
// maximum values scaled to 16 bits first; a float sample that the 0..255
// scale would make infinite is refused, saying which.
TEST(FormatSamples, WidePnmAndHugeFloatsByTheDepthRule)
{
    TempDir dir;
    const std::vector<std::uint16_t> grey{0, 1, 257, 32767, 32768, 65533, 65534, 65535};
    std::vector<Pixel> greyPixels;
    for (std::uint16_t v : grey)
        greyPixels.push_back({Word(v), Word(v), Word(v), 0});
    const std::vector<std::uint16_t> rgb{65535, 1, 40001, 3, 65533, 12345};
    const std::vector<SampleCase> cases{
        {"16-bit PGM", "g.pgm", PnmBytes("P5", 8, 1, 65535, grey), 1, 8, 1, SampleDepth::UInt16, greyPixels, nullptr},
        {"16-bit PPM",
         "c.ppm",
         PnmBytes("P6", 2, 1, 65535, rgb),
         3,
         2,
         1,
         SampleDepth::UInt16,
         {{Word(65535), Word(1), Word(40001), 0}, {Word(3), Word(65533), Word(12345), 0}},
         nullptr},
        // 4095 is 65535, 1 is round(65535 / 4095) = 16.
        {"12-bit PGM",
         "g12.pgm",
         PnmBytes("P5", 3, 1, 4095, {0, 1, 4095}),
         1,
         3,
         1,
         SampleDepth::UInt16,
         {{0, 0, 0, 0}, {Word(16), Word(16), Word(16), 0}, {255, 255, 255, 0}},
         nullptr},
        {"PGM sample above its maximum",
         "over.pgm",
         PnmBytes("P5", 2, 1, 4095, {0, 4096}),
         0,
         0,
         0,
         SampleDepth::UInt16,
         {},
         "a sample of 4096 lies above its maximum value 4095"},
        {"PGM cut short",
         "cut.pgm",
         PnmBytes("P5", 2, 2, 65535, {1, 2, 3}),
         0,
         0,
         0,
         SampleDepth::UInt16,
         {},
         "ends inside its samples"},
        // 0.75 x 2^121 = 2.0e36 in the red of the second pixel: beyond
        // FLT_MAX / 255 = 1.33e36.
        {"HDR sample of 2e36",
         "big.hdr",
         HdrBytes({{128, 128, 128, 129}, {192, 0, 0, 249}}),
         0,
         0,
         0,
         SampleDepth::Float,
         {},
         "stored pixel (1, 0) holds the sample 1.99"},
    };
    for (const SampleCase& c : cases)
        ExpectSamples(dir.path(), c);
}

// A 16-bit picture saved as PGM or PPM is written with maximum value 65535
// and the samples it loaded with: the same bytes as the file it came from.
TEST(FormatSamples, WidePnmIsSavedWithItsSixteenBits)
{
    TempDir dir;
    const std::vector<std::uint16_t> grey{0, 1, 257, 32767, 32768, 65533, 65534, 65535};
    const std::vector<std::uint16_t> rgb{65535, 1, 40001, 3, 65533, 12345};
    for (const auto& [name, bytes] : {std::pair{"g.pgm", PnmBytes("P5", 8, 1, 65535, grey)},
                                      std::pair{"c.ppm", PnmBytes("P6", 2, 1, 65535, rgb)}}) {
        SCOPED_TRACE(name);
        WriteBytes(dir / name, bytes);
        testing::CollectingShell shell;
        ImageState state{shell};
        ASSERT_TRUE(state.LoadFile(dir / name)) << (shell.errors.empty() ? "" : shell.errors.back());
        const fs::path out = dir / (std::string("saved-") + name);
        ASSERT_TRUE(state.SaveFile(out)) << (shell.errors.empty() ? "" : shell.errors.back());
        EXPECT_EQ(ReadBytes(out), bytes);
    }
}

// OpenEXR luminance and chroma (Y full size, RY and BY at half size each
// way; made with OpenEXR's own RGBA writer) load as RGB through OpenEXR's
// RGBA reader, as ImageMagick shows them (its 16-bit levels, within one
// level; it clamps pixel 2, which is brighter than white); with alpha, as
// associated alpha.
TEST(FormatSamples, LuminanceChromaOpenExrLoads)
{
    const std::array<std::array<int, 3>, 8> magick{{{33823, 16208, 7552},
                                                    {28272, 17408, 12040},
                                                    {65535, 63071, 56063},
                                                    {0, 0, 0},
                                                    {42559, 20400, 9504},
                                                    {35583, 21904, 15152},
                                                    {20768, 16992, 15112},
                                                    {19472, 17280, 16152}}};
    for (const char* name : {"exr/luminance-chroma.exr", "exr/luminance-chroma-alpha.exr"}) {
        SCOPED_TRACE(name);
        Result<Picture> loaded = LoadPicture(fs::path(SORVANE_TEST_DATA_DIR) / name);
        ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
        const Picture& p = *loaded;
        const bool alpha = !p.alpha.empty();
        EXPECT_EQ(p.format.channels, alpha ? 4 : 3);
        EXPECT_EQ(p.format.depth, SampleDepth::Half);
        ASSERT_EQ(p.red.width, 4);
        ASSERT_EQ(p.red.height, 2);
        const float* planes[3] = {p.red.data.get(), p.green.data.get(), p.blue.data.get()};
        for (std::size_t i = 0; i < 8; ++i) {
            // ImageMagick shows the stored colour, multiplied by alpha.
            const float a = alpha ? p.alpha.data[i] : 1.0f;
            for (std::size_t c = 0; c < 3; ++c) {
                const double stored = double(planes[c][i]) * a;
                if (magick[i][c] == 65535)
                    EXPECT_GT(stored, 255.0) << "pixel " << i;
                else
                    EXPECT_NEAR(stored, magick[i][c] / 257.0, 1.0 / 257.0) << "pixel " << i << " channel " << c;
            }
        }
        if (alpha) {
            EXPECT_EQ(p.alpha.data[1], 0.5f);
            EXPECT_EQ(p.alpha.data[5], 0.25f);
        }
    }
}

// Options of the loaded file that the target cannot take are left out
// with a note, and the picture is saved: CCITT fax compression (1-bit only)
// for an 8-bit TIFF (the writer's default instead), a text whose name is no
// PNG keyword, and an alpha channel that is opaque everywhere, which
// libwebp leaves out of a WebP.
TEST(FormatSamples, WriteOptionsTheTargetCannotTakeAreLeftOutWithANote)
{
    TempDir dir;
    // 8 x 2 CCITT RLE (Modified Huffman), min-is-white: white 3, black 2,
    // white 3, then a white row of 8; each row starts on a byte.
    const Bytes fax = TiffBytes({0x8E, 0x00, 0x98}, {{256, 3, 1, 8},
                                                     {257, 3, 1, 2},
                                                     {258, 3, 1, 1},
                                                     {259, 3, 1, 2},
                                                     {262, 3, 1, 0},
                                                     {273, 4, 1, 8},
                                                     {277, 3, 1, 1},
                                                     {278, 3, 1, 2},
                                                     {279, 4, 1, 3}});
    std::vector<float> faxGrey(16, 255.0f);
    faxGrey[3] = faxGrey[4] = 0.0f;
    const Bytes opaque = TgaBytes(2, 2, 1, 32, 0x28, Bgra({{200, 10, 10, 255}, {0, 90, 250, 255}}));
    struct Case {
        const char* name;
        const char* from; // written here, or in tests/data when `bytes` is empty
        Bytes bytes;
        const char* to;
        const char* note; // the save's notes, or nullptr for none
    };
    const Case cases[] = {
        {"fax compression, 8-bit TIFF", "fax.tif", fax, "saved.tif",
         "saved without the loaded file's ccittrle compression, which the writer cannot encode for these samples"},
        {"a text named with spaces only, as PNG",
         "exr/blank-text-name.exr",
         {},
         "saved.png",
         "saved without the texts '   ', whose names PNG cannot hold"},
        {"opaque alpha, as WebP", "opaque.tga", opaque, "saved.webp", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = c.bytes.empty() ? fs::path(SORVANE_TEST_DATA_DIR) / c.from : dir / c.from;
        if (!c.bytes.empty())
            WriteBytes(from, c.bytes);
        testing::CollectingShell shell;
        ImageState state{shell};
        ASSERT_TRUE(state.LoadFile(from)) << (shell.errors.empty() ? "" : shell.errors.back());
        const fs::path to = dir / c.to;
        fs::remove(to);
        ::testing::internal::CaptureStderr();
        const bool saved = state.SaveFile(to);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(saved) << (shell.errors.empty() ? "" : shell.errors.back());
        if (!saved)
            continue;
        // The note is the caller's to show; the library prints nothing.
        EXPECT_EQ(state.saveNotes(), c.note != nullptr ? c.note : "");
        EXPECT_EQ(err, "");
        Result<Picture> back = LoadPicture(to);
        ASSERT_TRUE(back) << PictureStatusText(back.error());
        if (c.bytes == fax) {
            ASSERT_EQ(back->red.count(), faxGrey.size());
            EXPECT_EQ(std::vector<float>(back->red.data.get(), back->red.data.get() + 16), faxGrey);
        }
    }
}

// Files of the formats read are recognised by what they hold and refused,
// where they cannot be read, in the program's words with the decoder's
// after them; never with the BMP reader's "Not bmp file", never a size
// refused as a shortage of memory.
TEST(FormatSamples, RefusalsNameTheFileAndSayWhatIsWrong)
{
    TempDir dir;
    // A GIF with neither a global nor a local colour table.
    const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0,    0,    0, ',', 0,
                    0,   0,   0,   2,   0,   2,   0, 0, 2, 2, 0x44, 0x01, 0, ';'};
    Bytes jp2{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    jp2.resize(64, 0x55);
    const Bytes dds = DxtBytes("ABCD", Bytes(16, 0));
    // 640 x 480 x 3 run-length SGI whose tables and rows are missing.
    Bytes sgi;
    Put(sgi, 474, 2, true);
    sgi.insert(sgi.end(), {1, 1});
    for (std::uint64_t v : {3, 640, 480, 3})
        Put(sgi, v, 2, true);
    Put(sgi, 0, 4, true);
    Put(sgi, 255, 4, true);
    sgi.resize(540, 0);
    // The same whose tables say every row runs 4 GB: refused as damaged
    // before the decoder would try to allocate that.
    Bytes sgiRuns(sgi.begin(), sgi.begin() + 512);
    for (int table = 0; table < 2; ++table)
        for (int row = 0; row < 480 * 3; ++row)
            Put(sgiRuns, table == 0 ? 512 + 8 * 480 * 3 : 0xFFFFFFF0u, 4, true);
    sgiRuns.resize(sgiRuns.size() + 16, 0);
    // A 24 KB BMP declaring 3,000,000 x 2,000,000 pixels.
    Bytes bmp = testing::BmpBytes(1, 1, {{1, 2, 3}});
    for (int i = 0; i < 4; ++i) {
        bmp[18 + std::size_t(i)] = std::uint8_t(3000000u >> (8 * i));
        bmp[22 + std::size_t(i)] = std::uint8_t(2000000u >> (8 * i));
    }
    bmp.resize(24000, 0);
    // A 43-byte GIF of one 1 x 1 frame on a 40000 x 40000 screen: refused
    // from its header, before the codec sizes a canvas of 6.4 GB.
    Bytes screen{'G', 'I',  'F',  '8',  '9', 'a',  0x40, 0x9C, 0x40, 0x9C, 0x80, 0, 0,   0, 0,
                 0,   0xFF, 0xFF, 0xFF, '!', 0xF9, 4,    0,    0,    0,    0,    0, ',', 0, 0,
                 0,   0,    1,    0,    1,   0,    0,    2,    2,    0x44, 0x01, 0, ';'};
    // A FITS header of 2000000000 x 3 bytes.
    std::string fitsHeader;
    for (const char* card :
         {"SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    2",
          "NAXIS1  =           2000000000", "NAXIS2  =                    3", "END"})
        fitsHeader += std::string(card) + std::string(80 - std::strlen(card), ' ');
    fitsHeader.resize(2880, ' ');
    Bytes fits(fitsHeader.begin(), fitsHeader.end());
    fits.resize(2 * 2880, 0);
    const std::vector<std::pair<const char*, Bytes>> files{
        {"nopalette.gif", gif}, {"damaged.jp2", jp2},  {"unknown.dds", dds},   {"tiny.sgi", sgi},
        {"huge.bmp", bmp},      {"runs.sgi", sgiRuns}, {"screen.gif", screen}, {"wide.fits", fits}};
    struct Case {
        const char* file;
        PictureStatus status;
        std::vector<const char*> words;
    };
    const Case cases[] = {
        {"nopalette.gif", picture::Unreadable, {"the file is damaged", "(GIF decoder: "}},
        {"damaged.jp2", picture::Unreadable, {"the file is damaged", "(JPEG 2000 decoder: "}},
        {"unknown.dds", picture::Unreadable, {"the file is damaged", "(DDS decoder: "}},
        {"tiny.sgi",
         picture::Unreadable,
         {"it ends inside its run-length tables (of 480 rows x 3 channels): the file is damaged or cut short"}},
        {"runs.sgi",
         picture::Unreadable,
         {"its run-length table says row 0 of channel 0 runs 4294967280 bytes from byte 12032, more than a row of "
          "640 pixels can take (at most 1282): the file is damaged"}},
        {"huge.bmp", picture::TooLarge, {"it declares 3000000 x 2000000 pixels", "more than the 4294967296 (2^32)"}},
        {"screen.gif",
         picture::TooLarge,
         {"it declares 40000 x 40000 pixels in a file of only 43 bytes, which no real picture compresses to"}},
        {"wide.fits",
         picture::TooLarge,
         {"it declares 2000000000 x 3 pixels, a side longer than the 715827882 pixels this program handles"}},
    };
    for (const auto& [name, bytes] : files)
        WriteBytes(dir / name, bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        const Result<Picture> loaded = LoadPicture(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().status, c.status);
        const std::string message = PictureStatusText(loaded.error());
        EXPECT_EQ(message.rfind("Cannot read " + path.string() + ": ", 0), 0u) << message;
        for (const char* w : c.words)
            EXPECT_NE(message.find(w), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // A 64 x 65 grey JPEG 2000 whose codestream says its component is
    // sampled on every 65th row: OpenImageIO made a 64 x 65 picture of it,
    // ImageMagick and opj_decompress 64 x 1. Refused as damaged.
    {
        const fs::path path = fs::path(SORVANE_TEST_DATA_DIR) / "jp2" / "subsampled-grid.jp2";
        const Result<Picture> loaded = LoadPicture(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(PictureStatusText(loaded.error()),
                  "Cannot read " + path.string() +
                      ": its first component is sampled every 1 x 65 points of its 64 x 65 grid (64 x 1 samples): "
                      "the file is damaged, or of a kind decoders read as different pictures, and is not read");
    }
    // A TGA 2.0 file is recognised by its footer whatever it is named.
    WriteBytes(dir / "picture.img", TgaBytes(3, 2, 1, 8, 0x20, {7, 9}, 0, 0, 0, {}, 0));
    Result<Picture> tga = LoadPicture(dir / "picture.img");
    ASSERT_TRUE(tga) << PictureStatusText(tga.error());
    EXPECT_EQ(tga->format.format, "targa");
    EXPECT_EQ(tga->red.data[1], 9.0f);
    // A file of 200 MB of zeros (sparse) is no picture of any kind, and is
    // told so at once: no format's check parses it block by block (the
    // DICOM and IFF ones took 6 s each, PNM's read it all).
    {
        const fs::path zeros = dir / "zeros.png";
        WriteBytes(zeros, {});
        fs::resize_file(zeros, std::uintmax_t(200) << 20);
        const auto start = std::chrono::steady_clock::now();
        const Result<Picture> loaded = LoadPicture(zeros);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().status, bmp::NotBmp) << PictureStatusText(loaded.error());
        EXPECT_LT(seconds, 4.0); // well under 1 s; the checks of zeros took 12 s
    }
}

} // namespace
} // namespace sorvane
