// Photoshop files: the header, the lengths of the sections before the
// merged picture, the layer count, and the merged picture's rows (raw or
// PackBits). Layers are counted, never decoded.
#include "io/formats/PlainPsd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sorvane::formats {
namespace {

constexpr std::int32_t kGrey = 1, kRgb = 3, kCmyk = 4;

// Big-endian reads from a file whose size is known: every read checked.
struct Reader {
    std::ifstream& file;
    std::uint64_t size;

    bool Bytes(void* out, std::size_t n)
    {
        return file.read(static_cast<char*>(out), std::streamsize(n)) && std::size_t(file.gcount()) == n;
    }
    bool Be(std::uint64_t& v, int n)
    {
        unsigned char b[8];
        if (!Bytes(b, std::size_t(n)))
            return false;
        v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | b[i];
        return true;
    }
    std::uint64_t At() { return std::uint64_t(file.tellg()); }
    // Moves to `to`, which must lie within the file.
    bool Seek(std::uint64_t to)
    {
        if (to > size)
            return false;
        file.seekg(std::streamoff(to));
        return bool(file);
    }
};

struct Header {
    std::uint32_t version, channels, height, width, bits, mode;
};

bool ReadHeader(Reader& r, Header& h)
{
    unsigned char b[26];
    if (!r.Bytes(b, sizeof b) || std::memcmp(b, "8BPS", 4) != 0)
        return false;
    auto be = [&](int at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | b[at + i];
        return v;
    };
    h = {be(4, 2), be(12, 2), be(14, 4), be(18, 4), be(22, 2), be(24, 2)};
    return h.version == 1 || h.version == 2;
}

std::uint64_t FileSize(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : std::uint64_t(size);
}

// The layer count of a layer info block at the reader (after its length);
// 0 when the block is empty.
bool LayerCount(Reader& r, std::uint64_t length, std::int32_t& count)
{
    count = 0;
    if (length < 2)
        return true;
    std::uint64_t v = 0;
    if (!r.Be(v, 2))
        return false;
    count = std::int16_t(std::uint16_t(v));
    return true;
}

} // namespace

bool IsPlainPsd(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    Reader r{file, FileSize(path)};
    Header h{};
    if (!ReadHeader(r, h))
        return false;
    return (h.mode == kGrey || h.mode == kRgb || h.mode == kCmyk) && (h.bits == 8 || h.bits == 16 || h.bits == 32);
}

