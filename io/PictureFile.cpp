#include "io/PictureFile.h"

#include "io/OutputFile.h"
#include "io/SizeGuard.h"

#ifndef SORVANE_BMP_ONLY
#include <OpenImageIO/imageio.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <unistd.h>

namespace sorvane {

struct PictureMetadata::Store {
#ifndef SORVANE_BMP_ONLY
    OIIO::ParamValueList attributes;
#endif
};

namespace {

// Readers that are not for still pictures (video, volumes, test stubs), and
// BMP, which keeps its own reader.
const std::set<std::string> kSkippedFormats{"bmp", "ffmpeg", "openvdb", "null", "term"};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string ExtensionOf(const std::filesystem::path& path)
{
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    return Lower(ext);
}

// OpenImageIO's formats with their extensions, in its own order.
struct FormatTable {
    std::vector<std::pair<std::string, std::vector<std::string>>> formats;
    std::map<std::string, std::string> readerByExtension;
    std::map<std::string, std::string> writerByExtension;
    std::vector<std::string> readable; // format names, in the order they are tried
    std::vector<std::string> readableExtensions;
    std::vector<std::string> writableExtensions;
};

const FormatTable& Formats()
{
    static const FormatTable table = [] {
        FormatTable t;
#ifdef SORVANE_BMP_ONLY
        // A build without OpenImageIO: BMP alone.
        t.readableExtensions.push_back("bmp");
        t.writableExtensions.push_back("bmp");
#else
        // "png:png;jpeg:jpg,jpe,jpeg;..."
        const std::string list = OIIO::get_string_attribute("extension_list");
        std::size_t at = 0;
        while (at < list.size()) {
            std::size_t end = list.find(';', at);
            if (end == std::string::npos)
                end = list.size();
            const std::string entry = list.substr(at, end - at);
            at = end + 1;
            const std::size_t colon = entry.find(':');
            if (colon == std::string::npos)
                continue;
            std::pair<std::string, std::vector<std::string>> format{entry.substr(0, colon), {}};
            for (std::size_t p = colon + 1; p <= entry.size();) {
                std::size_t q = entry.find(',', p);
                if (q == std::string::npos)
                    q = entry.size();
                if (q > p)
                    format.second.push_back(Lower(entry.substr(p, q - p)));
                p = q + 1;
            }
            t.formats.push_back(std::move(format));
        }
        t.readableExtensions.push_back("bmp");
        t.writableExtensions.push_back("bmp");
        for (const auto& [name, extensions] : t.formats) {
            if (kSkippedFormats.count(name) != 0)
                continue;
            const bool reads = OIIO::ImageInput::create(name) != nullptr;
            const bool writes = OIIO::ImageOutput::create(name) != nullptr;
            if (reads)
                t.readable.push_back(name);
            for (const std::string& ext : extensions) {
                if (ext == "bmp")
                    continue;
                if (reads && t.readerByExtension.emplace(ext, name).second)
                    t.readableExtensions.push_back(ext);
                if (writes && t.writerByExtension.emplace(ext, name).second)
                    t.writableExtensions.push_back(ext);
            }
        }
#endif
        return t;
    }();
    return table;
}

#ifndef SORVANE_BMP_ONLY
// OpenImageIO's messages can run over several lines; one line reads better
// in a message box and on a terminal.
std::string OneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ';');
    return text.empty() ? "unknown error" : text;
}
#endif

bool StartsWithBm(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    char magic[2] = {};
    return f.read(magic, 2) && magic[0] == 'B' && magic[1] == 'M';
}

bool IsRegularFile(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The reader that recognises the file's content: the extension's first, then
// every other one. Empty when none does.
std::string RecognisingReader(const std::filesystem::path& path)
{
#ifdef SORVANE_BMP_ONLY
    (void)path;
    return {};
}
#else
    const FormatTable& formats = Formats();
    std::string byName;
    if (auto it = formats.readerByExtension.find(ExtensionOf(path)); it != formats.readerByExtension.end()) {
        byName = it->second;
        if (auto in = OIIO::ImageInput::create(byName); in && in->valid_file(path.string()))
            return byName;
    }
    for (const std::string& name : formats.readable) {
        if (name == byName)
            continue;
        if (auto in = OIIO::ImageInput::create(name); in && in->valid_file(path.string()))
            return name;
    }
    return {};
}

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

// Source pixel of upright pixel (x, y) for each EXIF orientation, as
// origin + x * stepX + y * stepY in pixels of the stored w x h picture.
struct Walk {
    std::int64_t origin, stepX, stepY;
};

