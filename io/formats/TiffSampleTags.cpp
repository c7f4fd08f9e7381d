// Classic and BigTIFF directories, read only as far as the sample tags.
#include "io/formats/TiffSampleTags.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace sorvane::formats {
namespace {

// Finds out from a TIFF's first directory whether zero means white and which sample range is
// declared, parsing the bytes directly. Header has to run first, since it settles the byte order
// and the classic or BigTIFF layout that later reads depend on. ReadTiffSampleTags then loads the
// directory's whole table, walks it once while gathering the extremes, and picks one range at the
// end. An unreadable header or directory fails the call, whereas an unreadable entry is skipped.
class TiffFile {
public:
    explicit TiffFile(const std::filesystem::path& path) : file_(path, std::ios::binary) {}

    bool Header(std::uint64_t& firstDirectory)
    {
        unsigned char h[16] = {};
        if (!Bytes(0, h, 8))
            return false;
        if (h[0] == 'I' && h[1] == 'I')
            big_ = false;
        else if (h[0] == 'M' && h[1] == 'M')
            big_ = true;
        else
            return false;
        const std::uint64_t version = Unsigned(h + 2, 2);
        if (version == 42) {
            firstDirectory = Unsigned(h + 4, 4);
            return true;
        }
        // BigTIFF keeps an 8-byte offset in a second half of the header. It is read only now,
        // because a classic header ends after 8 bytes.
        if (version != 43 || !Bytes(8, h + 8, 8))
            return false;
        bigTiff_ = true;
        firstDirectory = Unsigned(h + 8, 8);
        return true;
    }

    bool bigTiff() const { return bigTiff_; }

    bool Bytes(std::uint64_t at, unsigned char* out, std::size_t n)
    {
        // A read past the end leaves the stream failed, and every later read would fail with it.
        // Clearing first lets the walk go on after a bad entry.
        file_.clear();
        file_.seekg(std::streamoff(at));
        return bool(file_.read(reinterpret_cast<char*>(out), std::streamsize(n)));
    }

    std::uint64_t Unsigned(const unsigned char* p, int n) const
    {
        std::uint64_t v = 0;
        // Builds the value from its lowest byte up, whatever the host's own byte order. The bytes
        // 01 02 give 258 in a big-endian file and 513 in a little-endian one; n may be at most 8.
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t(p[big_ ? n - 1 - i : i]) << (8 * i);
        return v;
    }

