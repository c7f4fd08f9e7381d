// Uncompressed DDS textures: the header, the pixel format's masks and the
// top-level picture (mipmaps and further array slices follow it unread).
#include "io/formats/PlainDds.h"

#include <bit>
#include <cstring>
#include <system_error>
#include <vector>

namespace sorvane::formats {
namespace {

constexpr std::size_t kHeaderBytes = 128; // "DDS " and the 124-byte header
constexpr std::size_t kDx10Bytes = 20;

constexpr std::uint32_t kFourCc = 0x4;
constexpr std::uint32_t kAlphaPixels = 0x1;
constexpr std::uint32_t kAlphaOnly = 0x2;
constexpr std::uint32_t kRgb = 0x40;
constexpr std::uint32_t kYuv = 0x200;
constexpr std::uint32_t kLuminance = 0x20000;
constexpr std::uint32_t kCubeMap = 0x200;   // caps2
constexpr std::uint32_t kVolume = 0x200000; // caps2
constexpr std::uint32_t kDx10CubeMap = 0x4; // the DX10 header's misc flag

std::uint32_t Le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool ReadHeader(const std::filesystem::path& path, unsigned char (&h)[kHeaderBytes + kDx10Bytes], std::size_t& got)
{
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(h), sizeof h);
    got = std::size_t(file.gcount());
    return got >= kHeaderBytes && std::memcmp(h, "DDS ", 4) == 0 && Le32(h + 4) == 124;
}

bool IsDx10(const unsigned char* h)
{
    return (Le32(h + 80) & kFourCc) != 0 && std::memcmp(h + 84, "DX10", 4) == 0;
}

// The DXGI formats that are plain masked pixels of at most 32 bits: masks
// for grey (one), grey and alpha (two), RGB or RGBA, in that order.
struct DxgiLayout {
    std::uint32_t format, bytes;
    std::uint32_t r, g, b, a;
};
constexpr DxgiLayout kDxgi[] = {
    {28, 4, 0xff, 0xff00, 0xff0000, 0xff000000},     // R8G8B8A8_UNORM
    {29, 4, 0xff, 0xff00, 0xff0000, 0xff000000},     // R8G8B8A8_UNORM_SRGB
    {87, 4, 0xff0000, 0xff00, 0xff, 0xff000000},     // B8G8R8A8_UNORM
    {91, 4, 0xff0000, 0xff00, 0xff, 0xff000000},     // B8G8R8A8_UNORM_SRGB
    {88, 4, 0xff0000, 0xff00, 0xff, 0},              // B8G8R8X8_UNORM
    {93, 4, 0xff0000, 0xff00, 0xff, 0},              // B8G8R8X8_UNORM_SRGB
    {24, 4, 0x3ff, 0xffc00, 0x3ff00000, 0xc0000000}, // R10G10B10A2_UNORM
    {85, 2, 0xf800, 0x7e0, 0x1f, 0},                 // B5G6R5_UNORM
    {86, 2, 0x7c00, 0x3e0, 0x1f, 0x8000},            // B5G5R5A1_UNORM
    {115, 2, 0xf00, 0xf0, 0xf, 0xf000},              // B4G4R4A4_UNORM
    {61, 1, 0xff, 0, 0, 0},                          // R8_UNORM
    {56, 2, 0xffff, 0, 0, 0},                        // R16_UNORM
    {49, 2, 0xff, 0xff00, 0, 0},                     // R8G8_UNORM
    {35, 4, 0xffff, 0xffff0000, 0, 0},               // R16G16_UNORM
    {65, 1, 0, 0, 0, 0xff},                          // A8_UNORM
};

bool Contiguous(std::uint32_t mask)
{
    return mask != 0 && std::has_single_bit((mask >> std::countr_zero(mask)) + 1);
}

// From the colour masks (r, g, b; luminance in r) and alpha, the channels
// the filter takes, or why there are none.
bool Classify(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a, bool luminance, PlainDds& dds,
              std::string& why)
{
    const int colours = (r != 0) + (g != 0) + (b != 0);
    if (colours == 0) {
        why = a != 0 ? "it is a DDS texture of alpha only, with no colour to filter"
                     : "its DDS pixel format declares no channels";
        return false;
    }
    // A single channel, luminance or red alone by its masks, is a grey
    // picture, as texture tools write a one-channel texture out.
    if (colours == 1 && (luminance || r != 0)) {
        dds.masks[0] = r | g | b;
        dds.masks[1] = a;
        dds.channels = a != 0 ? 2 : 1;
    } else if (colours == 3 && !luminance) {
        dds.masks[0] = r;
        dds.masks[1] = g;
        dds.masks[2] = b;
        dds.masks[3] = a;
        dds.channels = a != 0 ? 4 : 3;
    } else {
        why = "it is a DDS texture of two colour channels; only grey, grey with alpha, RGB and RGBA pictures can "
              "be filtered";
        return false;
    }
    const std::uint64_t pixelMask = dds.bytesPerPixel >= 4 ? 0xffffffffu : (1u << (8 * dds.bytesPerPixel)) - 1u;
    for (int c = 0; c < dds.channels; ++c) {
        const std::uint32_t m = dds.masks[c];
        if (!Contiguous(m) || (m & ~pixelMask) != 0) {
            why = "its DDS pixel format has a channel mask that does not fit its pixels";
            return false;
        }
        if (std::popcount(m) > 8)
            dds.sixteenBit = true;
    }
    return true;
}

} // namespace

