// The read-back of a written file: decoded strip by strip through the
// module's own reader and compared with the samples handed to the writer.
#include "io/formats/ReadBack.h"

#include "io/formats/ImageIo.h"

#include <OpenImageIO/typedesc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sorvane::formats {

bool Lossy(const std::string& format)
{
    static const std::set<std::string> lossy{"jpeg", "webp", "heif", "hdr", "gif"};
    return lossy.count(format) != 0;
}

namespace {

std::size_t DepthBytes(SampleDepth depth)
{
    return depth == SampleDepth::UInt8 ? 1 : depth == SampleDepth::UInt16 ? 2 : 4;
}

template <typename T>
bool SameSample(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>)
        return a == b || (std::isnan(a) && std::isnan(b));
    else
        return a == b;
}

// Whether `got` (the read-back's pixels of `gotChannels`) holds the written
// `want` of `wantChannels`. A reader may hand grey back as three equal
// colours and add an alpha channel that is opaque throughout (as GIF and
// ICO readers do); nothing written may be missing. With `opaqueOnly`,
// colours count only where alpha is full: where the file stores them by
// the other rule about alpha, or converts them to it and back, they change
// by rounding elsewhere.
template <typename T>
bool SameSamples(const T* got, std::int32_t gotChannels, const T* want, std::int32_t wantChannels, std::size_t pixels,
                 bool opaqueOnly, T full)
{
    const bool gotAlpha = gotChannels == 2 || gotChannels == 4, wantAlpha = wantChannels == 2 || wantChannels == 4;
    const std::int32_t gotColours = gotChannels - (gotAlpha ? 1 : 0), wantColours = wantChannels - (wantAlpha ? 1 : 0);
    for (std::size_t i = 0; i < pixels; ++i, got += gotChannels, want += wantChannels) {
        const T alpha = wantAlpha ? want[wantChannels - 1] : full;
        if (gotAlpha && !SameSample(got[gotChannels - 1], alpha))
            return false;
        if (opaqueOnly && alpha != full)
            continue;
        for (std::int32_t c = 0; c < gotColours; ++c)
            if (!SameSample(got[c], want[wantColours == 1 ? 0 : c]))
                return false;
    }
    return true;
}

// The strips of the read-back, compared as they come (the file never
// exists whole in memory beside the planes).
struct ReadBack {
    const Written* written = nullptr;
    std::vector<unsigned char> strip, expected;
    StripLayout layout;
    bool haveLayout = false;
    std::int64_t rowsSeen = 0;
    std::string problem;
};

thread_local ReadBack* t_readBack = nullptr;

std::string LayoutProblem(const StripLayout& l, const Written& w)
{
    const auto depthName = [](SampleDepth d) {
        return std::string(d == SampleDepth::UInt8 ? "8-bit" : d == SampleDepth::UInt16 ? "16-bit" : "float");
    };
    const SampleDepth want =
        w.depth == SampleDepth::UInt8 || w.depth == SampleDepth::UInt16 ? w.depth : SampleDepth::Float;
    if (l.storedW != w.w || l.storedH != w.h)
        return "it reads back as " + std::to_string(l.storedW) + " x " + std::to_string(l.storedH) +
               " pixels, not the " + std::to_string(w.w) + " x " + std::to_string(w.h) + " written";
    if (l.orientation != 1)
        return "it reads back turned or mirrored";
    // Grey may come back as colours, and an alpha channel may be added
    // (checked to be opaque); neither colours nor alpha may go.
    const bool alphaGone = (w.channels == 2 || w.channels == 4) && !l.hasAlpha();
    const bool coloursGone = w.channels >= 3 && l.channels <= 2;
    if (alphaGone || coloursGone || l.channels < w.channels)
        return "it reads back with " + std::to_string(l.channels) + " channels, not the " + std::to_string(w.channels) +
               " written";
    if (l.depth != want)
        return "it reads back as " + depthName(l.depth) + " samples, not the " + depthName(want) + " written";
    return {};
}

void* ReadBackBuffer(const StripLayout& layout, std::size_t bytes)
{
    ReadBack& b = *t_readBack;
    if (!b.haveLayout) {
        b.layout = layout;
        b.haveLayout = true;
        b.problem = LayoutProblem(layout, *b.written);
    }
    if (b.strip.size() < bytes)
        b.strip.resize(bytes);
    return b.strip.data();
}