Walk OrientationWalk(std::int32_t orientation, std::int64_t w, std::int64_t h)
{
    switch (orientation) {
    case 2: return {w - 1, -1, w};                 // mirrored left to right
    case 3: return {(h - 1) * w + w - 1, -1, -w};  // turned half way
    case 4: return {(h - 1) * w, 1, -w};           // mirrored top to bottom
    case 5: return {0, w, 1};                      // transposed
    case 6: return {(h - 1) * w, -w, 1};           // needs a quarter turn clockwise
    case 7: return {(h - 1) * w + w - 1, -w, -1};  // transverse
    case 8: return {w - 1, w, -1};                 // needs a quarter turn anticlockwise
    default: return {0, 1, w};
    }
}

template <typename T, typename ToScale, typename ToAlpha>
void Spread(const std::vector<T>& samples, std::int32_t storedW, std::int32_t storedH, std::int32_t channels,
            std::int32_t orientation, Picture& picture, ToScale toScale, ToAlpha toAlpha)
{
    const bool turned = orientation >= 5;
    const std::int32_t w = turned ? storedH : storedW;
    const std::int32_t h = turned ? storedW : storedH;
    const bool grey = channels <= 2;
    const bool alpha = channels == 2 || channels == 4;
    // Red first, as a BMP load sizes them, each left empty if it cannot be sized.
    picture.red.Resize(w, h);
    picture.green.Resize(w, h);
    picture.blue.Resize(w, h);
    if (alpha)
        picture.alpha.Resize(w, h);
    const Walk walk = OrientationWalk(orientation, storedW, storedH);
    for (std::int32_t y = 0; y < h; ++y) {
        float* r = picture.red.row(y);
        float* g = picture.green.row(y);
        float* b = picture.blue.row(y);
        float* a = alpha ? picture.alpha.row(y) : nullptr;
        std::int64_t pixel = walk.origin + std::int64_t(y) * walk.stepY;
        for (std::int32_t x = 0; x < w; ++x, pixel += walk.stepX) {
            const T* s = &samples[std::size_t(pixel) * std::size_t(channels)];
            if (grey) {
                r[x] = g[x] = b[x] = toScale(s[0]);
            } else {
                r[x] = toScale(s[0]);
                g[x] = toScale(s[1]);
                b[x] = toScale(s[2]);
            }
            if (alpha)
                a[x] = toAlpha(s[channels - 1]);
        }
    }
}

bool Fail(LoadResult& result, BmpStatus status, const std::string& message)
{
    result.status = status;
    result.message = message;
    return false;
}

