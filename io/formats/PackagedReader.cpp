#include "io/formats/PackagedReader.h"
#include "core/AsciiText.h"

#include "io/formats/FitsRows.h"
#include "io/formats/HeaderChecks.h"
#include "io/formats/Jpeg2000Grid.h"
#include "io/formats/PlainWebp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unistd.h>

namespace sorvane::formats {
namespace {

// The format as a person names it.
std::string FormatTitle(const std::string& format)
{
    static const std::pair<const char*, const char*> kTitles[] = {
        {"jpeg", "JPEG"}, {"png", "PNG"},   {"tiff", "TIFF"},          {"openexr", "OpenEXR"},
        {"webp", "WebP"}, {"gif", "GIF"},   {"jpeg2000", "JPEG 2000"}, {"sgi", "SGI"},
        {"dds", "DDS"},   {"ico", "ICO"},   {"hdr", "Radiance HDR"},   {"pnm", "PNM"},
        {"fits", "FITS"}, {"heif", "HEIF"}, {"targa", "TGA"}};
    for (const auto& [name, title] : kTitles)
        if (format == name)
            return title;
    return AsciiLower(format);
}

// Samples of `type` mapped by `map` into `out` of `depth`: 8 and 16 bits
// rounded and held in range, floats on 0..1 in double rounded once.
void MapSamples(OIIO::TypeDesc type, const void* in, std::size_t n, const IntegerSamples& map, SampleDepth depth,
                void* out)
{
    const double span = map.hi - map.lo;
    std::size_t i = 0;
    EachSample(type, in, n, [&](double v) {
        double x = (v - map.lo) / span;
        if (map.invert)
            x = 1.0 - x;
        if (depth == SampleDepth::Float) {
            static_cast<float*>(out)[i++] = float(x);
            return;
        }
        const double full = depth == SampleDepth::UInt8 ? 255.0 : 65535.0;
        const double q = std::clamp(std::nearbyint(x * full), 0.0, full);
        if (depth == SampleDepth::UInt8)
            static_cast<std::uint8_t*>(out)[i++] = std::uint8_t(q);
        else
            static_cast<std::uint16_t*>(out)[i++] = std::uint16_t(q);
    });
}

// CMYK samples (and alpha), `inks` channels a pixel, made RGB as libtiff's
// and ImageMagick's readers make them: each colour (1 - ink)(1 - black), in
// double, rounded to the depth; alpha as it is.
template <typename T>
void InksToRgb(const T* in, std::size_t n, std::int32_t inks, double full, T* out)
{
    const std::size_t step = std::size_t(inks);
    const std::size_t outStep = step - 1;
    for (std::size_t i = 0; i < n; ++i, in += step, out += outStep) {
        const double white = full - double(in[3]);
        for (int c = 0; c < 3; ++c) {
            const double v = (full - double(in[c])) * white / full;
            out[c] = std::is_floating_point_v<T> ? T(v) : T(std::nearbyint(v));
        }
        if (inks == 5)
            out[3] = in[4];
    }
}

void InksToRgb(SampleDepth depth, const void* in, std::size_t n, std::int32_t inks, bool rgba, void* out)
{
    if (rgba) {
        const auto* s = static_cast<const std::uint8_t*>(in);
        auto* d = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; ++i, s += 4, d += 3)
            std::memcpy(d, s, 3);
        return;
    }
    if (depth == SampleDepth::UInt8)
        InksToRgb(static_cast<const std::uint8_t*>(in), n, inks, 255.0, static_cast<std::uint8_t*>(out));
    else if (depth == SampleDepth::UInt16)
        InksToRgb(static_cast<const std::uint16_t*>(in), n, inks, 65535.0, static_cast<std::uint16_t*>(out));
    else
        InksToRgb(static_cast<const float*>(in), n, inks, 1.0, static_cast<float*>(out));
}

} // namespace

SampleDepth DepthOf(OIIO::TypeDesc type)
{
    switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: return SampleDepth::UInt8;
    case OIIO::TypeDesc::UINT16: return SampleDepth::UInt16;
    case OIIO::TypeDesc::HALF: return SampleDepth::Half;
    default: return SampleDepth::Float;
    }
}

std::size_t ReadSampleBytes(SampleDepth depth)
{
    return depth == SampleDepth::UInt8 ? 1 : depth == SampleDepth::UInt16 ? 2 : 4;
}

