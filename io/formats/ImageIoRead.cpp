// The picture-format module's reader: a file through one reader, chosen
// once (one of the module's own, OwnReaders.h, or OpenImageIO's), into the
// planes, strip by strip, with its metadata.
#include "io/formats/FitsRows.h"
#include "io/formats/HeaderChecks.h"
#include "io/formats/Jpeg2000Grid.h"
#include "io/formats/ImageIo.h"
#include "io/formats/MetadataBlocks.h"
#include "io/formats/OwnReaders.h"
#include "io/formats/PlainWebp.h"
#include "io/formats/TiffInks.h"
#include "io/formats/TiffPalette.h"
#include "io/formats/TiffSampleTags.h"
#include "io/Samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace sorvane::formats {
namespace {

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

// The format as a person names it.
std::string FormatTitle(const std::string& format)
{
    static const std::pair<const char*, const char*> kTitles[] = {
        {"jpeg", "JPEG"},   {"png", "PNG"},        {"tiff", "TIFF"},   {"openexr", "OpenEXR"}, {"webp", "WebP"},
        {"gif", "GIF"},     {"jpeg2000", "JPEG 2000"}, {"sgi", "SGI"}, {"dds", "DDS"},         {"ico", "ICO"},
        {"hdr", "Radiance HDR"}, {"pnm", "PNM"},   {"fits", "FITS"},   {"heif", "HEIF"},       {"targa", "TGA"}};
    for (const auto& [name, title] : kTitles)
        if (format == name)
            return title;
    return Lower(format);
}

// The program's own words for what failed, with the decoder's text after
// them, never alone.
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

// Float samples are on 0..1 where the filter's are on 0..255: a finite
// sample beyond the largest float / 255 would become infinite. Such a
// sample is no value a picture means; the file is refused, saying where.
bool FloatsFit(const StripLayout& layout, const void* strip, std::int32_t y0, std::int32_t rows, std::string& why)
{
    constexpr double kLargest = double(std::numeric_limits<float>::max()) / 255.0;
    const float* s = static_cast<const float*>(strip);
    const std::size_t n = std::size_t(rows) * std::size_t(layout.storedW) * std::size_t(layout.channels);
    const bool alpha = layout.hasAlpha();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = s[i];
        // (Alpha is kept on 0..1.)
        if (alpha && i % std::size_t(layout.channels) == std::size_t(layout.channels) - 1)
            continue;
        if (std::isfinite(v) && std::fabs(v) > kLargest) {
            const std::size_t pixel = i / std::size_t(layout.channels);
            char text[200];
            std::snprintf(text, sizeof text,
                          "stored pixel (%zu, %zu) holds the sample %.7g, beyond the largest the filter can hold "
                          "(%.7g, the largest float / 255)",
                          pixel % std::size_t(layout.storedW), std::size_t(y0) + pixel / std::size_t(layout.storedW),
                          v, kLargest);
            why = text;
            return false;
        }
    }
    return true;
}

// Fills `strip` with `rows` stored rows from row `y0` on, as the layout lays
// them out; false when the decoder fails.
using RowReader = std::function<bool(std::int32_t y0, std::int32_t rows, void* strip)>;

