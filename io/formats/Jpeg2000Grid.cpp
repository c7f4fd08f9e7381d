// JPEG 2000: the codestream found (raw, or in a JP2's jp2c box) and its SIZ
// marker's image area and first component's sampling read.
#include "io/formats/Jpeg2000Grid.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace sorvane::formats {
namespace {

std::uint32_t Be(const unsigned char* p, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

bool ReadAt(std::ifstream& file, std::uint64_t at, unsigned char* out, std::size_t n)
{
    file.clear();
    file.seekg(std::streamoff(at));
    return bool(file.read(reinterpret_cast<char*>(out), std::streamsize(n)));
}

// Where the codestream starts: 0 for a raw one, else inside the JP2's jp2c
// box; false when there is none.
bool CodestreamAt(std::ifstream& file, std::uint64_t& at)
{
    unsigned char head[8];
    if (!ReadAt(file, 0, head, 4))
        return false;
    if (head[0] == 0xFF && head[1] == 0x4F) {
        at = 0;
        return true;
    }
    std::uint64_t box = 0;
    for (int boxes = 0; boxes < 64 && ReadAt(file, box, head, 8); ++boxes) {
        std::uint64_t length = Be(head, 4);
        std::uint64_t header = 8;
        if (length == 1) {
            unsigned char large[8];
            if (!ReadAt(file, box + 8, large, 8))
                return false;
            length = std::uint64_t(Be(large, 4)) << 32 | Be(large + 4, 4);
            header = 16;
        }
        if (std::memcmp(head + 4, "jp2c", 4) == 0) {
            at = box + header;
            return true;
        }
        if (length < header)
            return false; // 0: the last box, which is no codestream
        box += length;
    }
    return false;
}

} // namespace

bool Jpeg2000GridIsFull(const std::filesystem::path& path, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    std::uint64_t at = 0;
    unsigned char siz[4 + 38 + 3];
    if (!CodestreamAt(file, at) || !ReadAt(file, at, siz, sizeof siz) || Be(siz, 2) != 0xFF4F ||
        Be(siz + 2, 2) != 0xFF51)
        return true;
    const unsigned char* s = siz + 4; // Lsiz onward
    const std::uint64_t w = std::uint64_t(Be(s + 4, 4)) - std::min(Be(s + 12, 4), Be(s + 4, 4));
    const std::uint64_t h = std::uint64_t(Be(s + 8, 4)) - std::min(Be(s + 16, 4), Be(s + 8, 4));
    const std::uint32_t dx = s[38 + 1], dy = s[38 + 2];
    if (dx == 1 && dy == 1)
        return true;
    const auto samples = [](std::uint64_t n, std::uint32_t d) { return d == 0 ? 0 : (n + d - 1) / d; };
    why = "its first component is sampled every " + std::to_string(dx) + " x " + std::to_string(dy) +
          " points of its " + std::to_string(w) + " x " + std::to_string(h) + " grid (" +
          std::to_string(samples(w, dx)) + " x " + std::to_string(samples(h, dy)) +
          " samples): the file is damaged, or of a kind decoders read as different pictures, and is not read";
    return false;
}

} // namespace sorvane::formats
