// Photoshop files' rows, raw or PackBits, of the merged picture or of the
// first layer as ReadPlainPsdLayout found them, made the samples the module
// spreads: CMYK and indexed as RGB, bitmap as grey.
#include "io/formats/PlainPsd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvane::formats {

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
    const std::size_t areaW = std::size_t(psd.areaW);
    const std::size_t sampleBytes = std::size_t(std::max(psd.fileBits / 8, 1));
    const std::size_t rowLength = std::size_t(RowLength(areaW, psd.fileBits));
    const std::int32_t fc = psd.fileChannels;
    std::vector<unsigned char> packed, plane(rowLength * std::size_t(fc));
    std::vector<double> v(static_cast<std::size_t>(fc));
    const double full = psd.bits == 8 ? 255.0 : psd.bits == 16 ? 65535.0 : 1.0;
    const std::int32_t modeChannels = psd.mode == kRgb ? 3 : psd.mode == kCmyk ? 4 : 1;
    const std::int32_t colours = psd.mode == kGrey || psd.mode == kBitmap ? 1 : 3;
    const bool alpha = psd.channels == colours + 1;
    const bool fileAlpha = fc > modeChannels;
    const char* what = psd.fromLayer ? "its first layer" : "its merged picture";
    for (std::int32_t dy = 0; dy < rows; ++dy) {
        const std::int64_t ry = std::int64_t(y0) + dy - psd.top;
        const bool rowInside = ry >= 0 && ry < psd.areaH;
        for (std::int32_t c = 0; rowInside && c < fc; ++c) {
            const std::size_t k = std::size_t(c) * std::size_t(psd.areaH) + std::size_t(ry);
            unsigned char* dst = plane.data() + std::size_t(c) * rowLength;
            file.clear();
            file.seekg(std::streamoff(psd.rowAt[k]));
            if (psd.rle[std::size_t(c)] != 0) {
                packed.resize(psd.rowBytes[k]);
                if (!file.read(reinterpret_cast<char*>(packed.data()), std::streamsize(packed.size())) ||
                    !UnpackBits(packed.data(), packed.size(), dst, rowLength)) {
                    why =
                        std::string(what) + " is damaged: row " + std::to_string(ry) + " does not unpack to its width";
                    return false;
                }
            } else if (!file.read(reinterpret_cast<char*>(dst), std::streamsize(rowLength))) {
                why = "the file ends inside its picture";
                return false;
            }
        }
        for (std::size_t x = 0; x < w; ++x) {
            double out[4] = {0.0, 0.0, 0.0, 0.0};
            const std::int64_t lx = std::int64_t(x) - psd.left;
            // Around a layer's rectangle: transparent black.
            if (rowInside && lx >= 0 && lx < std::int64_t(areaW)) {
                const std::size_t at = std::size_t(lx);
                for (std::int32_t c = 0; c < fc; ++c) {
                    const unsigned char* row = plane.data() + std::size_t(c) * rowLength;
                    if (psd.fileBits == 1) {
                        // A set bit is black.
                        v[std::size_t(c)] = (row[at / 8] >> (7 - at % 8) & 1) != 0 ? 0.0 : 255.0;
                        continue;
                    }
                    const unsigned char* s = row + at * sampleBytes;
                    if (psd.fileBits == 8) {
                        v[std::size_t(c)] = s[0];
                    } else if (psd.fileBits == 16) {
                        v[std::size_t(c)] = double(std::uint32_t(s[0]) << 8 | s[1]);
                    } else {
                        const std::uint32_t bitsOf =
                            std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 8 | s[3];
                        float f;
                        std::memcpy(&f, &bitsOf, 4);
                        v[std::size_t(c)] = double(f);
                    }
                }
                if (psd.mode == kCmyk) {
                    // Photoshop stores CMYK with full scale as no ink.
                    for (int c = 0; c < 3; ++c)
                        out[c] = v[std::size_t(c)] * v[3] / full;
                } else if (psd.mode == kIndexed) {
                    const std::size_t index = std::size_t(v[0]);
                    for (std::size_t c = 0; c < 3; ++c)
                        out[c] = psd.palette[256 * c + index];
                } else {
                    for (int c = 0; c < colours; ++c)
                        out[c] = v[std::size_t(c)];
                }
                if (alpha) {
                    double a = fileAlpha ? v[std::size_t(fc - 1)] : full;
                    if (psd.mode == kIndexed && std::int32_t(v[0]) == psd.transparentIndex)
                        a = 0.0;
                    out[colours] = a;
                    // A transparent merged picture is blended over white: its
                    // colours are taken back off it, held in range.
                    if (psd.matted && a > 0.0 && a < full) {
                        for (int c = 0; c < colours; ++c)
                            out[c] = std::clamp((out[c] - (full - a)) * full / a, 0.0, full);
                    }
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