bool ReadPlainPsdLayout(const std::filesystem::path& path, PlainPsd& psd, std::string& why)
{
    psd = PlainPsd{};
    std::ifstream file(path, std::ios::binary);
    Reader r{file, FileSize(path)};
    Header h{};
    if (!ReadHeader(r, h)) {
        why = "it is not a Photoshop file";
        return false;
    }
    const bool psb = h.version == 2;
    const std::uint32_t most = psb ? 300000 : 30000;
    if (h.width == 0 || h.height == 0 || h.width > most || h.height > most) {
        why = "it declares no two-dimensional picture";
        return false;
    }
    const std::int32_t modeChannels = h.mode == kGrey ? 1 : h.mode == kRgb ? 3 : 4;
    if (h.channels < std::uint32_t(modeChannels) || h.channels > 56) {
        why = "it declares " + std::to_string(h.channels) + " channels, too few or too many for its colour mode";
        return false;
    }
    const std::string cutShort = "the file ends inside its Photoshop sections";
    std::uint64_t length = 0;
    // Colour mode data, then image resources: skipped by their lengths.
    for (int section = 0; section < 2; ++section) {
        if (!r.Be(length, 4) || !r.Seek(r.At() + length)) {
            why = cutShort;
            return false;
        }
    }
    // Layer and mask information: the layer count, and the end, where the
    // merged picture starts.
    const int wide = psb ? 8 : 4;
    if (!r.Be(length, wide)) {
        why = cutShort;
        return false;
    }
    const std::uint64_t layersEnd = r.At() + length;
    if (layersEnd > r.size) {
        why = cutShort;
        return false;
    }
    std::int32_t count = 0;
    bool layerRecords = false;
    if (length >= std::uint64_t(wide)) {
        std::uint64_t infoLength = 0;
        if (!r.Be(infoLength, wide) || !LayerCount(r, infoLength, count)) {
            why = cutShort;
            return false;
        }
        layerRecords = infoLength >= 2;
        // 16- and 32-bit files keep their layers in a tagged block after the
        // global mask (Lr16, Lr32); the count is the first field.
        std::uint64_t at = r.At() - (infoLength >= 2 ? 2 : 0) + infoLength;
        std::uint64_t maskLength = 0;
        if (count == 0 && r.Seek(at) && at + 4 <= layersEnd && r.Be(maskLength, 4)) {
            at += 4 + maskLength;
            while (at + 12 <= layersEnd && r.Seek(at)) {
                char tag[8];
                if (!r.Bytes(tag, 8) || (std::memcmp(tag, "8BIM", 4) != 0 && std::memcmp(tag, "8B64", 4) != 0))
                    break;
                const bool layered = std::memcmp(tag + 4, "Lr16", 4) == 0 || std::memcmp(tag + 4, "Lr32", 4) == 0 ||
                                     std::memcmp(tag + 4, "Layr", 4) == 0;
                std::uint64_t blockLength = 0;
                if (!r.Be(blockLength, psb && layered ? 8 : 4))
                    break;
                if (layered) {
                    if (LayerCount(r, blockLength, count))
                        layerRecords = blockLength >= 2;
                    break;
                }
                at = r.At() + ((blockLength + 3) & ~std::uint64_t(3));
            }
        }
    }
    psd.width = std::int32_t(h.width);
    psd.height = std::int32_t(h.height);
    psd.bits = std::int32_t(h.bits);
    psd.mode = std::int32_t(h.mode);
    psd.layers = std::abs(count);
    // The channel after the mode's is transparency where the layer count
    // says so; in a file without layers it is read as alpha, as image
    // libraries read such files. (A layered file's further channels are
    // saved selections.)
    const bool alpha = h.channels > std::uint32_t(modeChannels) && (count < 0 || !layerRecords);
    psd.matted = alpha && count < 0;
    psd.fileChannels = modeChannels + (alpha ? 1 : 0);
    psd.channels = (h.mode == kGrey ? 1 : 3) + (alpha ? 1 : 0);

    // The merged picture: its compression, then every channel's rows.
    std::uint64_t compression = 0;
    if (!r.Seek(layersEnd) || !r.Be(compression, 2)) {
        why = "it holds no merged picture (saved without compatibility), and its layers are not read";
        return false;
    }
    if (compression == 2 || compression == 3) {
        why = "its merged picture is ZIP-compressed, which cannot be read";
        return false;
    }
    if (compression > 1) {
        why = "its merged picture declares an unknown compression";
        return false;
    }
    const std::uint64_t rowLength = std::uint64_t(h.width) * (h.bits / 8);
    const std::size_t rowsKept = std::size_t(psd.fileChannels) * h.height;
    psd.rle = compression == 1;
    psd.rowAt.resize(rowsKept);
    std::uint64_t end = 0;
    if (!psd.rle) {
        const std::uint64_t start = r.At();
        for (std::size_t i = 0; i < rowsKept; ++i)
            psd.rowAt[i] = start + i * rowLength;
        end = start + rowsKept * rowLength;
    } else {
        // Every channel's row lengths come first, the rows after them.
        const std::uint64_t allRows = std::uint64_t(h.channels) * h.height;
        const int countBytes = psb ? 4 : 2;
        const std::uint64_t start = r.At() + allRows * countBytes;
        if (start > r.size) {
            why = "the file ends inside its picture";
            return false;
        }
        psd.rowBytes.resize(rowsKept);
        std::vector<unsigned char> counts(std::size_t(rowsKept) * countBytes);
        if (!r.Bytes(counts.data(), counts.size())) {
            why = "the file ends inside its picture";
            return false;
        }
        std::uint64_t at = start;
        for (std::size_t i = 0; i < rowsKept; ++i) {
            std::uint32_t n = 0;
            for (int k = 0; k < countBytes; ++k)
                n = n << 8 | counts[i * countBytes + std::size_t(k)];
            psd.rowAt[i] = at;
            psd.rowBytes[i] = n;
            at += n;
        }
        end = at;
    }
    if (end > r.size) {
        why = "the file ends inside its picture";
        return false;
    }
    return true;
}

