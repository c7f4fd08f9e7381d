// The module's own writers (OwnWriters.h).
#include "io/formats/OwnWriters.h"

#include "io/formats/StripFill.h"
#include "io/formats/WrittenFile.h"
#include "io/Samples.h"

#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sorvane::formats {

// Returns four bytes a pixel, whether the picture has one colour or three. The request and its
// format are copied so that alpha can be marked as straight, as WebP wants it, without changing
// the caller's.
std::vector<std::uint8_t> EightBitRgba(const EncodeRequest& request, std::int32_t colours)
{
    PictureFormat unassociated = *request.source;
    unassociated.associatedAlpha = false;
    EncodeRequest r = request;
    r.source = &unassociated;
    const std::int32_t w = r.red->width, h = r.red->height;
    // Counted at 4 bytes a pixel, the most either buffer below needs.
    const std::size_t pixels = CheckedElementCount(std::uint64_t(w), std::uint64_t(h), 4);
    std::vector<std::uint8_t> samples(pixels * std::size_t(colours + 1));
    const bool same = r.source->depth == SampleDepth::UInt8;
    const double max = AlphaMax(r.source->depth);
    FillStrip(
        samples.data(), r, colours, true, 0, h, [](float v) { return SampleToByte(std::clamp(v, 0.0f, 255.0f)); },
        [&](float v) {
            // Deeper alpha is scaled to a byte: with a max of 65535, 13107 gives 13107 * 255 /
            // 65535 = 51. Alpha of 8 bits is taken as it is.
            return same ? std::uint8_t(v) : SampleToByte(std::clamp(float(double(v) * 255.0 / max), 0.0f, 255.0f));
        });
    if (colours == 1) { // grey and alpha: spread over the three colours
        std::vector<std::uint8_t> rgba(pixels * 4);
        // A pair of grey 200 and alpha 128 becomes 200, 200, 200, 128.
        for (std::size_t i = 0; i < pixels; ++i) {
            rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = samples[2 * i];
            rgba[4 * i + 3] = samples[2 * i + 1];
        }
        return rgba;
    }
    return samples;
}

bool EncodeWebpWithAlpha(int fd, const EncodeRequest& r, std::int32_t colours, bool& opaque, std::string& why)
{
    const std::int32_t w = r.red->width, h = r.red->height;
    const std::vector<std::uint8_t> rgba = EightBitRgba(r, colours);
    opaque = true;
    // Looks at each fourth byte, the alpha, and stops at the first that is not 255. The answer is
    // set before encoding, so the caller has it even on failure.
    for (std::size_t i = 3; i < rgba.size() && opaque; i += 4)
        opaque = rgba[i] == 255;
    std::uint8_t* encoded = nullptr;
    // The library allocates the result, which has to go back through WebPFree; a size of 0 means
    // failure.
    const std::size_t size =
        WebPEncodeRGBA(rgba.data(), w, h, 4 * w, float(std::clamp(r.options->webpQuality, 1, 100)), &encoded);
    if (size == 0 || encoded == nullptr) {
        why = "the WebP encoder failed";
        return false;
    }
    // The outcome is kept so that the buffer is freed after a failed write too.
    const bool ok = WriteFrom(fd, reinterpret_cast<const char*>(encoded), size, why);
    WebPFree(encoded);
    return ok;
}