bool ReadBackStrip(std::int32_t y0, std::int32_t rows)
{
    ReadBack& b = *t_readBack;
    const Written& w = *b.written;
    if (!b.problem.empty())
        return false;
    if (y0 != b.rowsSeen || rows < 1 || b.rowsSeen + rows > w.h) {
        b.problem = "its rows read back out of order";
        return false;
    }
    if (!w.lossy && w.rows) {
        const std::size_t pixels = std::size_t(rows) * std::size_t(w.w);
        const std::size_t samples = pixels * std::size_t(w.channels);
        const std::size_t bytes = samples * DepthBytes(w.depth);
        if (b.expected.size() < bytes)
            b.expected.resize(bytes);
        w.rows(b.expected.data(), y0, rows);
        if (w.half) { // as the writer stores them
            std::vector<std::uint16_t> halves(samples);
            OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, b.expected.data(), OIIO::TypeDesc::HALF, halves.data(),
                                       int(samples));
            OIIO::convert_pixel_values(OIIO::TypeDesc::HALF, halves.data(), OIIO::TypeDesc::FLOAT, b.expected.data(),
                                       int(samples));
        }
        const bool opaqueOnly = b.layout.hasAlpha() && (b.layout.dividesAlpha || w.colourMultiplied);
        const std::int32_t got = b.layout.channels;
        bool same = false;
        switch (w.depth) {
        case SampleDepth::UInt8:
            same = SameSamples(reinterpret_cast<const std::uint8_t*>(b.strip.data()), got,
                               reinterpret_cast<const std::uint8_t*>(b.expected.data()), w.channels, pixels, opaqueOnly,
                               std::uint8_t(255));
            break;
        case SampleDepth::UInt16:
            same = SameSamples(reinterpret_cast<const std::uint16_t*>(b.strip.data()), got,
                               reinterpret_cast<const std::uint16_t*>(b.expected.data()), w.channels, pixels,
                               opaqueOnly, std::uint16_t(65535));
            break;
        default:
            same = SameSamples(reinterpret_cast<const float*>(b.strip.data()), got,
                               reinterpret_cast<const float*>(b.expected.data()), w.channels, pixels, opaqueOnly, 1.0f);
        }
        if (!same) {
            b.problem = "its rows " + std::to_string(y0) + " to " + std::to_string(y0 + rows - 1) +
                        " read back unlike the samples written";
            return false;
        }
    }
    b.rowsSeen += rows;
    return true;
}

} // namespace

// Reads the file at `fd` back as the program would load it, the strips
// compared with what was written. False with `why` set on any difference or
// decoding error.
bool ReadsBackAsWritten(int fd, const Written& w, std::string& why)
{
    const std::filesystem::path self = "/proc/self/fd/" + std::to_string(fd);
    const std::string as = Recognise(self, w.format);
    if (as != w.format) {
        why = "the written file does not read back as " + w.format + (as.empty() ? "" : " (it reads as " + as + ")");
        return false;
    }
    ReadBack back;
    back.written = &w;
    ReadBack* const outer = t_readBack;
    t_readBack = &back;
    struct Restore {
        ReadBack* outer;
        ~Restore() { t_readBack = outer; }
    } restore{outer};
    // The planes being written are memory the read-back does not need again.
    static const Host host{nullptr,
                           [] {
                               const Written& w = *t_readBack->written;
                               return std::size_t(std::uint64_t(w.w) * std::uint64_t(w.h) * 16 +
                                                  g_host.cachedPlaneBytes());
                           },
                           &ReadBackBuffer, &ReadBackStrip};
    Picture picture;
    LoadResult result;
    bool read = false;
    try {
        read = ReadWith(host, self, w.format, picture, result, 0);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        result.error.reason = "its decoder failed (" + OneLine(e.what()) + ")";
    }
    if (!back.problem.empty()) {
        why = "the written file does not read back as the picture: " + back.problem;
        return false;
    }
    if (!read) {
        why = "the written file does not read back: " +
              (result.error.reason.empty() ? result.message : result.error.reason);
        return false;
    }
    if (back.rowsSeen != w.h) {
        why = "the written file reads back with " + std::to_string(back.rowsSeen) + " of its " + std::to_string(w.h) +
              " rows";
        return false;
    }
    return true;
}

} // namespace sorvane::formats