namespace {

// One PackBits row into `out` of exactly `n` bytes; false when the data runs
// out or overruns the row.
bool UnpackBits(const unsigned char* in, std::size_t inBytes, unsigned char* out, std::size_t n)
{
    std::size_t i = 0, o = 0;
    while (o < n) {
        if (i >= inBytes)
            return false;
        const int header = std::int8_t(in[i++]);
        if (header == -128)
            continue;
        if (header >= 0) {
            const std::size_t run = std::size_t(header) + 1;
            if (run > inBytes - i || run > n - o)
                return false;
            std::memcpy(out + o, in + i, run);
            i += run;
            o += run;
        } else {
            const std::size_t run = std::size_t(1 - header);
            if (i >= inBytes || run > n - o)
                return false;
            std::memset(out + o, in[i++], run);
            o += run;
        }
    }
    return true;
}

} // namespace

bool ReadPlainPsdRows(std::ifstream& file, const PlainPsd& psd, std::int32_t y0, std::int32_t rows, void* samples,
                      std::string& why)
{
    const std::size_t w = std::size_t(psd.width);
    const std::size_t sampleBytes = std::size_t(psd.bits / 8);
    const std::size_t rowLength = w * sampleBytes;
    const std::int32_t fc = psd.fileChannels;
    std::vector<unsigned char> packed, plane(rowLength * std::size_t(fc));
    std::vector<double> v(static_cast<std::size_t>(fc));
    const double full = psd.bits == 8 ? 255.0 : psd.bits == 16 ? 65535.0 : 1.0;
    const bool cmyk = psd.mode == kCmyk;
    const std::int32_t colours = psd.mode == kGrey ? 1 : 3;
    for (std::int32_t dy = 0; dy < rows; ++dy) {
        const std::size_t y = std::size_t(y0 + dy);
        for (std::int32_t c = 0; c < fc; ++c) {
            const std::size_t k = std::size_t(c) * std::size_t(psd.height) + y;
            unsigned char* dst = plane.data() + std::size_t(c) * rowLength;
            file.seekg(std::streamoff(psd.rowAt[k]));
            if (psd.rle) {
                packed.resize(psd.rowBytes[k]);
                if (!file.read(reinterpret_cast<char*>(packed.data()), std::streamsize(packed.size())) ||
                    !UnpackBits(packed.data(), packed.size(), dst, rowLength)) {
                    why = "its merged picture is damaged: row " + std::to_string(y) + " does not unpack to its width";
                    return false;
                }
            } else if (!file.read(reinterpret_cast<char*>(dst), std::streamsize(rowLength))) {
                why = "the file ends inside its picture";
                return false;
            }
        }
        for (std::size_t x = 0; x < w; ++x) {
            for (std::int32_t c = 0; c < fc; ++c) {
                const unsigned char* s = plane.data() + std::size_t(c) * rowLength + x * sampleBytes;
                if (psd.bits == 8) {
                    v[std::size_t(c)] = s[0];
                } else if (psd.bits == 16) {
                    v[std::size_t(c)] = double(std::uint32_t(s[0]) << 8 | s[1]);
                } else {
                    const std::uint32_t bitsOf = std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 |
                                                 std::uint32_t(s[2]) << 8 | s[3];
                    float f;
                    std::memcpy(&f, &bitsOf, 4);
                    v[std::size_t(c)] = double(f);
                }
            }
            double out[4];
            // Photoshop stores CMYK with full scale as no ink.
            if (cmyk) {
                for (int c = 0; c < 3; ++c)
                    out[c] = v[std::size_t(c)] * v[3] / full;
            } else {
                for (int c = 0; c < colours; ++c)
                    out[c] = v[std::size_t(c)];
            }
            const bool alpha = psd.channels == colours + 1;
            if (alpha) {
                const double a = v[std::size_t(fc - 1)];
                out[colours] = a;
                // A transparent merged picture is blended over white: its
                // colours are taken back off it, held in range.
                if (psd.matted && a > 0.0 && a < full) {
                    for (int c = 0; c < colours; ++c)
                        out[c] = std::clamp((out[c] - (full - a)) * full / a, 0.0, full);
                }
            }
            const std::size_t at = (std::size_t(dy) * w + x) * std::size_t(psd.channels);
            for (std::int32_t c = 0; c < psd.channels; ++c) {
                if (psd.bits == 8)
                    static_cast<std::uint8_t*>(samples)[at + std::size_t(c)] = std::uint8_t(std::nearbyint(out[c]));
                else if (psd.bits == 16)
                    static_cast<std::uint16_t*>(samples)[at + std::size_t(c)] = std::uint16_t(std::nearbyint(out[c]));
                else
                    static_cast<float*>(samples)[at + std::size_t(c)] = float(out[c]);
            }
        }
    }
    return true;
}

} // namespace sorvane::formats
