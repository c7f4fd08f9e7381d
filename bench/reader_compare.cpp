// One file through the module's own reader for its format, for
// reader_compare.py, which reads the same file through ImageMagick and
// libvips and compares (a scratch tool, no Google Benchmark):
//   sorvane_reader_compare FORMAT FILE OUT
// FORMAT is the module's name for it (pnm, dds, targa, psd, ico, jpeg2000,
// openexr, webp). Writes the samples to OUT as RGBA, 16 bits a sample,
// little-endian (grey spread over the colours, 8 bits times 257, floats on
// 0..1 times 65535 rounded and held in range, no alpha as 65535), and prints
// one line: "ok W H CHANNELS BITS MICROSECONDS", "refused WHY" or
// "not-taken" (exit 0, 3 and 4). The time is the decode alone: open, the
// size guard and rows.
#include "io/formats/OwnReaders.h"
#include "io/formats/PlainWebp.h"
#include "io/SizeGuard.h"

#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace sorvane::formats;

namespace {

struct Decoded {
    ReaderLayout layout;
    std::vector<unsigned char> samples;
};

// Rows one strip of 64 at a time, as the module asks for them.
int ReadOwn(const std::string& format, const char* file, Decoded& d, std::string& why)
{
    std::unique_ptr<OwnReader> reader = OwnReaderFor(format, file);
    if (!reader)
        return 4;
    if (!reader->Open(file, d.layout, why))
        return 3;
    const ReaderLayout& l = d.layout;
    const std::size_t rowBytes =
        std::size_t(l.width) * std::size_t(l.channels) * (l.floating ? 4 : std::size_t(l.bits / 8));
    // The module's guard between a reader's header and its rows, as it makes
    // it: a damaged header's size is refused before anything is allocated.
    const std::uint64_t pixels = std::uint64_t(l.width) * std::uint64_t(l.height);
    const std::uint64_t planes = 3 + ((l.channels == 2 || l.channels == 4) ? 1 : 0);
    const sorvane::DeclaredSize declared{l.width, l.height, rowBytes * std::uint64_t(l.height), 4096,
                                         pixels * 4 * planes};
    try {
        if (sorvane::CheckDeclaredSize(file, declared, why) != sorvane::SizeCheck::Fits)
            return 3;
    } catch (const std::bad_alloc&) {
        why = "it declares more than this machine's memory holds";
        return 3;
    }
    d.samples.resize(rowBytes * std::size_t(l.height));
    for (std::int32_t y = 0; y < l.height; y += 64) {
        const std::int32_t rows = std::min(64, l.height - y);
        if (!reader->Rows(y, rows, d.samples.data() + std::size_t(y) * rowBytes, why)) {
            if (why.empty())
                why = "rows do not decode";
            return 3;
        }
    }
    return 0;
}

int ReadWebp(const char* file, Decoded& d, std::string& why)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK) {
        why = "its WebP header is damaged";
        return 3;
    }
    d.layout = {f.width, f.height, f.has_alpha ? 4 : 3, 8, false, true, false};
    std::vector<std::uint8_t> samples;
    if (!ReadWebpPixels(file, f.width, f.height, d.layout.channels, samples, why))
        return 3;
    d.samples.assign(samples.begin(), samples.end());
    return 0;
}

std::uint16_t Sample(const ReaderLayout& l, const unsigned char* s, std::size_t i)
{
    // (Half samples are handed out as floats too.)
    if (l.floating) {
        float v;
        std::memcpy(&v, s + 4 * i, 4);
        return std::uint16_t(std::clamp(std::nearbyint(double(v) * 65535.0), 0.0, 65535.0));
    }
    if (l.bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, s + 2 * i, 2);
        return v;
    }
    return std::uint16_t(s[i] * 257);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FORMAT FILE OUT\n", argv[0]);
        return 2;
    }
    const std::string format = argv[1];
    Decoded d;
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    const int status = format == "webp" ? ReadWebp(argv[2], d, why) : ReadOwn(format, argv[2], d, why);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (status == 4) {
        std::printf("not-taken\n");
        return 4;
    }
    if (status != 0) {
        std::printf("refused %s\n", why.c_str());
        return 3;
    }
    const ReaderLayout& l = d.layout;
    const std::size_t pixels = std::size_t(l.width) * std::size_t(l.height);
    std::vector<std::uint16_t> rgba(pixels * 4);
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::size_t at = p * std::size_t(l.channels);
        std::uint16_t* o = &rgba[4 * p];
        const bool grey = l.channels <= 2;
        for (int c = 0; c < 3; ++c)
            o[c] = Sample(l, d.samples.data(), at + (grey ? 0 : std::size_t(c)));
        o[3] =
            l.channels == 2 || l.channels == 4 ? Sample(l, d.samples.data(), at + std::size_t(l.channels) - 1) : 65535;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size() * 2));
    std::printf("ok %d %d %d %d%s %.0f\n", l.width, l.height, l.channels, l.bits, l.floating ? "f" : "", us);
    return out.good() ? 0 : 1;
}