bool ReadWithImageIo(const std::filesystem::path& path, const std::string& format, Picture& picture,
                     LoadResult& result, std::uint64_t extraBytesPerPixel)
{
    const std::string name = path.string();
    const std::string prefix = "Cannot read " + name + ": ";
    auto in = OIIO::ImageInput::create(format);
    if (!in)
        return Fail(result, picture::Unreadable, prefix + OneLine(OIIO::geterror()));
    // Colour samples exactly as stored, never multiplied by the alpha.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    OIIO::ImageSpec spec;
    if (!in->open(name, spec, config))
        return Fail(result, picture::Unreadable, prefix + OneLine(in->geterror()));

    const std::int32_t channels = spec.nchannels;
    if (channels < 1 || channels > 4)
        return Fail(result, picture::Unreadable,
                    prefix + "it has " + std::to_string(channels) +
                        " channels; only grey, grey with alpha, RGB and RGBA pictures can be filtered");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth != 1)
        return Fail(result, picture::Unreadable, prefix + "it declares no two-dimensional picture");

    // Everything about the size is settled before a byte is allocated or decoded.
    const std::uint64_t pixels = std::uint64_t(spec.width) * std::uint64_t(spec.height);
    const SampleDepth depth = DepthOf(spec.format);
    const std::uint64_t decodedBytes = pixels * std::uint64_t(channels) * ReadSampleBytes(depth);
    // The decoded samples, the planes and what the caller will build from
    // them; no codec in use packs a real picture into 4096 times fewer bytes.
    const std::uint64_t planes = 3 + ((channels == 2 || channels == 4) ? 1 : 0);
    const DeclaredSize declared{spec.width, spec.height, decodedBytes, 4096,
                                decodedBytes + pixels * (4 * planes + extraBytesPerPixel)};
    if (std::string why; CheckDeclaredSize(path, declared, why) != SizeCheck::Fits)
        return Fail(result, picture::TooLarge, prefix + why);

    std::int32_t orientation = spec.get_int_attribute("Orientation", 1);
    // libheif turns HEIF pictures upright itself.
    if (orientation < 1 || orientation > 8 || format == "heif")
        orientation = 1;

    Picture loaded;
    const std::size_t count = CheckedElementCount(pixels, std::uint64_t(channels), 1);
    const auto readAll = [&](OIIO::TypeDesc type, void* data) {
        // A decoder can also report damage after returning success.
        return in->read_image(0, 0, 0, channels, type, data) && !in->has_error();
    };
    if (depth == SampleDepth::UInt8) {
        std::vector<std::uint8_t> samples(count);
        if (!readAll(OIIO::TypeDesc::UINT8, samples.data()))
            return Fail(result, picture::Unreadable, prefix + OneLine(in->geterror()));
        Spread(samples, spec.width, spec.height, channels, orientation, loaded,
               [](std::uint8_t v) { return float(v); }, [](std::uint8_t v) { return float(v); });
    } else if (depth == SampleDepth::UInt16) {
        std::vector<std::uint16_t> samples(count);
        if (!readAll(OIIO::TypeDesc::UINT16, samples.data()))
            return Fail(result, picture::Unreadable, prefix + OneLine(in->geterror()));
        Spread(samples, spec.width, spec.height, channels, orientation, loaded,
               [](std::uint16_t v) { return float(double(v) / 257.0); }, [](std::uint16_t v) { return float(v); });
    } else {
        std::vector<float> samples(count);
        if (!readAll(OIIO::TypeDesc::FLOAT, samples.data()))
            return Fail(result, picture::Unreadable, prefix + OneLine(in->geterror()));
        Spread(samples, spec.width, spec.height, channels, orientation, loaded,
               [](float v) { return float(double(v) * 255.0); }, [](float v) { return v; });
    }
    in->close();

    loaded.format.format = format;
    loaded.format.depth = depth;
    loaded.format.channels = channels;
    loaded.format.orientation = orientation;
    auto store = std::make_shared<PictureMetadata::Store>();
    store->attributes = spec.extra_attribs;
    loaded.metadata = PictureMetadata(std::move(store));
    picture = std::move(loaded);
    result.status = bmp::Ok;
    result.message = BmpStatusMessage(bmp::Ok);
    return true;
}

#endif // SORVANE_BMP_ONLY

bool ReadAsBmp(const std::filesystem::path& path, Picture& picture, LoadResult& result)
{
    BmpStatus status = bmp::NotSet;
    Picture loaded;
    const bool ok = ReadBmp(path, loaded.red, loaded.green, loaded.blue, status, result.error);
    result.status = status;
    result.message = BmpStatusMessage(status);
    if (ok)
        picture = std::move(loaded);
    return ok;
}

} // namespace

const char* SampleDepthName(SampleDepth depth)
{
    switch (depth) {
    case SampleDepth::UInt8: return "8-bit";
    case SampleDepth::UInt16: return "16-bit";
    case SampleDepth::Half: return "16-bit float";
    case SampleDepth::Float: return "32-bit float";
    }
    return "unknown";
}

bool LoadPicture(const std::filesystem::path& path, Picture& picture, LoadResult& result,
                 std::uint64_t extraBytesPerPixel)
{
    // BMP, and everything no other reader claims, gets the BMP reader's answer
    // exactly as before: formats are only added.
    if (ExtensionOf(path) == "bmp" || !IsRegularFile(path) || StartsWithBm(path))
        return ReadAsBmp(path, picture, result);
    const std::string format = RecognisingReader(path);
    if (format.empty())
        return ReadAsBmp(path, picture, result);
#ifdef SORVANE_BMP_ONLY
    (void)extraBytesPerPixel;
    return ReadAsBmp(path, picture, result);
#else
    return ReadWithImageIo(path, format, picture, result, extraBytesPerPixel);
#endif
}

std::vector<std::string> ReadableExtensions() { return Formats().readableExtensions; }

std::vector<std::string> WritableExtensions() { return Formats().writableExtensions; }

std::string OutputFormatForPath(const std::filesystem::path& path, const std::string& fallback)
{
    const std::string ext = ExtensionOf(path);
    if (ext == "bmp")
        return "bmp";
    const FormatTable& formats = Formats();
    if (auto it = formats.writerByExtension.find(ext); it != formats.writerByExtension.end())
        return it->second;
    return fallback;
}

