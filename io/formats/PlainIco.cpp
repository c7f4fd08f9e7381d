// ICO bitmaps: the directory's first entry, its BITMAPINFOHEADER (height
// doubled for the mask), palette, colour rows bottom-up and the 1-bit mask.
#include "io/formats/PlainIco.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

namespace sorvane::formats {
namespace {

std::uint32_t Le16(const unsigned char* p)
{
    return std::uint32_t(p[0] | p[1] << 8);
}
std::uint32_t Le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool ReadAt(std::ifstream& file, std::uint64_t at, unsigned char* out, std::size_t n)
{
    file.clear();
    file.seekg(std::streamoff(at));
    return bool(file.read(reinterpret_cast<char*>(out), std::streamsize(n)));
}

// The first entry: its size bytes, the data's size and offset, and whether
// the data is a bitmap (a PNG starts with its signature).
bool FirstEntry(std::ifstream& file, unsigned char (&entry)[16], bool& bitmap)
{
    unsigned char head[6];
    if (!ReadAt(file, 0, head, 6) || Le16(head) != 0 || Le16(head + 2) != 1 || Le16(head + 4) == 0)
        return false;
    if (!ReadAt(file, 6, entry, 16))
        return false;
    unsigned char magic[4];
    if (!ReadAt(file, Le32(entry + 12), magic, 4))
        return false;
    bitmap = std::memcmp(magic, "\x89PNG", 4) != 0;
    return true;
}

std::size_t RowBytes(std::size_t width, std::size_t bits)
{
    return (width * bits + 31) / 32 * 4;
}

} // namespace

bool IsWideIco(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char entry[16];
    bool bitmap = false;
    if (!FirstEntry(file, entry, bitmap) || !bitmap)
        return false;
    if (entry[0] == 0 || entry[1] == 0)
        return true;
    // OpenImageIO 2.4.7's reader sets the mask's bits eight pixels at a time, past
    // the end of a row that is not a multiple of 8 wide: past the end of its
    // buffer on the last row. Only icons without alpha of their own use the
    // mask so.
    unsigned char header[16];
    if (!ReadAt(file, Le32(entry + 12), header, sizeof header))
        return false;
    return Le16(header + 14) < 32 && Le32(header + 4) % 8 != 0;
}

bool ReadPlainIcoLayout(const std::filesystem::path& path, PlainIco& ico, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char entry[16];
    bool bitmap = false;
    unsigned char header[40];
    if (!FirstEntry(file, entry, bitmap) || !bitmap || !ReadAt(file, Le32(entry + 12), header, sizeof header)) {
        why = "its icon directory is damaged";
        return false;
    }
    const std::int32_t w = std::int32_t(Le32(header + 4)), doubled = std::int32_t(Le32(header + 8));
    const std::uint32_t bits = Le16(header + 14), compression = Le32(header + 16);
    if (Le32(header) < 40 || w <= 0 || doubled <= 0 || doubled % 2 != 0 || w > 4096 || doubled > 8192) {
        why = "its icon's bitmap header is damaged";
        return false;
    }
    if (compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) {
        why = "its icon is a " + std::to_string(bits) + "-bit bitmap of compression " + std::to_string(compression) +
              "; only uncompressed 1-, 4-, 8-, 24- and 32-bit icons are read";
        return false;
    }
    ico.width = w;
    ico.height = doubled / 2;
    ico.bits = bits;
    ico.offset = Le32(entry + 12);
    ico.size = Le32(entry + 8);
    return true;
}

bool ReadPlainIcoPixels(const std::filesystem::path& path, const PlainIco& ico, std::vector<std::uint8_t>& rgba,
                        std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char header[4];
    if (!ReadAt(file, ico.offset, header, 4)) {
        why = "its icon cannot be read";
        return false;
    }
    const std::size_t w = std::size_t(ico.width), h = std::size_t(ico.height);
    const std::size_t paletteEntries = ico.bits <= 8 ? std::size_t(1) << ico.bits : 0;
    const std::size_t colourRow = RowBytes(w, ico.bits), maskRow = RowBytes(w, 1);
    const std::size_t need = 4 * paletteEntries + colourRow * h + maskRow * h;
    std::vector<unsigned char> data(need);
    const std::uint64_t start = ico.offset + Le32(header);
    std::error_code ec;
    const std::uint64_t fileSize = std::filesystem::file_size(path, ec);
    // A 32-bit icon may leave out its mask; every other needs all of it.
    const std::size_t least = need - (ico.bits == 32 ? maskRow * h : 0);
    const std::size_t available =
        ec || fileSize < start ? 0 : std::size_t(std::min<std::uint64_t>(fileSize - start, need));
    if (available < least || !ReadAt(file, start, data.data(), available)) {
        why =
            "it ends inside its icon (" + std::to_string(available) + " of " + std::to_string(least) + " bytes stored)";
        return false;
    }
    const bool haveMask = available == need;
    const unsigned char* palette = data.data();
    const unsigned char* colours = palette + 4 * paletteEntries;
    const unsigned char* mask = colours + colourRow * h;
    rgba.assign(w * h * 4, 0);
    bool anyAlpha = false;
    for (std::size_t sy = 0; sy < h; ++sy) {
        const std::size_t y = h - 1 - sy; // bottom row first
        const unsigned char* row = colours + sy * colourRow;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* out = &rgba[(y * w + x) * 4];
            if (ico.bits == 32 || ico.bits == 24) {
                const unsigned char* p = row + x * (ico.bits / 8);
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = ico.bits == 32 ? p[3] : 255;
                anyAlpha = anyAlpha || (ico.bits == 32 && p[3] != 0);
            } else {
                const std::size_t bit = x * ico.bits;
                const std::uint32_t index = (row[bit / 8] >> (8 - ico.bits - bit % 8)) & ((1u << ico.bits) - 1);
                const unsigned char* p = palette + 4 * index;
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = 255;
            }
        }
    }
    // The mask makes a pixel transparent where it is set, unless a 32-bit
    // icon's own alpha says something.
    if (haveMask && !(ico.bits == 32 && anyAlpha))
        for (std::size_t sy = 0; sy < h; ++sy) {
            const std::size_t y = h - 1 - sy;
            for (std::size_t x = 0; x < w; ++x)
                rgba[(y * w + x) * 4 + 3] = (mask[sy * maskRow + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
    return true;
}

} // namespace sorvane::formats
