// The picture-format module's reader: a file through one reader, chosen
// once (one of the module's own, OwnReaders.h, or OpenImageIO's,
// PackagedReader.h), into the planes, strip by strip, with its metadata.
#include "io/formats/ImageIo.h"
#include "io/formats/MetadataBlocks.h"
#include "io/formats/OwnReaders.h"
#include "io/formats/PackagedReader.h"
#include "io/formats/PlainWebp.h"
#include "io/formats/TiffSampleTags.h"
#include "io/Samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <vector>

namespace sorvane::formats {
namespace {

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
                          pixel % std::size_t(layout.storedW), std::size_t(y0) + pixel / std::size_t(layout.storedW), v,
                          kLargest);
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
    const std::size_t fitting =
        std::max<std::size_t>(kStripBytes / rowBytes / std::size_t(band), 1) * std::size_t(band);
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
    static const std::set<std::string> kept{"xresolution", "yresolution",      "resolutionunit",  "pixelaspectratio",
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
        const std::string lower = AsciiLower(name);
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
        return Fail(result, picture::Unreadable, path,
                    "it has " + std::to_string(channels) +
                        " channels; only grey, grey with alpha, RGB and RGBA pictures can be filtered");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth != 1)
        return Fail(result, picture::Unreadable, path, "it declares no two-dimensional picture");
    // Two channels are grey and alpha only when the file says the second is
    // alpha; two colour channels (a texture's red and green) are no picture
    // the filter can take.
    if (channels == 2 && spec.alpha_channel != 1)
        return Fail(result, picture::Unreadable, path,
                    "it has two channels that are not grey and alpha; only grey, grey with alpha, RGB and "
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