    // One value of a numeric field type as a double; nothing for the types
    // a sample range is never stored in.
    std::optional<double> Value(int type, const unsigned char* p) const
    {
        switch (type) {
        case 1: return double(p[0]);                          // BYTE
        case 6: return double(std::int8_t(p[0]));             // SBYTE
        case 3: return double(Unsigned(p, 2));                // SHORT
        // The narrowing cast restores the sign: FF FF is read as 65535 and becomes -1.
        case 8: return double(std::int16_t(Unsigned(p, 2)));  // SSHORT
        case 4: return double(Unsigned(p, 4));                // LONG
        case 9: return double(std::int32_t(Unsigned(p, 4)));  // SLONG
        // A double holds whole numbers exactly up to 2^53; larger 64-bit values are rounded.
        case 16: return double(Unsigned(p, 8));               // LONG8
        case 17: return double(std::int64_t(Unsigned(p, 8))); // SLONG8
        case 11: {                                            // FLOAT
            const std::uint32_t bits = std::uint32_t(Unsigned(p, 4));
            float f;
            // The bits are already in host order here, so copying them gives the float itself.
            std::memcpy(&f, &bits, 4);
            return double(f);
        }
        case 12: { // DOUBLE
            const std::uint64_t bits = Unsigned(p, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        default: return std::nullopt;
        }
    }

private:
    std::ifstream file_;
    bool big_ = false;
    bool bigTiff_ = false;
};

// Must cover the same types as TiffFile::Value. Zero marks the others, text and rationals among
// them, and makes the caller skip the entry.
int TypeBytes(int type)
{
    switch (type) {
    case 1:
    case 6: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11: return 4;
    case 12:
    case 16:
    case 17: return 8;
    default: return 0;
    }
}

} // namespace

bool ReadTiffSampleTags(const std::filesystem::path& path, TiffSampleTags& tags)
{
    // Clears results of an earlier call, so a false return leaves the defaults.
    tags = TiffSampleTags{};
    TiffFile tiff(path);
    std::uint64_t directory = 0;
    if (!tiff.Header(directory))
        return false;
    const int countBytes = tiff.bigTiff() ? 8 : 2;
    const int entryBytes = tiff.bigTiff() ? 20 : 12;
    const int inlineBytes = tiff.bigTiff() ? 8 : 4;
    unsigned char head[8];
    if (!tiff.Bytes(directory, head, std::size_t(countBytes)))
        return false;
    const std::uint64_t entries = tiff.Unsigned(head, countBytes);
    // The limit also bounds the table, to 81920 bytes at 20 bytes an entry.
    if (entries == 0 || entries > 4096)
        return false;
    std::vector<unsigned char> table(std::size_t(entries) * std::size_t(entryBytes));
    if (!tiff.Bytes(directory + std::uint64_t(countBytes), table.data(), table.size()))
        return false;

    // Each range tag's lowest and highest value over its samples.
    std::optional<double> lowest[2], highest[2]; // [0] SMin/SMax, [1] Min/Max
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* e = table.data() + i * std::uint64_t(entryBytes);
        const int tag = int(tiff.Unsigned(e, 2));
        const int type = int(tiff.Unsigned(e + 2, 2));
        const std::uint64_t count = tiff.Unsigned(e + 4, tiff.bigTiff() ? 8 : 4);
        // An entry is tag (2 bytes), type (2), count (4, or 8 in BigTIFF) and then the value
        // field, which puts that field at byte 8 or 12.
        const unsigned char* field = e + (tiff.bigTiff() ? 12 : 8);
        const int size = TypeBytes(type);
        // With at most 64 values of 8 bytes, no entry makes the code read more than 512 bytes;
        // long lists such as strip offsets are passed over.
        if (size == 0 || count == 0 || count > 64)
            continue;
        std::vector<unsigned char> values(std::size_t(count) * std::size_t(size));
        // Values that fit are stored in the field itself, otherwise it holds their file offset.
        // One DOUBLE is therefore behind an offset in a classic file but inline in BigTIFF.
        if (values.size() <= std::size_t(inlineBytes))
            std::memcpy(values.data(), field, values.size());
        else if (!tiff.Bytes(tiff.Unsigned(field, inlineBytes), values.data(), values.size()))
            continue;
        auto each = [&](auto keep) {
            for (std::uint64_t k = 0; k < count; ++k)
                if (const auto v = tiff.Value(type, values.data() + k * std::uint64_t(size)))
                    keep(*v);
        };
        auto low = [](std::optional<double>& into) {
            // The first value is taken as it is, later ones only if lower. Minimums of 10, 0 and 5
            // for three channels give 0, so one range spans all channels.
            return [&into](double v) { into = into ? std::min(*into, v) : v; };
        };
        auto high = [](std::optional<double>& into) {
            return [&into](double v) { into = into ? std::max(*into, v) : v; };
        };
        switch (tag) {
        // Photometric 0 is the TIFF value for white at zero.
        case 262: each([&](double v) { tags.minIsWhite = v == 0.0; }); break;
        case 340: each(low(lowest[0])); break;
        case 341: each(high(highest[0])); break;
        case 280: each(low(lowest[1])); break;
        case 281: each(high(highest[1])); break;
        default: break;
        }
    }
    // SMin/SMax win; Min/Max serve only when that pair is incomplete or not ascending. SMin 0 and
    // SMax 0 beside Min 0 and Max 4095 give 0 to 4095. A NaN limit fails the comparison too.
    for (int k = 0; k < 2 && !tags.hasRange; ++k) {
        if (lowest[k] && highest[k] && *highest[k] > *lowest[k]) {
            tags.hasRange = true;
            tags.min = *lowest[k];
            tags.max = *highest[k];
        }
    }
    // True means the directory was read, not that it had a range; hasRange tells that.
    return true;
}

} // namespace sorvane::formats