bool Fail(LoadResult& result, PictureStatus status, const std::filesystem::path& path, const std::string& reason)
{
    result.status = status;
    result.message = "Cannot read " + path.string() + ": " + reason;
    result.error.file = path;
    result.error.reason = reason;
    return false;
}

std::string DecoderSays(const std::string& format, const std::string& what, const std::string& library)
{
    const std::string text = OneLine(library);
    // A decoder that cannot allocate what a header declares was handed a
    // damaged header: no shortage of this machine's memory.
    if (text.find("bad_alloc") != std::string::npos)
        return what + ": it declares more than the " + FormatTitle(format) +
               " decoder can allocate, so its header is damaged (" + text + ")";
    return what + " (" + FormatTitle(format) + " decoder: " + text + ")";
}
bool IsInteger(OIIO::TypeDesc t)
{
    switch (t.basetype) {
    case OIIO::TypeDesc::UINT8:
    case OIIO::TypeDesc::INT8:
    case OIIO::TypeDesc::UINT16:
    case OIIO::TypeDesc::INT16:
    case OIIO::TypeDesc::UINT32:
    case OIIO::TypeDesc::INT32:
    case OIIO::TypeDesc::UINT64:
    case OIIO::TypeDesc::INT64: return true;
    default: return false;
    }
}

bool PackagedReader::FileRows(std::int32_t y0, std::int32_t rows, OIIO::TypeDesc type, void* out)
{
    const OIIO::ImageSpec& s = *spec;
    const bool read = tiled ? in->read_tiles(0, 0, s.x, s.x + s.width, s.y + y0, s.y + y0 + rows, s.z, s.z + 1, 0,
                                             s.nchannels, type, out)
                            : in->read_scanlines(0, 0, s.y + y0, s.y + y0 + rows, s.z, 0, s.nchannels, type, out);
    // A decoder can also report damage after returning success.
    return read && !in->has_error();
}

bool PackagedReader::NativeRows(std::int32_t y0, std::int32_t rows)
{
    native.resize(std::size_t(rows) * std::size_t(spec->width) * std::size_t(spec->nchannels) * spec->format.size());
    return FileRows(y0, rows, spec->format, native.data());
}

bool PackagedReader::Rows(std::int32_t y0, std::int32_t rows, void* strip)
{
    const std::size_t rowBytes = layout.rowBytes();
    if (cmykInks) {
        const std::size_t n = std::size_t(rows) * std::size_t(spec->width);
        inks.resize(n * std::size_t(spec->nchannels) * layout.sampleBytes());
        if (inksByPlanes ? !tiffInks.ReadRows(y0, rows, inks.data(), inksWhy)
                         : !FileRows(y0, rows, TypeOf(layout.depth), inks.data()))
            return false;
        InksToRgb(layout.depth, inks.data(), n, spec->nchannels, inksAsRgba, strip);
        return true;
    }
    if (paletteWithAlpha || webp) {
        if (wholePicture.empty() &&
            !(paletteWithAlpha
                  ? ReadPaletteTiffWithAlpha(path, paletteTiff, wholePicture, wholeWhy)
                  : ReadWebpPixels(path, spec->width, spec->height, spec->nchannels, wholePicture, wholeWhy)))
            return false;
        std::memcpy(strip, wholePicture.data() + std::size_t(y0) * rowBytes, std::size_t(rows) * rowBytes);
        return true;
    }
    if (integer.active) {
        if (!NativeRows(y0, rows))
            return false;
        MapSamples(spec->format, native.data(), native.size() / spec->format.size(), integer, layout.depth, strip);
        return true;
    }
    // Asked for in the file's own sample type, the samples come straight
    // from the decoder; otherwise OpenImageIO converts them through a
    // 64 MB buffer of its own for every strip.
    const OIIO::TypeDesc type = TypeOf(layout.depth);
    return FileRows(y0, rows, spec->format == type && spec->channelformats.empty() ? OIIO::TypeDesc::UNKNOWN : type,
                    strip);
}