// Reads the picture strip by strip and spreads each strip over the planes,
// or hands each strip to a host that takes them raw. Strips start at
// multiples of `band` rows (a tiled file's tile height, a file of separate
// planes' rows per strip), which decoders read whole.
bool ReadStrips(const Host& host, const RowReader& readRows, const StripLayout& layout, Picture& picture,
                std::int32_t band, std::string& why, std::int32_t& failedRow, std::int32_t& failedEnd)
{
    const bool streamed = host.stripBuffer != nullptr && host.stripDecoded != nullptr;
    if (!streamed)
        SizePlanesFor(layout, picture, host.resizePlane);
    const std::int32_t storedH = layout.storedH;
    const std::size_t rowBytes = layout.rowBytes();
    const std::size_t fitting = std::max<std::size_t>(kStripBytes / rowBytes / std::size_t(band), 1) * std::size_t(band);
    const std::int32_t stripRows = std::int32_t(std::clamp<std::size_t>(fitting, 1, std::size_t(storedH)));
    const std::size_t stripBytes = CheckedElementCount(rowBytes, std::uint64_t(stripRows), 1);
    std::vector<unsigned char> own;
    if (!streamed)
        own.resize(stripBytes);
    for (std::int32_t y0 = 0; y0 < storedH; y0 += stripRows) {
        const std::int32_t rows = std::min(stripRows, storedH - y0);
        void* strip = streamed ? host.stripBuffer(layout, stripBytes) : own.data();
        failedRow = y0;
        failedEnd = y0 + rows - 1;
        if (!readRows(y0, rows, strip))
            return false;
        if (layout.depth == SampleDepth::Float && !FloatsFit(layout, strip, y0, rows, why))
            return false;
        if (streamed) {
            if (!host.stripDecoded(y0, rows))
                return false;
        } else {
            SpreadStrip(layout, strip, y0, rows, picture);
        }
    }
    return true;
}


// Attributes that describe the picture or its encoding rather than its
// EXIF, XMP or IPTC metadata, which travel as blocks.
bool PictureAttribute(const std::string& lower)
{
    static const std::set<std::string> kept{"xresolution", "yresolution", "resolutionunit",  "pixelaspectratio",
                                            "compression", "jpeg:subsampling", "oiio:colorspace", "oiio:gamma"};
    return kept.count(lower) != 0;
}

// An empty or all-NUL text: the JPEG writer's IPTC encoder cannot take one.
bool BlankText(const std::string& text)
{
    return text.find_first_not_of('\0') == std::string::npos;
}

// The ICC profile and the scalar attributes OpenImageIO read, as text. With
// the metadata blocks read (`blocks`), only the picture's own attributes;
// otherwise (a format Exiv2 does not read) every attribute, as the only
// record of the file's metadata.
PictureMetadata MetadataOf(const OIIO::ImageSpec& spec, PictureMetadata m, bool blocks)
{
    for (const OIIO::ParamValue& p : spec.extra_attribs) {
        const std::string name = p.name().string();
        const std::string lower = Lower(name);
        const OIIO::TypeDesc t = p.type();
        if (lower == "iccprofile" && t.basetype == OIIO::TypeDesc::UINT8) {
            const auto* bytes = static_cast<const char*>(p.data());
            m.icc.assign(bytes, bytes + t.size());
            continue;
        }
        if (blocks && !PictureAttribute(lower))
            continue;
        if (t == OIIO::TypeDesc::INT || t == OIIO::TypeDesc::UINT) {
            m.attributes.push_back({name, 'i', std::to_string(p.get_int())});
        } else if (t == OIIO::TypeDesc::FLOAT || t == OIIO::TypeDesc::DOUBLE) {
            char text[64];
            std::snprintf(text, sizeof text, "%.9g", double(p.get_float()));
            m.attributes.push_back({name, 'f', text});
        } else if (t == OIIO::TypeDesc::STRING && !BlankText(p.get_string())) {
            m.attributes.push_back({name, 's', p.get_string()});
        }
    }
    return m;
}

// Integer TIFF samples that OpenImageIO 2.4.7 would divide by their type's
// maximum are mapped here instead: v on [lo, hi] to 0..1, turned over for
// min-is-white, into the strip's sample type. (PackagedReaderFaults in
// tests/io/formats fails once it stops dividing 32-bit ones so.)
struct IntegerSamples {
    bool active = false;
    double lo = 0.0, hi = 1.0;
    bool invert = false;
};

bool IsInteger(OIIO::TypeDesc t)
{
    switch (t.basetype) {
    case OIIO::TypeDesc::UINT8: case OIIO::TypeDesc::INT8: case OIIO::TypeDesc::UINT16:
    case OIIO::TypeDesc::INT16: case OIIO::TypeDesc::UINT32: case OIIO::TypeDesc::INT32:
    case OIIO::TypeDesc::UINT64: case OIIO::TypeDesc::INT64: return true;
    default: return false;
    }
}