bool EncodeWidePnm(int fd, const EncodeRequest& r, std::int32_t colours, std::string& why)
{
    const std::int32_t w = r.red->width, h = r.red->height;
    // A maximum of 65535 makes each sample two bytes. P5 is grey, P6 is RGB; neither has room for
    // alpha.
    const std::string header =
        std::string(colours == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
    if (!WriteFrom(fd, header.data(), header.size(), why))
        return false;
    const std::size_t rowSamples = std::size_t(w) * std::size_t(colours);
    // At least one row, even when it is larger than a strip, and no more than the picture has.
    const std::int32_t stripRows =
        std::int32_t(std::clamp<std::size_t>(kStripBytes / (rowSamples * 2), 1, std::size_t(h)));
    std::vector<std::uint16_t> samples(rowSamples * std::size_t(stripRows));
    std::vector<char> bytes(samples.size() * 2);
    for (std::int32_t y0 = 0; y0 < h; y0 += stripRows) {
        const std::int32_t rows = std::min(stripRows, h - y0);
        FillStrip(
            samples.data(), r, colours, false, y0, rows, [](float v) { return SampleToWord(v); },
            [](float) { return std::uint16_t(0); });
        const std::size_t n = rowSamples * std::size_t(rows);
        for (std::size_t i = 0; i < n; ++i) {
            // PNM puts the high byte first: 0x1234 is written as 12 34.
            bytes[2 * i] = char(samples[i] >> 8);
            bytes[2 * i + 1] = char(samples[i] & 0xFF);
        }
        if (!WriteAt(fd, bytes.data(), 2 * n, header.size() + std::uint64_t(y0) * rowSamples * 2, why))
            return false;
    }
    return true;
}

// FITS is built of 2880-byte blocks: the header is filled up with spaces, the data with zeros.
// Rows run from the bottom up and numbers are big-endian, so each strip is turned over before it
// is written.
bool EncodeGreyFits(int fd, const EncodeRequest& r, bool floats, std::string& why)
{
    constexpr std::size_t kBlock = 2880;
    const std::int32_t w = r.red->width, h = r.red->height;
    // One 80-character card: the key in 8, "= ", the value right-aligned in 20, then spaces.
    // Longer keys or values would wrap the subtractions.
    const auto card = [](const std::string& key, const std::string& value) {
        std::string c = key + std::string(8 - key.size(), ' ') + "= " + std::string(20 - value.size(), ' ') + value;
        return c + std::string(80 - c.size(), ' ');
    };
    std::string header = card("SIMPLE", "T") + card("BITPIX", floats ? "-32" : "8") + card("NAXIS", "2") +
                         card("NAXIS1", std::to_string(w)) + card("NAXIS2", std::to_string(h));
    header += "END" + std::string(77, ' ');
    // Six cards are 480 characters, rounded up to one block of 2880.
    header.resize((header.size() + kBlock - 1) / kBlock * kBlock, ' ');
    if (!WriteFrom(fd, header.data(), header.size(), why))
        return false;
    const std::size_t sampleBytes = floats ? 4 : 1, rowBytes = std::size_t(w) * sampleBytes;
    const std::int32_t stripRows = std::int32_t(std::clamp<std::size_t>(kStripBytes / rowBytes, 1, std::size_t(h)));
    std::vector<float> unit(floats ? std::size_t(w) * std::size_t(stripRows) : 0);
    std::vector<std::uint8_t> bytes(std::size_t(stripRows) * rowBytes);
    std::vector<char> file(bytes.size());
    const std::uint64_t data = CheckedElementCount(std::uint64_t(w), std::uint64_t(h), sampleBytes) * sampleBytes;
    for (std::int32_t y0 = 0; y0 < h; y0 += stripRows) {
        const std::int32_t rows = std::min(stripRows, h - y0);
        if (floats)
            FillStrip(
                unit.data(), r, 1, false, y0, rows, [](float v) { return SampleToUnit(v); },
                [](float) { return 0.0f; });
        else
            FillStrip(
                bytes.data(), r, 1, false, y0, rows, [](float v) { return SampleToByte(std::clamp(v, 0.0f, 255.0f)); },
                [](float) { return std::uint8_t(0); });
        // Picture row y0 + i is the file's row h - 1 - (y0 + i).
        for (std::int32_t i = 0; i < rows; ++i) {
            // With 10 rows in strips of 4, the first strip fills file rows 6 to 9, and its top row
            // goes last, to row 9.
            char* to = file.data() + std::size_t(rows - 1 - i) * rowBytes;
            if (floats) {
                for (std::int32_t x = 0; x < w; ++x) {
                    std::uint32_t u = 0;
                    // The float's bits are taken as an integer and written from the top byte down:
                    // 1.0 is 3F 80 00 00.
                    std::memcpy(&u, &unit[std::size_t(i) * std::size_t(w) + std::size_t(x)], 4);
                    for (int b = 0; b < 4; ++b)
                        to[4 * x + b] = char(u >> (24 - 8 * b));
                }
            } else {
                std::memcpy(to, bytes.data() + std::size_t(i) * rowBytes, rowBytes);
            }
        }
        if (!WriteAt(fd, file.data(), std::size_t(rows) * rowBytes,
                     header.size() + std::uint64_t(h - y0 - rows) * rowBytes, why))
            return false;
    }
    // 3000 bytes of data need 2760 more. The outer remainder turns a full block of padding into
    // none when the data already ends on a boundary.
    const std::string padding((kBlock - data % kBlock) % kBlock, '\0');
    return WriteAt(fd, padding.data(), padding.size(), header.size() + data, why);
}

} // namespace sorvane::formats
