// The picture-format module's reader: a file through OpenImageIO into the
// planes, strip by strip, with its metadata.
#include "io/formats/FitsRows.h"
#include "io/formats/ImageIo.h"
#include "io/formats/MetadataBlocks.h"
#include "io/formats/PlainBitmap.h"
#include "io/Samples.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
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

// Fills `strip` with `rows` stored rows from row `y0` on, as the layout lays
// them out; false when the decoder fails.
using RowReader = std::function<bool(std::int32_t y0, std::int32_t rows, void* strip)>;

// Reads the picture strip by strip and spreads each strip over the planes,
// or hands each strip to a host that takes them raw.
bool ReadStrips(const RowReader& readRows, const StripLayout& layout, Picture& picture)
{
    const bool streamed = g_host.stripBuffer != nullptr && g_host.stripDecoded != nullptr;
    if (!streamed)
        SizePlanesFor(layout, picture, g_host.resizePlane);
    const std::int32_t storedH = layout.storedH;
    const std::size_t rowBytes = layout.rowBytes();
    const std::int32_t stripRows =
        std::int32_t(std::clamp<std::size_t>(kStripBytes / rowBytes, 1, std::size_t(storedH)));
    const std::size_t stripBytes = CheckedElementCount(rowBytes, std::uint64_t(stripRows), 1);
    std::vector<unsigned char> own;
    if (!streamed)
        own.resize(stripBytes);
    for (std::int32_t y0 = 0; y0 < storedH; y0 += stripRows) {
        const std::int32_t rows = std::min(stripRows, storedH - y0);
        void* strip = streamed ? g_host.stripBuffer(layout, stripBytes) : own.data();
        if (!readRows(y0, rows, strip))
            return false;
        if (streamed) {
            if (!g_host.stripDecoded(y0, rows))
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

} // namespace

bool Read(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
          std::uint64_t extraBytesPerPixel)
{
    const std::string name = path.string();
    std::unique_ptr<OIIO::ImageInput> in;
    // Colour samples exactly as stored, never multiplied by the alpha.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    OIIO::ImageSpec spec;
    std::vector<unsigned char> plainBitmap;  // a plain PBM, read here
    if (format == "pnm" && IsPlainBitmap(path)) {
        std::int32_t w = 0, h = 0;
        if (std::string why; !ReadPlainBitmap(path, w, h, plainBitmap, why))
            return Fail(result, picture::Unreadable, path, why);
        spec = OIIO::ImageSpec(w, h, 1, OIIO::TypeDesc::UINT8);
    } else {
        in = OIIO::ImageInput::create(format);
        if (!in)
            return Fail(result, picture::Unreadable, path, OneLine(OIIO::geterror()));
        std::filesystem::path reordered;
        if (format == "fits" && FitsReaderNeedsRowFix()) {
            if (std::string why; !CopyFitsWithRowsInOrder(path, reordered, why))
                return Fail(result, picture::Unreadable, path, why);
        }
        const bool opened = in->open(reordered.empty() ? name : reordered.string(), spec, config);
        // The reader keeps the copy open; its name is not needed any more.
        if (!reordered.empty())
            std::filesystem::remove(reordered);
        if (!opened)
            return Fail(result, picture::Unreadable, path, OneLine(in->geterror()));
    }

    const std::int32_t channels = spec.nchannels;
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
    const bool associated = hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
    // Only the first frame, page or layer is read; whether there are more is
    // asked of a reader of its own, so that this one stays where it is.
    bool severalFrames = false;
    if (auto other = in ? OIIO::ImageInput::create(format) : nullptr; other && other->open(name, config)) {
        severalFrames = other->seek_subimage(1, 0);
    }

    // Everything about the size is settled before a byte is allocated or
    // decoded: the planes and what the caller will build from them (the
    // decoded samples pass in strips; freed planes the program keeps for
    // reuse count as memory it has). No codec in use packs a real picture
    // into 4096 times fewer bytes.
    const std::uint64_t pixels = std::uint64_t(spec.width) * std::uint64_t(spec.height);
    const SampleDepth depth = DepthOf(spec.format);
    const std::uint64_t decodedBytes = pixels * std::uint64_t(channels) * ReadSampleBytes(depth);
    const std::uint64_t planes = 3 + ((channels == 2 || channels == 4) ? 1 : 0);
    const std::uint64_t needed = pixels * (4 * planes + extraBytesPerPixel);
    // (The module's own copy of the guard cannot see the program's cache.)
    const std::uint64_t cached = g_host.cachedPlaneBytes();
    const DeclaredSize declared{spec.width, spec.height, decodedBytes, 4096, needed > cached ? needed - cached : 0};
    if (std::string why; CheckDeclaredSize(path, declared, why) != SizeCheck::Fits)
        return Fail(result, picture::TooLarge, path, why);

    std::int32_t orientation = spec.get_int_attribute("Orientation", 1);
    // libheif turns HEIF pictures upright itself.
    if (orientation < 1 || orientation > 8 || format == "heif")
        orientation = 1;

    Picture loaded;
    const StripLayout layout{depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16 ? depth : SampleDepth::Float,
                             channels, spec.width, spec.height, orientation, associated};
    const std::size_t rowBytes = layout.rowBytes();
    RowReader readRows = [&](std::int32_t y0, std::int32_t rows, void* strip) {
        std::memcpy(strip, plainBitmap.data() + std::size_t(y0) * rowBytes, std::size_t(rows) * rowBytes);
        return true;
    };
    if (in) {
        const OIIO::TypeDesc type = TypeOf(layout.depth);
        // Asked for in the file's own sample type, the samples come straight
        // from the decoder; otherwise OpenImageIO converts them through a
        // 64 MB buffer of its own for every strip.
        const OIIO::TypeDesc asked =
            spec.format == type && spec.channelformats.empty() ? OIIO::TypeDesc::UNKNOWN : type;
        readRows = [&, asked](std::int32_t y0, std::int32_t rows, void* strip) {
            // A decoder can also report damage after returning success.
            return in->read_scanlines(0, 0, spec.y + y0, spec.y + y0 + rows, spec.z, 0, channels, asked, strip) &&
                   !in->has_error();
        };
    }
    if (!ReadStrips(readRows, layout, loaded))
        return Fail(result, picture::Unreadable, path, (in ? OneLine(in->geterror()) : "it cannot be read"));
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
    picture = std::move(loaded);
    result.status = bmp::Ok;
    return true;
}

} // namespace sorvane::formats