bool PackagedReader::Open(const std::filesystem::path& path, const std::string& format, const OIIO::ImageSpec& config,
                          OIIO::ImageSpec& spec, LoadResult& result)
{
    this->spec = &spec;
    this->path = path;
    webp = format == "webp";
    const std::string name = path.string();
    in = OIIO::ImageInput::create(format);
    if (!in)
        return Fail(result, picture::Unreadable, path,
                    DecoderSays(format, "no decoder for it can be set up", OIIO::geterror()));
    if (std::string why; format == "jpeg2000" && !Jpeg2000GridIsFull(path, why))
        return Fail(result, picture::Unreadable, path, why);
    if (std::string why; format == "sgi" && !SgiRowTablesFit(path, why))
        return Fail(result, picture::Unreadable, path, why);
    if (std::string why; format == "gif" && !GifSizesFit(path, why))
        return Fail(result, picture::TooLarge, path, why);
    int reordered = -1;
    if (format == "fits" && FitsReaderNeedsRowFix()) {
        std::string why;
        bool tooLarge = false;
        if ((reordered = CopyFitsWithRowsInOrder(path, why, tooLarge)) < 0)
            return Fail(result, tooLarge ? picture::TooLarge : picture::Unreadable, path, why);
    }
    const bool opened = in->open(reordered < 0 ? name : "/proc/self/fd/" + std::to_string(reordered), spec, config);
    // The reader keeps the copy open by a descriptor of its own.
    if (reordered >= 0)
        ::close(reordered);
    if (!opened)
        return Fail(result, picture::Unreadable, path,
                    DecoderSays(format, "it cannot be opened: the file is damaged, cut short or of a kind not read",
                                in->geterror()));
    // Its metadata stays OpenImageIO's; its pixels are RGBA read here.
    if (format == "tiff" && spec.get_int_attribute("tiff:PhotometricInterpretation", 2) == 3 &&
        IsPaletteTiffWithAlpha(path, paletteTiff)) {
        paletteWithAlpha = true;
        spec.nchannels = 4;
        spec.set_format(OIIO::TypeDesc::UINT8);
        spec.channelformats.clear();
        spec.channelnames = {"R", "G", "B", "A"};
        spec.alpha_channel = 3;
        if (paletteTiff.associated)
            spec.erase_attribute("oiio:UnassociatedAlpha");
        else
            spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    // OpenImageIO 2.4.7 turns CMYK into RGB itself only for stripped files and
    // decodes a tiled one's four inks into a tile buffer sized for three
    // (heap damage); its separated samples as they are, turned into RGB
    // below, are read right in every layout.
    if (format == "tiff" && spec.get_int_attribute("tiff:PhotometricInterpretation", 2) == 5) {
        in->close();
        OIIO::ImageSpec raw = config;
        raw.attribute("oiio:RawColor", 1);
        if (!in->open(name, spec, raw))
            return Fail(result, picture::Unreadable, path,
                        DecoderSays(format, "its inks cannot be read", in->geterror()));
        if (spec.nchannels != 4 && spec.nchannels != 5)
            return Fail(result, picture::Unreadable, path,
                        "it is a separated TIFF of " + std::to_string(spec.nchannels) +
                            " inks; only CMYK, with or without alpha, can be read");
        cmykInks = true;
        // JPEG-compressed inks it hands to libtiff's RGBA reader, which
        // makes them RGB itself (the fourth channel an opaque alpha).
        const int compression = spec.get_int_attribute("tiff:Compression", 1);
        inksAsRgba = compression == 6 || compression == 7;
        // Separate planes it reads row by row, which compressed strips
        // refuse, and JPEG-compressed inks with alpha lose their alpha in
        // the RGBA reader: these are read strip by strip (or tile by
        // tile), each plane by its index, and made RGB as the others.
        if (spec.get_int_attribute("tiff:PlanarConfiguration", 1) == 2 || (inksAsRgba && spec.nchannels == 5)) {
            std::string why;
            if (!tiffInks.Open(path, why))
                return Fail(result, picture::Unreadable, path, DecoderSays(format, "its inks cannot be read", why));
            if (tiffInks.Channels() != spec.nchannels ||
                std::size_t(tiffInks.SampleBytes()) != ReadSampleBytes(DepthOf(spec.format)))
                return Fail(result, picture::Unreadable, path, "its inks are stored unlike its tags declare");
            inksAsRgba = false;
            inksByPlanes = true;
        }
    }

    return true;
}

} // namespace sorvane::formats
