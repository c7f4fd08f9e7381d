// Checks of a file's own bytes before a packaged reader opens it.
#include "io/formats/HeaderChecks.h"

#include "io/SizeGuard.h"

#include <cstdint>
#include <fstream>
#include <vector>

namespace sorvane::formats {

// A run-length SGI's tables give every row's offset and length; the
// packaged reader (OpenImageIO 2.4.7) allocates what a row's length says,
// so a damaged table (4 GB for a row of 640 pixels) would end as a failed
// allocation. Each row must lie inside the file and be no longer than its
// pixels can take.
bool SgiRowTablesFit(const std::filesystem::path& path, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char h[12] = {};
    if (!file.read(reinterpret_cast<char*>(h), sizeof h) || h[2] != 1)
        return true; // not run-length (or too short: the reader says so)
    const auto be16 = [](const unsigned char* p) { return std::uint32_t(p[0]) << 8 | p[1]; };
    const std::uint32_t bpc = h[3], dimension = be16(h + 4), w = be16(h + 6);
    const std::uint32_t rows = dimension == 1 ? 1 : be16(h + 8), channels = dimension <= 2 ? 1 : be16(h + 10);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || (bpc != 1 && bpc != 2))
        return true;
    // At worst every sample a packet of its own (a count and the sample),
    // then the end.
    const std::uint64_t longest = std::uint64_t(bpc) * (2 * std::uint64_t(w) + 2);
    const std::uint64_t n = std::uint64_t(rows) * channels;
    std::vector<unsigned char> tables(std::size_t(n) * 8);
    file.seekg(512);
    if (!file.read(reinterpret_cast<char*>(tables.data()), std::streamsize(tables.size()))) {
        why = "it ends inside its run-length tables (of " + std::to_string(rows) + " rows x " +
              std::to_string(channels) + " channels): the file is damaged or cut short";
        return false;
    }
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t(tables[at]) << 24 | std::uint32_t(tables[at + 1]) << 16 |
               std::uint32_t(tables[at + 2]) << 8 | tables[at + 3];
    };
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t offset = be32(std::size_t(4 * i)), length = be32(std::size_t(4 * (n + i)));
        if (length > longest || offset + length > size) {
            why = "its run-length table says row " + std::to_string(i % rows) + " of channel " +
                  std::to_string(i / rows) + " runs " + std::to_string(length) + " bytes from byte " +
                  std::to_string(offset) + ", " +
                  (length > longest ? "more than a row of " + std::to_string(w) + " pixels can take (at most " +
                                          std::to_string(longest) + ")"
                                    : "past the file's end (" + std::to_string(size) + " bytes)") +
                  ": the file is damaged";
            return false;
        }
    }
    return true;
}

// OpenImageIO's GIF reader sizes its canvas by the logical screen as it
// opens the file, and each frame by its descriptor as it reaches it: the
// sizes a GIF declares are checked from its bytes first, as the other
// formats' headers are. False, with the reason, where one does not fit.
bool GifSizesFit(const std::filesystem::path& path, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char h[13] = {};
    if (!file.read(reinterpret_cast<char*>(h), sizeof h))
        return true; // cut short: the reader says so
    const auto le16 = [](const unsigned char* p) { return std::int64_t(p[0]) | std::int64_t(p[1]) << 8; };
    // The canvas is 8-bit RGBA; LZW packs a real picture's indices into
    // no less than 1/4096 of them.
    const auto fits = [&](std::int64_t w, std::int64_t hgt) {
        const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(hgt) * 4;
        return CheckDeclaredSize(path, DeclaredSize{w, hgt, bytes, 4096, bytes}, why) == SizeCheck::Fits;
    };
    if (!fits(le16(h + 6), le16(h + 8)))
        return false;
    const auto skipTable = [&](unsigned char flags) {
        if (flags & 0x80)
            file.seekg(3 * (std::streamoff(1) << ((flags & 7) + 1)), std::ios::cur);
    };
    skipTable(h[10]);
    // Data sub-blocks, each its length and then its bytes, to an empty one.
    const auto skipBlocks = [&] {
        for (int n = file.get(); n > 0; n = file.get())
            file.seekg(n, std::ios::cur);
    };
    for (int tag = file.get(); file && tag != ';'; tag = file.get()) {
        if (tag == '!') {
            file.get();
            skipBlocks();
        } else if (tag == ',') {
            unsigned char d[9] = {};
            if (!file.read(reinterpret_cast<char*>(d), sizeof d))
                break;
            if (!fits(le16(d + 4), le16(d + 6)))
                return false;
            skipTable(d[8]);
            file.get(); // the LZW code size
            skipBlocks();
        } else {
            break; // damaged: the reader says so
        }
    }
    return true;
}

} // namespace sorvane::formats
