// Binary PGM and PPM of 9 to 16 bits: big-endian samples after a text header.
#include "io/formats/PlainPnm.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

namespace sorvane::formats {
namespace {

// The header's next number, past whitespace and comments; false at its end
// or at anything else.
bool NextNumber(std::istream& in, std::uint64_t& value)
{
    int c = in.get();
    while (c != EOF && (std::isspace(c) || c == '#')) {
        // This inner loop stops on the line end that closes the comment; the get after it drops
        // that character and takes the next.
        if (c == '#')
            while (c != EOF && c != '\n' && c != '\r')
                c = in.get();
        c = in.get();
    }
    if (c == EOF || !std::isdigit(c))
        return false;
    value = 0;
    while (c != EOF && std::isdigit(c)) {
        value = value * 10 + std::uint64_t(c - '0');
        // Tested after every digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and the 64-bit arithmetic cannot overflow, however many digits follow.
        if (value > 0xFFFFFFFFu)
            return false;
        c = in.get();
    }
    // One whitespace character ends the number (before the raster, exactly one).
    return c != EOF && std::isspace(c);
}

bool ReadHeader(std::istream& in, PlainPnm& pnm)
{
    char magic[2] = {};
    if (!in.read(magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6'))
        return false;
    std::uint64_t w = 0, h = 0, maxval = 0;
    if (!NextNumber(in, w) || !NextNumber(in, h) || !NextNumber(in, maxval))
        return false;
    // Clamped, since a plain cast would turn 4294967295 into -1; here it becomes 2147483647.
    pnm.width = std::int32_t(std::min<std::uint64_t>(w, 0x7FFFFFFF));
    pnm.height = std::int32_t(std::min<std::uint64_t>(h, 0x7FFFFFFF));
    pnm.channels = magic[1] == '5' ? 1 : 3;
    pnm.maxval = std::uint32_t(maxval);
    // NextNumber has just taken the one whitespace character after maxval, so the stream stands on
    // the first sample byte.
    pnm.dataOffset = std::uint64_t(in.tellg());
    return true;
}

} // namespace

bool IsWidePnm(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    PlainPnm pnm;
    return ReadHeader(file, pnm) && pnm.maxval > 255 && pnm.maxval <= 65535;
}

bool ReadPlainPnmLayout(const std::filesystem::path& path, PlainPnm& pnm, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    // ReadHeader accepts a maxval of any size up to 32 bits, so its range is tested here; pnm is
    // already filled when that test fails.
    if (!ReadHeader(file, pnm) || pnm.width <= 0 || pnm.height <= 0 || pnm.maxval < 256 || pnm.maxval > 65535) {
        why = "its PNM header is damaged";
        return false;
    }
    return true;
}

bool ReadPlainPnmRows(std::ifstream& file, const PlainPnm& pnm, std::int32_t y0, std::int32_t rows,
                      std::uint16_t* samples, std::string& why)
{
    const std::size_t rowSamples = std::size_t(pnm.width) * std::size_t(pnm.channels);
    std::vector<unsigned char> bytes(rowSamples * 2 * std::size_t(rows));
    // A short read earlier leaves failbit set, and seekg would then not move.
    file.clear();
    file.seekg(std::streamoff(pnm.dataOffset + std::uint64_t(y0) * rowSamples * 2));
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
        // Whole rows only: with 24 bytes a row, y0 of 10 and 60 bytes read, 60 / 24 gives 2 and
        // the message says 12.
        const std::uint64_t got = std::uint64_t(y0) + std::uint64_t(file.gcount()) / (rowSamples * 2);
        why = "it ends inside its samples (" + std::to_string(got) + " of " + std::to_string(pnm.height) +
              " rows stored)";
        return false;
    }
    const double scale = 65535.0 / double(pnm.maxval);
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
        const std::uint32_t v = std::uint32_t(bytes[2 * i]) << 8 | bytes[2 * i + 1];
        // Above maxval the scaled value would pass 65535 and wrap in the cast below. Samples
        // before this one have been written by then.
        if (v > pnm.maxval) {
            why = "a sample of " + std::to_string(v) + " lies above its maximum value " + std::to_string(pnm.maxval);
            return false;
        }
        // With maxval 1023, a v of 512 gives 32799.53 and is stored as 32800.
        samples[i] = std::uint16_t(pnm.maxval == 65535 ? v : std::uint32_t(std::nearbyint(double(v) * scale)));
    }
    return true;
}

} // namespace sorvane::formats