template <typename T, typename Each>
void EachSample(const void* samples, std::size_t n, Each each)
{
    const T* s = static_cast<const T*>(samples);
    for (std::size_t i = 0; i < n; ++i)
        each(double(s[i]));
}

// Calls `each` with every sample of `n` of `type`, as a double.
template <typename Each>
void EachSample(OIIO::TypeDesc type, const void* samples, std::size_t n, Each each)
{
    switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: EachSample<std::uint8_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT8: EachSample<std::int8_t>(samples, n, each); break;
    case OIIO::TypeDesc::UINT16: EachSample<std::uint16_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT16: EachSample<std::int16_t>(samples, n, each); break;
    case OIIO::TypeDesc::UINT32: EachSample<std::uint32_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT32: EachSample<std::int32_t>(samples, n, each); break;
    case OIIO::TypeDesc::UINT64: EachSample<std::uint64_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT64: EachSample<std::int64_t>(samples, n, each); break;
    default: break;
    }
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

// The packaged reader (OpenImageIO 2.4.7) opened on a file, with what its
// faults ask of the rows: CMYK inks read as they are and made RGB here, a
// palette TIFF with alpha read by libtiff.
struct PackagedReader {
    std::unique_ptr<OIIO::ImageInput> in;
    bool cmykInks = false;   // a CMYK TIFF: inks read, made RGB here
    bool inksAsRgba = false; // ... or made RGB by libtiff
    TiffInks tiffInks;       // ... or read by libtiff's strip and tile decoders
    bool inksByPlanes = false;
    PaletteTiff paletteTiff; // a palette TIFF with alpha, read by libtiff here
    bool paletteWithAlpha = false;

    // Set once the header is checked: the header, whether the file is
    // tiled, how integer samples are mapped, and the layout rows are for.
    const OIIO::ImageSpec* spec = nullptr;
    std::filesystem::path path;
    bool webp = false;
    bool tiled = false;
    IntegerSamples integer;
    StripLayout layout{};
    std::vector<unsigned char> native;      // stored rows in the file's own integer type
    std::vector<unsigned char> inks;        // a CMYK strip's inks
    std::vector<std::uint8_t> wholePicture; // decoded at once (WebP, palette TIFF)
    std::string wholeWhy, inksWhy;

    // Rows y0 .. y0 + rows - 1 of the file's channels, as `type`; y0 a
    // multiple of the band the caller reads in, rows too unless they end
    // the picture.
    bool FileRows(std::int32_t y0, std::int32_t rows, OIIO::TypeDesc type, void* out)
    {
        const OIIO::ImageSpec& s = *spec;
        const bool read = tiled ? in->read_tiles(0, 0, s.x, s.x + s.width, s.y + y0, s.y + y0 + rows, s.z, s.z + 1, 0,
                                                 s.nchannels, type, out)
                                : in->read_scanlines(0, 0, s.y + y0, s.y + y0 + rows, s.z, 0, s.nchannels, type, out);
        // A decoder can also report damage after returning success.
        return read && !in->has_error();
    }

    // Reads stored rows in the file's own integer type into `native`.
    bool NativeRows(std::int32_t y0, std::int32_t rows)
    {
        native.resize(std::size_t(rows) * std::size_t(spec->width) * std::size_t(spec->nchannels) *
                      spec->format.size());
        return FileRows(y0, rows, spec->format, native.data());
    }

    // Rows as the layout lays them out, by the one way this file's are read.
    bool Rows(std::int32_t y0, std::int32_t rows, void* strip)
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

    // Opens the file to its header in `spec`; false, with `result` filled,
    // where it cannot be read.
    bool Open(const std::filesystem::path& path, const std::string& format, const OIIO::ImageSpec& config,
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
        const bool opened =
            in->open(reordered < 0 ? name : "/proc/self/fd/" + std::to_string(reordered), spec, config);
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
};

} // namespace