SampleDepth OutputDepth(const std::string& format, SampleDepth loaded)
{
    static const std::set<std::string> eightBit{"bmp", "jpeg", "webp", "gif", "ico", "targa", "heif"};
    static const std::set<std::string> upTo16{"png", "pnm", "jpeg2000", "sgi", "dpx", "cineon", "dds", "psd"};
    if (eightBit.count(format) != 0)
        return SampleDepth::UInt8;
    if (upTo16.count(format) != 0)
        return loaded == SampleDepth::UInt8 ? SampleDepth::UInt8 : SampleDepth::UInt16;
    if (format == "openexr") {
        // Half holds every 8-bit level exactly; 16-bit levels need float.
        if (loaded == SampleDepth::UInt8)
            return SampleDepth::Half;
        return loaded == SampleDepth::UInt16 ? SampleDepth::Float : loaded;
    }
    if (format == "hdr")
        return SampleDepth::Float;
    return loaded;
}

std::uint16_t SampleToWord(float sample)
{
    if (!(sample > 0.0f))
        return 0; // negative, zero and NaN
    const double clamped = std::min(double(sample), 255.0);
    return std::uint16_t(std::round(clamped * 257.0));
}

float SampleToUnit(float sample) { return float(double(sample) / 255.0); }

#ifndef SORVANE_BMP_ONLY
namespace {

OIIO::TypeDesc TypeOf(SampleDepth depth)
{
    switch (depth) {
    case SampleDepth::UInt8: return OIIO::TypeDesc::UINT8;
    case SampleDepth::UInt16: return OIIO::TypeDesc::UINT16;
    case SampleDepth::Half: return OIIO::TypeDesc::HALF;
    case SampleDepth::Float: break;
    }
    return OIIO::TypeDesc::FLOAT;
}

// Attributes that describe the loaded file's own encoding rather than the
// picture: kept only when writing the same format, or never.
bool KeepAttribute(const std::string& name, bool sameFormat)
{
    const std::string lower = Lower(name);
    if (lower == "orientation" || lower == "exif:pixelxdimension" || lower == "exif:pixelydimension")
        return false; // set afresh for the upright picture
    if (lower.rfind("oiio:", 0) == 0)
        return lower == "oiio:colorspace" || lower == "oiio:gamma";
    if (lower == "compression")
        return sameFormat;
    if (lower == "jpeg:subsampling")
        return sameFormat;
    if (lower.rfind("thumbnail", 0) == 0)
        return false;
    // Format-specific attributes ("tiff:RowsPerStrip", "png:...", "openexr:...").
    const std::size_t colon = lower.find(':');
    if (colon != std::string::npos) {
        const std::string space = lower.substr(0, colon);
        static const std::set<std::string> known = [] {
            std::set<std::string> s;
            for (const auto& [format, extensions] : Formats().formats)
                s.insert(format);
            s.insert("jpeg2000");
            s.insert("exr");
            return s;
        }();
        if (known.count(space) != 0)
            return false;
    }
    return true;
}

} // namespace
#endif