bool IsPlainDds(const std::filesystem::path& path)
{
    unsigned char h[kHeaderBytes + kDx10Bytes];
    std::size_t got = 0;
    if (!ReadHeader(path, h, got))
        return false;
    // Legacy cube maps and volumes stay with OpenImageIO, which lays them out.
    if ((Le32(h + 112) & (kCubeMap | kVolume)) != 0 && !IsDx10(h))
        return false;
    return (Le32(h + 80) & kFourCc) == 0 || IsDx10(h);
}

bool ReadPlainDdsLayout(const std::filesystem::path& path, PlainDds& dds, std::string& why)
{
    unsigned char h[kHeaderBytes + kDx10Bytes];
    std::size_t got = 0;
    if (!ReadHeader(path, h, got)) {
        why = "it is not a DDS file";
        return false;
    }
    dds = PlainDds{};
    const std::uint32_t height = Le32(h + 12), width = Le32(h + 16);
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
        why = "it declares no two-dimensional picture";
        return false;
    }
    dds.width = std::int32_t(width);
    dds.height = std::int32_t(height);
    const std::uint32_t flags = Le32(h + 80);
    if (IsDx10(h)) {
        if (got < kHeaderBytes + kDx10Bytes) {
            why = "the file ends inside its DDS header";
            return false;
        }
        const std::uint32_t format = Le32(h + 128), dimension = Le32(h + 132);
        if (dimension != 3 || (Le32(h + 136) & kDx10CubeMap) != 0) {
            why = "it is a DDS texture that is not a two-dimensional picture";
            return false;
        }
        const DxgiLayout* layout = nullptr;
        for (const DxgiLayout& l : kDxgi)
            if (l.format == format)
                layout = &l;
        if (layout == nullptr) {
            why = "it is a DDS texture in DXGI format " + std::to_string(format) + ", which cannot be read";
            return false;
        }
        dds.bytesPerPixel = layout->bytes;
        dds.dataOffset = kHeaderBytes + kDx10Bytes;
        // R8, R16: red alone, read as grey like a luminance texture.
        if (!Classify(layout->r, layout->g, layout->b, layout->a, false, dds, why))
            return false;
    } else {
        const std::uint32_t bits = Le32(h + 88);
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
            why = "it is a DDS texture of " + std::to_string(bits) + " bits per pixel, which cannot be read";
            return false;
        }
        if ((flags & kYuv) != 0) {
            why = "it is a DDS texture of YUV samples, which cannot be read";
            return false;
        }
        const bool luminance = (flags & kLuminance) != 0;
        if (!luminance && (flags & (kRgb | kAlphaOnly)) == 0) {
            why = "its DDS pixel format declares no channels";
            return false;
        }
        dds.bytesPerPixel = bits / 8;
        dds.dataOffset = kHeaderBytes;
        const bool alpha = (flags & (kAlphaPixels | kAlphaOnly)) != 0;
        std::uint32_t r = (flags & (kRgb | kLuminance)) != 0 ? Le32(h + 92) : 0;
        // Luminance without a mask fills its pixel (alpha aside), as
        // ImageMagick reads it.
        if (luminance && r == 0 && (bits == 8 || bits == 16) && !alpha)
            r = bits == 8 ? 0xffu : 0xffffu;
        const std::uint32_t g = (flags & kRgb) != 0 ? Le32(h + 96) : 0;
        const std::uint32_t b = (flags & kRgb) != 0 ? Le32(h + 100) : 0;
        if (!Classify(r, g, b, alpha ? Le32(h + 104) : 0, luminance, dds, why))
            return false;
    }
    // The top-level picture, packed row after row (the pitch field is often
    // wrong and no decoder pads rows by it), must be in the file.
    const std::uint64_t bytes = std::uint64_t(width) * height * dds.bytesPerPixel;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size < dds.dataOffset || size - dds.dataOffset < bytes) {
        why = "the file ends inside its picture";
        return false;
    }
    return true;
}

bool ReadPlainDdsRows(std::ifstream& file, const PlainDds& dds, std::int32_t y0, std::int32_t rows, void* samples)
{
    const std::size_t rowBytes = std::size_t(dds.width) * dds.bytesPerPixel;
    std::vector<unsigned char> raw(rowBytes * std::size_t(rows));
    file.seekg(std::streamoff(dds.dataOffset + std::uint64_t(y0) * rowBytes));
    if (!file.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size())))
        return false;
    struct Channel {
        std::uint32_t mask;
        int shift;
        std::uint64_t max;
    } channel[4];
    for (int c = 0; c < dds.channels; ++c) {
        const std::uint32_t m = dds.masks[c];
        channel[c] = {m, std::countr_zero(m), std::uint64_t(m >> std::countr_zero(m))};
    }
    const std::uint64_t full = dds.sixteenBit ? 65535 : 255;
    auto* out8 = static_cast<std::uint8_t*>(samples);
    auto* out16 = static_cast<std::uint16_t*>(samples);
    const std::size_t pixels = std::size_t(dds.width) * std::size_t(rows);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t pixel = 0;
        for (std::uint32_t k = 0; k < dds.bytesPerPixel; ++k)
            pixel |= std::uint32_t(raw[i * dds.bytesPerPixel + k]) << (8 * k);
        for (int c = 0; c < dds.channels; ++c, ++at) {
            // An n-bit value v is v / (2^n - 1) of full scale, rounded.
            const std::uint64_t v = (pixel & channel[c].mask) >> channel[c].shift;
            const std::uint64_t scaled = (v * full + channel[c].max / 2) / channel[c].max;
            if (dds.sixteenBit)
                out16[at] = std::uint16_t(scaled);
            else
                out8[at] = std::uint8_t(scaled);
        }
    }
    return true;
}

} // namespace sorvane::formats