bool ReadWith(const Host& host, const std::filesystem::path& path, const std::string& format, Picture& picture,
              LoadResult& result, std::uint64_t extraBytesPerPixel)
{
    const std::string name = path.string();
    // Colour samples exactly as stored, never multiplied by the alpha.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    OIIO::ImageSpec spec;
    // A reader of the module's own where the packaged one misreads the file;
    // its layout stands for the header OpenImageIO would have read.
    std::unique_ptr<OwnReader> own = OwnReaderFor(format, path);
    // Every other file: the packaged reader.
    PackagedReader packaged;
    std::unique_ptr<OIIO::ImageInput>& in = packaged.in;
    const bool& cmykInks = packaged.cmykInks;
    const bool& inksAsRgba = packaged.inksAsRgba;
    bool ownMoreFrames = false;
    if (own) {
        ReaderLayout l;
        if (std::string why; !own->Open(path, l, why))
            return Fail(result, picture::Unreadable, path, why);
        spec = OIIO::ImageSpec(l.width, l.height, l.channels,
                               !l.floating    ? (l.bits == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8)
                               : l.bits == 16 ? OIIO::TypeDesc::HALF
                                              : OIIO::TypeDesc::FLOAT);
        if (l.channels == 2 || l.channels == 4) {
            spec.alpha_channel = l.channels - 1;
            if (l.straightAlpha)
                spec.attribute("oiio:UnassociatedAlpha", 1);
        }
        ownMoreFrames = l.moreFrames;
    } else if (!packaged.Open(path, format, config, spec, result)) {
        return false;
    }

    // The file's channels as read, and the picture's (CMYK's four inks
    // become three colours).
    const std::int32_t fileChannels = spec.nchannels;
    const std::int32_t channels = cmykInks ? fileChannels - 1 : fileChannels;
    if (channels < 1 || channels > 4)
        return Fail(result, picture::Unreadable,
                    path, "it has " + std::to_string(channels) +
                        " channels; only grey, grey with alpha, RGB and RGBA pictures can be filtered");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth != 1)
        return Fail(result, picture::Unreadable, path, "it declares no two-dimensional picture");
    // Two channels are grey and alpha only when the file says the second is
    // alpha; two colour channels (a texture's red and green) are no picture
    // the filter can take.
    if (channels == 2 && spec.alpha_channel != 1)
        return Fail(result, picture::Unreadable,
                    path, "it has two channels that are not grey and alpha; only grey, grey with alpha, RGB and "
                             "RGBA pictures can be filtered");
    const bool hasAlpha = channels == 2 || channels == 4;
    // Asked to keep colours as stored, the reader marks the files whose
    // colours are stored unassociated; the others are multiplied by alpha.
    // These formats store colours as they are, whatever the reader marks
    // (WebP's are decoded here, straight).
    static const std::set<std::string> kStraightAlpha{"sgi", "dds", "webp", "png", "gif", "ico"};
    const bool associated = hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0 &&
                            (!cmykInks || spec.alpha_channel == 4) && kStraightAlpha.count(format) == 0;
    if (inksAsRgba && (fileChannels != 4 || spec.format != OIIO::TypeDesc::UINT8))
        return Fail(result, picture::Unreadable, path, "its JPEG-compressed inks come out of the decoder unlike CMYK");
    // Only the first frame, page or layer is read; whether there are more is
    // asked of a reader of its own, so that this one stays where it is.
    bool severalFrames = false;
    if (auto other = in ? OIIO::ImageInput::create(format) : nullptr; other && other->open(name, config)) {
        severalFrames = other->seek_subimage(1, 0);
    }
    // (A Photoshop file's layers are the frames after its merged picture, or
    // after the layer read where it has none.)
    if (own)
        severalFrames = ownMoreFrames;

    // Everything about the size is settled before a byte is allocated or
    // decoded: the planes and what the caller will build from them (the
    // decoded samples pass in strips; freed planes the program keeps for
    // reuse count as memory it has). No codec in use packs a real picture
    // into 4096 times fewer bytes.
    // Integer TIFF samples of other types than 8 and 16 bits unsigned have
    // no full scale every decoder agrees on. A declared sample range
    // (SMinSampleValue/SMaxSampleValue, else MinSampleValue/MaxSampleValue)
    // is their scale. Without one, 32- and 64-bit samples that all lie in
    // 0..255 or 0..65535 are 8- or 16-bit samples widened, as image libraries
    // write their 32-bit integer mode (by the type's range they would all be
    // black); others, and 16-bit signed ones, are scaled by the type's
    // range from zero, negatives below black. Min-is-white is turned over
    // here above 8 bits, where OpenImageIO leaves it. (8-bit ones, and the
    // unsigned 16-bit ones with their full scale, are read as they are:
    // their Min/MaxSampleValue are statistics, not a display range.)
    IntegerSamples& integer = packaged.integer;
    SampleDepth integerDepth = SampleDepth::Float;
    bool scanRange = false;
    if (in && format == "tiff" && !cmykInks && spec.channelformats.empty() && IsInteger(spec.format) &&
        spec.format.basetype != OIIO::TypeDesc::UINT8 && spec.format.basetype != OIIO::TypeDesc::INT8) {
        TiffSampleTags tags;
        ReadTiffSampleTags(path, tags);
        const int bits = int(spec.format.size()) * 8;
        if (spec.format.basetype == OIIO::TypeDesc::UINT16) {
            integer = {tags.minIsWhite, 0.0, 65535.0, true};
            integerDepth = SampleDepth::UInt16;
        } else if (tags.hasRange) {
            integer = {true, tags.min, tags.max, tags.minIsWhite};
        } else {
            const double typeMax = std::ldexp(1.0, spec.format.is_signed() ? bits - 1 : bits) - 1.0;
            integer = {true, 0.0, typeMax, tags.minIsWhite};
            scanRange = bits >= 32;
        }
    }

    const std::uint64_t pixels = std::uint64_t(spec.width) * std::uint64_t(spec.height);
    SampleDepth depth = DepthOf(spec.format);
    const std::uint64_t sampleBytes = integer.active ? spec.format.size() : ReadSampleBytes(depth);
    const std::uint64_t decodedBytes = pixels * std::uint64_t(channels) * sampleBytes;
    const std::uint64_t planes = 3 + ((channels == 2 || channels == 4) ? 1 : 0);
    const std::uint64_t needed = pixels * (4 * planes + extraBytesPerPixel);
    // (The module's own copy of the guard cannot see the program's cache.)
    const std::uint64_t cached = host.cachedPlaneBytes();
    const DeclaredSize declared{spec.width, spec.height, decodedBytes, 4096, needed > cached ? needed - cached : 0};
    if (std::string why; CheckDeclaredSize(path, declared, why) != SizeCheck::Fits)
        return Fail(result, picture::TooLarge, path, why);

    std::int32_t orientation = spec.get_int_attribute("Orientation", 1);
    // libheif (1.15.1) turns HEIF pictures upright itself.
    if (orientation < 1 || orientation > 8 || format == "heif")
        orientation = 1;

    // Rows are read in bands the decoder reads whole: a tiled file's rows of
    // tiles (scanline reads refuse tiles), and the strips of a file of
    // separate planes (whose compressed strips cannot be entered midway).
    const bool tiled = in && spec.tile_width > 0 && spec.tile_height > 0;
    packaged.tiled = tiled;
    std::int32_t band = 1;
    if (tiled)
        band = spec.tile_height;
    else if (in && format == "tiff" && spec.get_int_attribute("tiff:PlanarConfiguration", 1) == 2)
        band = std::clamp(spec.get_int_attribute("tiff:RowsPerStrip", spec.height), 1, spec.height);
    const std::vector<unsigned char>& native = packaged.native;
    const std::int32_t nativeRows = std::int32_t(std::clamp<std::size_t>(
        std::max<std::size_t>(kStripBytes / (std::size_t(spec.width) * std::size_t(channels) * spec.format.size()) /
                                  std::size_t(band),
                              1) *
            std::size_t(band),
        1, std::size_t(spec.height)));
    if (scanRange) {
        double lowest = 0.0, highest = 0.0;
        for (std::int32_t y0 = 0; y0 < spec.height; y0 += nativeRows) {
            const std::int32_t rows = std::min(nativeRows, spec.height - y0);
            if (!packaged.NativeRows(y0, rows))
                return Fail(result, picture::Unreadable, path,
                            DecoderSays(format,
                                        "its samples cannot be decoded (rows " + std::to_string(y0) + " to " +
                                            std::to_string(y0 + rows - 1) + "): the file is damaged or cut short",
                                        in->geterror()));
            EachSample(spec.format, native.data(), native.size() / spec.format.size(), [&](double v) {
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            });
        }
        if (lowest >= 0.0 && highest <= 65535.0) {
            integerDepth = highest <= 255.0 ? SampleDepth::UInt8 : SampleDepth::UInt16;
            integer.hi = highest <= 255.0 ? 255.0 : 65535.0;
        }
    }
    if (integer.active)
        depth = integerDepth;

    Picture loaded;
    const StripLayout layout{depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16 ? depth : SampleDepth::Float,
                             channels,
                             spec.width,
                             spec.height,
                             orientation,
                             associated};
    // WebP's own decoder, for colours as stored (the reader above gave the
    // size and the metadata).
    if (in && format == "webp" && (spec.format != OIIO::TypeDesc::UINT8 || (channels != 3 && channels != 4)))
        return Fail(result, picture::Unreadable, path, "its WebP decoder gives no 8-bit RGB or RGBA");
    packaged.layout = layout;
    // The one way this file's rows are read, chosen once: the reader's own.
    std::string ownWhy;
    const RowReader readRows = [&](std::int32_t y0, std::int32_t rows, void* strip) {
        return own ? own->Rows(y0, rows, strip, ownWhy) : packaged.Rows(y0, rows, strip);
    };
    const std::string& wholeWhy = own ? ownWhy : packaged.wholeWhy;
    const std::string& inksWhy = packaged.inksWhy;
    std::string stripWhy;
    std::int32_t failedRow = 0, failedEnd = 0;
    const auto where = [&] {
        return failedRow == failedEnd ? "row " + std::to_string(failedRow)
                                      : "rows " + std::to_string(failedRow) + " to " + std::to_string(failedEnd);
    };
    if (!ReadStrips(host, readRows, layout, loaded, band, stripWhy, failedRow, failedEnd))
        return Fail(result, picture::Unreadable, path,
                    !stripWhy.empty()   ? stripWhy
                    : !wholeWhy.empty() ? wholeWhy
                    : !inksWhy.empty()  ? DecoderSays(format, "its pixels cannot be decoded (" + where() + ")", inksWhy)
                    : in                ? DecoderSays(format,
                                                      "its pixels cannot be decoded (" + where() +
                                                          " as stored): the file is damaged or cut short",
                                                      in->geterror())
                                        : "it cannot be read");
    if (in)
        in->close();
    // (A host that takes the strips raw divides once it has them all.)
    if (associated && !loaded.alpha.empty())
        DivideOutAlpha(loaded, layout.depth);

    loaded.format.format = format;
    loaded.format.depth = depth;
    loaded.format.channels = channels;
    loaded.format.orientation = orientation;
    loaded.format.frames = severalFrames ? 2 : 1;
    // WebP stores colours as they are (its reader multiplies them by alpha,
    // which the division above undoes): only files that store them
    // multiplied are written back so.
    loaded.format.associatedAlpha = associated && format != "webp";
    PictureMetadata blocks;
    const bool haveBlocks = ReadMetadataBlocks(path, blocks);
    loaded.metadata = MetadataOf(spec, std::move(blocks), haveBlocks);
    if (format == "webp" && loaded.metadata.icc.empty())
        loaded.metadata.icc = ReadWebpIccProfile(path);
    picture = std::move(loaded);
    result.status = bmp::Ok;
    return true;
}

bool Read(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
          std::uint64_t extraBytesPerPixel)
{
    return ReadWith(g_host, path, format, picture, result, extraBytesPerPixel);
}

} // namespace sorvane::formats
