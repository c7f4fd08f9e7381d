// Truevision TGA: the 18-byte header, the colour map, raw or run-length
// pixels, and the TGA 2.0 extension area's alpha type.
#include "io/formats/PlainTga.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

namespace sorvane::formats {
namespace {

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kFooterBytes = 26;
constexpr char kSignature[] = "TRUEVISION-XFILE.";

std::uint16_t Le16(const unsigned char* p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint32_t Le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t FileSize(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : std::uint64_t(size);
}

bool ReadAt(std::ifstream& file, std::uint64_t at, unsigned char* out, std::size_t n)
{
    file.clear();
    file.seekg(std::streamoff(at));
    return bool(file.read(reinterpret_cast<char*>(out), std::streamsize(n)));
}

// Bytes of a stored pixel or colour-map entry of `bits`.
std::uint32_t BytesOf(std::uint32_t bits)
{
    return (bits + 7) / 8;
}

// A 15- or 16-bit colour (5 bits each, blue lowest) on 8 bits: the nearest
// level to v / 31 of full (ImageMagick's value, rounded).
std::uint8_t Widen5(std::uint32_t v)
{
    return std::uint8_t((v * 255 + 15) / 31);
}

// One stored colour (a true-colour pixel or a map entry) as RGB or RGBA.
void ColourOf(const unsigned char* p, std::uint32_t bits, bool alpha, std::uint8_t* out)
{
    if (bits == 15 || bits == 16) {
        const std::uint32_t v = Le16(p);
        out[0] = Widen5((v >> 10) & 31);
        out[1] = Widen5((v >> 5) & 31);
        out[2] = Widen5(v & 31);
        if (alpha)
            out[3] = (v & 0x8000) != 0 ? 255 : 0;
        return;
    }
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
    if (alpha)
        out[3] = bits == 32 ? p[3] : 255;
}

bool HeaderFits(const unsigned char* h, std::uint64_t fileSize)
{
    const std::uint8_t mapType = h[1], type = h[2], bits = h[16];
    const std::uint8_t base = type & 7;
    if (mapType > 1 || (type & ~std::uint8_t(8)) > 3 || base == 0)
        return false;
    if (Le16(h + 12) == 0 || Le16(h + 14) == 0 || (h[17] & 0xC0) != 0)
        return false;
    if (base == 1 && (mapType != 1 || (bits != 8 && bits != 16)))
        return false;
    if (base == 2 && bits != 15 && bits != 16 && bits != 24 && bits != 32)
        return false;
    if (base == 3 && bits != 8 && bits != 16)
        return false;
    if (mapType == 1) {
        const std::uint8_t mapBits = h[7];
        if (mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32)
            return false;
    }
    const std::uint64_t mapBytes = mapType == 1 ? std::uint64_t(Le16(h + 5)) * BytesOf(h[7]) : 0;
    return kHeaderBytes + h[0] + mapBytes < fileSize;
}

} // namespace

bool IsPlainTga(const std::filesystem::path& path, bool& footer)
{
    footer = false;
    std::ifstream file(path, std::ios::binary);
    unsigned char h[kHeaderBytes];
    const std::uint64_t size = FileSize(path);
    if (!ReadAt(file, 0, h, sizeof h) || !HeaderFits(h, size))
        return false;
    unsigned char tail[kFooterBytes];
    footer = size >= kHeaderBytes + kFooterBytes && ReadAt(file, size - kFooterBytes, tail, sizeof tail) &&
             std::memcmp(tail + 8, kSignature, sizeof kSignature) == 0;
    return true;
}

bool ReadPlainTgaLayout(const std::filesystem::path& path, PlainTga& tga, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char h[kHeaderBytes];
    tga.fileSize = FileSize(path);
    if (!ReadAt(file, 0, h, sizeof h) || !HeaderFits(h, tga.fileSize)) {
        why = "its TGA header is damaged";
        return false;
    }
    tga.imageType = h[2];
    tga.mapFirst = Le16(h + 3);
    tga.mapLength = Le16(h + 5);
    tga.mapBits = h[1] == 1 ? h[7] : 0;
    tga.width = Le16(h + 12);
    tga.height = Le16(h + 14);
    tga.pixelBits = h[16];
    tga.descriptor = h[17];
    tga.mapOffset = kHeaderBytes + h[0];
    tga.dataOffset = tga.mapOffset + std::uint64_t(tga.mapLength) * BytesOf(tga.mapBits);
    const std::uint32_t alphaBits = tga.descriptor & 15;
    switch (tga.imageType & 7) {
    case 1:
        if (tga.mapLength == 0) {
            why = "it is a colour-mapped TGA without a colour map";
            return false;
        }
        tga.channels = tga.mapBits == 32 || (tga.mapBits == 16 && alphaBits == 1) ? 4 : 3;
        break;
    case 2: tga.channels = tga.pixelBits == 32 || (tga.pixelBits == 16 && alphaBits == 1) ? 4 : 3; break;
    default: tga.channels = tga.pixelBits == 16 ? 2 : 1; break;
    }
    // The extension area's alpha type: 4 is colours multiplied by alpha;
    // every other value leaves them as stored.
    unsigned char tail[kFooterBytes];
    if (tga.fileSize >= kHeaderBytes + kFooterBytes && ReadAt(file, tga.fileSize - kFooterBytes, tail, sizeof tail) &&
        std::memcmp(tail + 8, kSignature, sizeof kSignature) == 0) {
        const std::uint32_t extension = Le32(tail);
        unsigned char type = 0;
        if (extension != 0 && extension + 495 <= tga.fileSize && ReadAt(file, extension + 494, &type, 1))
            tga.premultiplied = type == 4 && (tga.channels == 2 || tga.channels == 4);
    }
    return true;
}

bool ReadPlainTgaPixels(const std::filesystem::path& path, const PlainTga& tga, std::vector<std::uint8_t>& samples,
                        std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    const std::uint32_t pixelBytes = BytesOf(tga.pixelBits);
    const std::size_t n = std::size_t(tga.width) * std::size_t(tga.height);
    // The stored pixels, in file order, unpacked from their runs.
    std::vector<unsigned char> stored(n * pixelBytes);
    const std::uint64_t available = tga.fileSize > tga.dataOffset ? tga.fileSize - tga.dataOffset : 0;
    if ((tga.imageType & 8) == 0) {
        if (available < stored.size() || !ReadAt(file, tga.dataOffset, stored.data(), stored.size())) {
            why = "it ends inside its pixels (" + std::to_string(available / pixelBytes) + " of " + std::to_string(n) +
                  " stored)";
            return false;
        }
    } else {
        // Run-length packets: a count byte, then one pixel repeated or that
        // many raw ones; a packet may run on into the next row.
        std::vector<unsigned char> packed(std::size_t(std::min<std::uint64_t>(available, n * (pixelBytes + 1) + n)));
        if (!ReadAt(file, tga.dataOffset, packed.data(), packed.size())) {
            why = "its pixels cannot be read";
            return false;
        }
        std::size_t in = 0, done = 0;
        while (done < n) {
            if (in >= packed.size()) {
                why = "its run-length pixels end early (" + std::to_string(done) + " of " + std::to_string(n) +
                      " decoded)";
                return false;
            }
            const unsigned char head = packed[in++];
            const std::size_t count = std::size_t(head & 0x7f) + 1;
            if (done + count > n) {
                why = "a run-length packet runs past the picture's last pixel (pixel " + std::to_string(done) + ")";
                return false;
            }
            const std::size_t bytes = (head & 0x80) != 0 ? pixelBytes : count * pixelBytes;
            if (in + bytes > packed.size()) {
                why = "its run-length pixels end early (" + std::to_string(done) + " of " + std::to_string(n) +
                      " decoded)";
                return false;
            }
            for (std::size_t k = 0; k < count; ++k)
                std::memcpy(&stored[(done + k) * pixelBytes], &packed[in + ((head & 0x80) != 0 ? 0 : k * pixelBytes)],
                            pixelBytes);
            in += bytes;
            done += count;
        }
    }

    std::vector<unsigned char> map;
    const std::uint32_t entryBytes = BytesOf(tga.mapBits);
    if ((tga.imageType & 7) == 1) {
        map.resize(std::size_t(tga.mapLength) * entryBytes);
        if (!ReadAt(file, tga.mapOffset, map.data(), map.size())) {
            why = "its colour map cannot be read";
            return false;
        }
    }

    const std::size_t channels = std::size_t(tga.channels);
    samples.assign(n * channels, 0);
    const bool bottomUp = (tga.descriptor & 0x20) == 0;
    const bool rightToLeft = (tga.descriptor & 0x10) != 0;
    const std::size_t w = std::size_t(tga.width), h = std::size_t(tga.height);
    for (std::size_t sy = 0; sy < h; ++sy) {
        const std::size_t y = bottomUp ? h - 1 - sy : sy;
        for (std::size_t sx = 0; sx < w; ++sx) {
            const std::size_t x = rightToLeft ? w - 1 - sx : sx;
            const unsigned char* p = &stored[(sy * w + sx) * pixelBytes];
            std::uint8_t* out = &samples[(y * w + x) * channels];
            switch (tga.imageType & 7) {
            case 1: {
                // Indices count from the map's first index, not from 0.
                const std::uint32_t index = pixelBytes == 1 ? p[0] : Le16(p);
                if (index < tga.mapFirst || index - tga.mapFirst >= tga.mapLength) {
                    why = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") has colour index " +
                          std::to_string(index) + ", outside its colour map (" + std::to_string(tga.mapFirst) + " to " +
                          std::to_string(tga.mapFirst + tga.mapLength - 1) + ")";
                    return false;
                }
                ColourOf(&map[std::size_t(index - tga.mapFirst) * entryBytes], tga.mapBits, channels == 4, out);
                break;
            }
            case 2: ColourOf(p, tga.pixelBits, channels == 4, out); break;
            default:
                out[0] = p[0];
                if (channels == 2)
                    out[1] = p[1];
                break;
            }
        }
    }
    return true;
}

} // namespace sorvane::formats