bool WritePicture(const std::filesystem::path& path, const std::string& format, const FloatPlane& red,
                  const FloatPlane& green, const FloatPlane& blue, const FloatPlane& alpha,
                  const PictureFormat& source, const PictureMetadata& metadata, const SaveOptions& options,
                  FileError& error, OutputSet* together)
{
    error = FileError{};
    const auto refuse = [&](const std::string& why) {
        error.file = path;
        error.reason = "cannot write: " + why;
        return false;
    };
    const std::int32_t w = red.width, h = red.height;
    if (green.width != w || green.height != h || blue.width != w || blue.height != h || red.empty()) {
        return refuse("no picture of one size to write");
    }
#ifdef SORVANE_BMP_ONLY
    (void)alpha, (void)source, (void)metadata, (void)options, (void)together;
    return refuse("no writer for the format '" + format + "' in this build");
}
#else
    auto out = OIIO::ImageOutput::create(format);
    if (!out) {
        return refuse("no writer for the format '" + format + "'");
    }
    const bool withAlpha = source.hasAlpha() && alpha.width == w && alpha.height == h && out->supports("alpha");
    const std::int32_t colours = source.grey() ? 1 : 3;
    const std::int32_t channels = colours + (withAlpha ? 1 : 0);
    OIIO::ImageSpec spec(w, h, channels, TypeOf(OutputDepth(format, source.depth)));
    static const std::vector<std::string> names[] = {{"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    spec.channelnames = names[channels - 1];
    spec.alpha_channel = withAlpha ? channels - 1 : -1;
    if (const PictureMetadata::Store* store = metadata.store()) {
        const bool sameFormat = format == source.format;
        for (const OIIO::ParamValue& p : store->attributes)
            if (KeepAttribute(p.name().string(), sameFormat))
                spec.extra_attribs.add_or_replace(p);
        // A quarter turn swaps the resolutions along with the sides.
        if (source.orientation >= 5) {
            const float xr = spec.get_float_attribute("XResolution", 0.0f);
            const float yr = spec.get_float_attribute("YResolution", 0.0f);
            if (xr > 0.0f && yr > 0.0f) {
                spec.attribute("XResolution", yr);
                spec.attribute("YResolution", xr);
            }
        }
        for (const OIIO::ParamValue& p : store->attributes) {
            const std::string lower = Lower(p.name().string());
            if (lower == "exif:pixelxdimension")
                spec.attribute("Exif:PixelXDimension", w);
            if (lower == "exif:pixelydimension")
                spec.attribute("Exif:PixelYDimension", h);
        }
    }
    spec.attribute("Orientation", 1);
    if (withAlpha)
        spec.attribute("oiio:UnassociatedAlpha", 1);
    if (format == "jpeg")
        spec.attribute("compression", "jpeg:" + std::to_string(std::clamp(options.jpegQuality, 1, 100)));

    const auto encode = [&](const std::string& name, std::string& why) {
        if (!out->open(name, spec)) {
            why = OneLine(out->geterror());
            return false;
        }
        // The writer may have settled on another sample type than asked for;
        // the samples are produced for the one it writes, by the rules here.
        const OIIO::TypeDesc written = out->spec().format;
        const SampleDepth outDepth = written == OIIO::TypeDesc::UINT8    ? SampleDepth::UInt8
                                     : written == OIIO::TypeDesc::UINT16 ? SampleDepth::UInt16
                                                                         : SampleDepth::Float;
        const std::size_t count = CheckedElementCount(std::uint64_t(w) * std::uint64_t(h), std::uint64_t(channels), 1);
        const FloatPlane* planes[3] = {&red, &green, &blue};
        // Alpha on the 0..255 scale, for a depth other than the loaded one.
        const auto alphaScale = [&](float v) {
            switch (source.depth) {
            case SampleDepth::UInt8: return v;
            case SampleDepth::UInt16: return float(double(v) / 257.0);
            default: return float(double(v) * 255.0);
            }
        };
        const auto fill = [&](auto* samples, auto colour, auto alphaSample) {
            for (std::int32_t y = 0; y < h; ++y) {
                std::size_t at = std::size_t(y) * std::size_t(w) * std::size_t(channels);
                for (std::int32_t x = 0; x < w; ++x) {
                    for (std::int32_t c = 0; c < colours; ++c)
                        samples[at++] = colour(planes[c]->row(y)[x]);
                    if (withAlpha)
                        samples[at++] = alphaSample(alpha.row(y)[x]);
                }
            }
        };
        bool ok = false;
        if (outDepth == SampleDepth::UInt8) {
            std::vector<std::uint8_t> samples(count);
            const bool same = source.depth == SampleDepth::UInt8;
            fill(samples.data(), [](float v) { return SampleToByte(std::clamp(v, 0.0f, 255.0f)); },
                 [&](float v) { return same ? std::uint8_t(v) : SampleToByte(std::clamp(alphaScale(v), 0.0f, 255.0f)); });
            ok = out->write_image(OIIO::TypeDesc::UINT8, samples.data());
        } else if (outDepth == SampleDepth::UInt16) {
            std::vector<std::uint16_t> samples(count);
            const bool same = source.depth == SampleDepth::UInt16;
            fill(samples.data(), [](float v) { return SampleToWord(v); },
                 [&](float v) { return same ? std::uint16_t(v) : SampleToWord(alphaScale(v)); });
            ok = out->write_image(OIIO::TypeDesc::UINT16, samples.data());
        } else {
            std::vector<float> samples(count);
            const bool same = source.depth == SampleDepth::Half || source.depth == SampleDepth::Float;
            fill(samples.data(), [](float v) { return SampleToUnit(v); },
                 [&](float v) { return same ? v : SampleToUnit(alphaScale(v)); });
            ok = out->write_image(OIIO::TypeDesc::FLOAT, samples.data());
        }
        ok = out->close() && ok;
        if (!ok)
            why = OneLine(out->geterror());
        return ok;
    };

    // Encoded straight into the temporary the commit gives, by its
    // descriptor's name. Not through OpenImageIO's I/O proxies: the TIFF
    // writer of the packaged version writes files without a valid directory
    // through them.
    const auto produce = [&](int fd, std::string& why) {
        return encode("/proc/self/fd/" + std::to_string(fd), why);
    };
    OutputSet single;
    OutputSet& set = together ? *together : single;
    if (!set.Stage(path, produce, error) || !set.Commit(error)) {
        set.Discard();
        return false;
    }
    return true;
}

#endif // SORVANE_BMP_ONLY

} // namespace sorvane
