// The picture-format module's writer: the planes through OpenImageIO (or
// libwebp, giflib or a writer of its own where its writers fall short) into
// the temporary the program commits, read back before it counts as written.
#include "io/formats/GifTransparency.h"
#include "io/formats/ImageIo.h"
#include "io/formats/JpegSegments.h"
#include "io/formats/MetadataBlocks.h"
#include "io/formats/OwnWriters.h"
#include "io/formats/ReadBack.h"
#include "io/formats/StripFill.h"
#include "io/formats/WrittenFile.h"
#include "io/Samples.h"

#include <OpenImageIO/filesystem.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>
#include <set>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorvane::formats {
namespace {

// Whether the writer can encode with the loaded file's compression. libtiff
// reads compressions it cannot write (old-style JPEG, the fax codings of
// 1-bit files, the log codings), and its JPEG takes 8-bit samples only:
// those are never asked for; the writer's default is used instead.
bool WriterEncodes(const std::string& format, const std::string& compression, SampleDepth depth)
{
    if (format != "tiff")
        return true;
    std::string name = AsciiLower(compression);
    name = name.substr(0, name.find(':')); // "jpeg:90"
    static const std::set<std::string> encoded{"none", "lzw", "zip", "deflate", "packbits"};
    return encoded.count(name) != 0 || (name == "jpeg" && depth == SampleDepth::UInt8);
}

// Attributes that describe the loaded file's own encoding rather than the
// picture: kept only when writing the same format (and the writer can take
// them), or never.
bool KeepAttribute(const std::string& name, const std::string& value, const std::string& format, bool sameFormat,
                   SampleDepth depth)
{
    const std::string lower = AsciiLower(name);
    if (lower == "orientation" || lower == "exif:pixelxdimension" || lower == "exif:pixelydimension")
        return false; // set afresh for the upright picture
    if (lower.rfind("oiio:", 0) == 0)
        return lower == "oiio:colorspace" || lower == "oiio:gamma";
    if (lower == "compression")
        return sameFormat && WriterEncodes(format, value, depth);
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
            for (const FormatEntry& f : Formats())
                s.insert(f.name);
            s.insert("jpeg2000");
            s.insert("exr");
            return s;
        }();
        if (known.count(space) != 0)
            return false;
    }
    return true;
}

// A name libpng takes as a text chunk's keyword: 1 to 79 printable Latin-1
// characters, no space at either end nor two in a row.
bool PngKeyword(const std::string& name)
{
    if (name.empty() || name.size() > 79 || name.front() == ' ' || name.back() == ' ' ||
        name.find("  ") != std::string::npos)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u >= 161;
    });
}

// Adds to the notes of a save (what was left out, and why).
void AddNote(std::string& notes, const std::string& note)
{
    if (!note.empty())
        notes += (notes.empty() ? "" : "; ") + note;
}

template <typename T, typename Colour, typename Alpha>
bool WriteStrips(OIIO::ImageOutput& out, OIIO::TypeDesc type, const EncodeRequest& r, std::int32_t colours,
                 bool withAlpha, Colour colour, Alpha alphaSample)
{
    const std::int32_t w = r.red->width, h = r.red->height;
    const std::int32_t channels = colours + (withAlpha ? 1 : 0);
    const std::size_t rowSamples = std::size_t(w) * std::size_t(channels);
    // A writer that lays its file out in tiles (IFF) takes no scanlines: it
    // is given whole rows of tiles.
    const std::int32_t tileRows = out.spec().tile_width > 0 ? std::max(out.spec().tile_height, 1) : 1;
    std::int32_t stripRows =
        std::int32_t(std::clamp<std::size_t>(kStripBytes / (rowSamples * sizeof(T)), 1, std::size_t(h)));
    if (tileRows > 1)
        stripRows = std::min(h, (stripRows + tileRows - 1) / tileRows * tileRows);
    const std::size_t stripSamples = CheckedElementCount(rowSamples, std::uint64_t(stripRows), sizeof(T));
    // Two strips: the next one is filled on a thread of its own while the
    // encoder compresses this one (filling costs about half as much as a
    // JPEG's encoding, and the two never touch the same samples).
    // OpenImageIO 2.4's HEIF writer copies each row at the encoder's stride,
    // the width rounded up to 64 pixels, so it reads past a strip's last row:
    // each strip has that much more, zeros, behind it.
    const std::size_t slack = std::size_t(64) * std::size_t(channels);
    std::vector<T> strips[2] = {std::vector<T>(stripSamples + slack),
                                std::vector<T>(h > stripRows ? stripSamples + slack : 0)};
    const auto fill = [&](int k, std::int32_t y0) {
        FillStrip(strips[k].data(), r, colours, withAlpha, y0, std::min(stripRows, h - y0), colour, alphaSample);
    };
    fill(0, 0);
    for (std::int32_t y0 = 0, k = 0; y0 < h; y0 += stripRows, k = 1 - k) {
        const std::int32_t rows = std::min(stripRows, h - y0), next = y0 + stripRows;
        std::thread filler;
        if (next < h) {
            try {
                filler = std::thread(fill, 1 - k, next);
            } catch (const std::system_error&) {
                fill(1 - k, next); // no thread to be had: filled here, before this strip is encoded
            }
        }
        const bool written = tileRows > 1 ? out.write_tiles(0, w, y0, y0 + rows, 0, 1, type, strips[k].data())
                                          : out.write_scanlines(y0, y0 + rows, 0, type, strips[k].data());
        if (filler.joinable())
            filler.join();
        if (!written)
            return false;
    }
    return true;
}

} // namespace

bool Encode(int fd, const std::string& format, const EncodeRequest& r, std::string& why)
{
    auto out = OIIO::ImageOutput::create(format);
    if (!out) {
        why = "no writer for the format '" + format + "'";
        return false;
    }
    const PictureFormat& source = *r.source;
    const std::int32_t w = r.red->width, h = r.red->height;
    // Its six resolution levels need 32 pixels a side; below that the
    // writer leaves a broken file and reports success.
    if (format == "jpeg2000" && (w < 32 || h < 32)) {
        why = "the JPEG 2000 writer needs at least 32 pixels on each side";
        return false;
    }
    const bool alphaGiven = source.hasAlpha() && r.alpha != nullptr && r.alpha->width == w && r.alpha->height == h;
    // Writers that take no grey layout (or none with alpha; the DPX one
    // aborts on it, the SGI one writes a file its reader takes as two
    // colours) get the grey spread over red, green and blue: the same
    // picture, in colour samples.
    static const std::set<std::string> noGrey{"webp", "hdr", "heif", "iff"};
    static const std::set<std::string> noGreyAlpha{"webp", "hdr", "heif", "iff", "dpx", "jpeg2000", "sgi"};
    if (source.grey() && (alphaGiven ? noGreyAlpha : noGrey).count(format) != 0) {
        const bool keepsAlpha = alphaGiven && out->supports("alpha"); // HDR holds none
        PictureFormat colour = source;
        colour.channels = keepsAlpha ? 4 : 3;
        EncodeRequest request = r;
        request.source = &colour;
        request.green = request.blue = r.red;
        request.bytes[1] = request.bytes[2] = r.bytes[0];
        if (!Encode(fd, format, request, why))
            return false;
        const std::string inner = why; // the colour save's own notes come after
        why = std::string("saved as ") + (keepsAlpha ? "RGBA" : "RGB") + ", as the " + format +
              " writer takes no grey" + (keepsAlpha ? " with alpha" : "");
        AddNote(why, inner);
        return true;
    }
    // The format holds one channel: a colour picture is refused before
    // anything is written, not reduced to grey.
    if (format == "zfile" && !source.grey()) {
        why = std::string("only grey pictures are written as Zfile: the format holds one channel, not ") +
              (alphaGiven ? "RGBA" : "RGB");
        return false;
    }
    // The packaged IFF reader misreads RGB tiles whose samples do not end on
    // a four-byte boundary (most sizes); RGBA ones it reads whole. An RGB
    // picture is written with an opaque alpha.
    if (format == "iff" && !source.grey() && !alphaGiven) {
        FloatPlane opaque;
        opaque.Resize(w, h);
        std::fill(opaque.data.get(), opaque.data.get() + opaque.count(), float(AlphaMax(source.depth)));
        PictureFormat withAlpha = source;
        withAlpha.channels = 4;
        withAlpha.associatedAlpha = false;
        EncodeRequest request = r;
        request.source = &withAlpha;
        request.alpha = &opaque;
        if (!Encode(fd, format, request, why))
            return false;
        AddNote(why, "saved with an opaque alpha channel, as IFF files of RGB alone do not read back whole");
        return true;
    }
    // The packaged GIF writer drops alpha, takes no grey, and its palette
    // is not a function of the picture alone: giflib writes every GIF, the
    // transparent pixels marked as the format does.
    Written written;
    written.format = format;
    written.w = w;
    written.h = h;
    written.lossy = Lossy(format);
    if (format == "gif") {
        std::vector<unsigned char> gif;
        const std::int32_t colours = source.grey() ? 1 : 3;
        written.channels = alphaGiven ? 4 : 3;
        FloatPlane opaque; // the samples' alpha, never looked at
        EncodeRequest request = r;
        if (!alphaGiven) {
            opaque.Resize(w, h);
            std::fill(opaque.data.get(), opaque.data.get() + opaque.count(), float(AlphaMax(source.depth)));
            request.alpha = &opaque;
        }
        return EncodeGif(EightBitRgba(request, colours).data(), w, h, alphaGiven, gif, why) &&
               WriteFrom(fd, reinterpret_cast<const char*>(gif.data()), gif.size(), why) &&
               FinishWithSegments(fd, r, written, why);
    }
    const bool withAlpha = alphaGiven && out->supports("alpha");
    const std::int32_t colours = source.grey() ? 1 : 3;
    const std::int32_t channels = colours + (withAlpha ? 1 : 0);
    OIIO::ImageSpec spec(w, h, channels, TypeOf(r.depth));
    static const std::vector<std::string> names[] = {{"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    spec.channelnames = names[channels - 1];
    spec.alpha_channel = withAlpha ? channels - 1 : -1;
    // Options of the loaded file the target cannot take: left out with a
    // note, never a failed save.
    std::string dropped;
    {
        const bool sameFormat = format == source.format;
        std::string badKeywords;
        for (const PictureMetadata::Attribute& a : r.metadata->attributes) {
            // A compression the writer cannot encode gives way to its default:
            // said in a note.
            if (sameFormat && AsciiLower(a.name) == "compression" && !WriterEncodes(format, a.value, r.depth)) {
                AddNote(dropped, "saved without the loaded file's " + a.value +
                                     " compression, which the writer cannot encode for these samples");
                continue;
            }
            if (!KeepAttribute(a.name, a.value, format, sameFormat, r.depth))
                continue;
            // The PNG writer makes a text chunk of every other text; libpng
            // refuses one whose keyword is no keyword.
            if (format == "png" && a.type == 's' && a.name.find(':') == std::string::npos && !PngKeyword(a.name)) {
                badKeywords += (badKeywords.empty() ? "'" : ", '") + a.name.substr(0, 80) + "'";
                continue;
            }
            if (a.type == 'i')
                spec.attribute(a.name, std::atoi(a.value.c_str()));
            else if (a.type == 'f')
                spec.attribute(a.name, float(std::strtod(a.value.c_str(), nullptr)));
            else
                spec.attribute(a.name, a.value);
        }
        if (!badKeywords.empty())
            AddNote(dropped, "saved without the texts " + badKeywords + ", whose names PNG cannot hold");
        if (!r.metadata->icc.empty() && HoldsIccProfile(format))
            spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(r.metadata->icc.size())),
                           r.metadata->icc.data());
        // A quarter turn swaps the resolutions along with the sides.
        if (source.orientation >= 5) {
            const float xr = spec.get_float_attribute("XResolution", 0.0f);
            const float yr = spec.get_float_attribute("YResolution", 0.0f);
            if (xr > 0.0f && yr > 0.0f) {
                spec.attribute("XResolution", yr);
                spec.attribute("YResolution", xr);
            }
        }
        for (const PictureMetadata::Attribute& a : r.metadata->attributes) {
            const std::string lower = AsciiLower(a.name);
            if (lower == "exif:pixelxdimension")
                spec.attribute("Exif:PixelXDimension", w);
            if (lower == "exif:pixelydimension")
                spec.attribute("Exif:PixelYDimension", h);
        }
    }
    spec.attribute("Orientation", 1);
    // Colours go to the writer as the loaded file held them: multiplied by
    // alpha or not. A writer whose format stores them the other way converts.
    if (withAlpha && !source.associatedAlpha)
        spec.attribute("oiio:UnassociatedAlpha", 1);
    if (format == "jpeg")
        spec.attribute("compression", "jpeg:" + std::to_string(std::clamp(r.options->jpegQuality, 1, 100)));
    if (format == "webp") {
        spec.attribute("compression", "webp:" + std::to_string(std::clamp(r.options->webpQuality, 1, 100)));
        spec.attribute("CompressionQuality", std::clamp(r.options->webpQuality, 1, 100));
    }
    // Asked for by the caller: over the loaded file's own.
    if (format == "tiff" && WriterEncodes(format, r.options->tiffCompression, r.depth) &&
        !r.options->tiffCompression.empty())
        spec.attribute("compression", r.options->tiffCompression);
    if (format == "png" && r.options->pngLevel >= 0)
        spec.attribute("png:compressionLevel", std::clamp(r.options->pngLevel, 0, 9));
    // The packaged PNM writer writes 16-bit samples under a maximum of 255
    // (or 8-bit ones read as 16): a 16-bit PGM or PPM is written here.
    if (format == "pnm" && r.depth == SampleDepth::UInt16) {
        written.channels = colours;
        written.depth = SampleDepth::UInt16;
        written.rows = [&](void* samples, std::int32_t y0, std::int32_t rows) {
            FillStrip(
                static_cast<std::uint16_t*>(samples), r, colours, false, y0, rows,
                [](float v) { return SampleToWord(v); }, [](float) { return std::uint16_t(0); });
        };
        if (!EncodeWidePnm(fd, r, colours, why) || !FinishWithSegments(fd, r, written, why))
            return false;
        AddNote(why, dropped);
        return true;
    }

    // The packaged FITS writer puts the channels first and the rows one off
    // from what its reader takes (which the program corrects): its files
    // read back as another picture. A grey picture is written here, as 8-bit
    // samples or floats (the reader takes 16-bit ones as signed, to floats);
    // the reader takes colours in no layout of the format's own.
    if (format == "fits") {
        if (!source.grey()) {
            why = "only grey pictures are written as FITS: its reader takes colours in no layout of the format's "
                  "own";
            return false;
        }
        const bool floats = r.depth != SampleDepth::UInt8;
        written.channels = 1;
        written.depth = floats ? SampleDepth::Float : SampleDepth::UInt8;
        written.rows = [&, floats](void* samples, std::int32_t y0, std::int32_t rows) {
            if (floats)
                FillStrip(
                    static_cast<float*>(samples), r, 1, false, y0, rows, [](float v) { return SampleToUnit(v); },
                    [](float) { return 0.0f; });
            else
                FillStrip(
                    static_cast<std::uint8_t*>(samples), r, 1, false, y0, rows,
                    [](float v) { return SampleToByte(std::clamp(v, 0.0f, 255.0f)); },
                    [](float) { return std::uint8_t(0); });
        };
        if (!EncodeGreyFits(fd, r, floats, why) || !FinishWithSegments(fd, r, written, why))
            return false;
        AddNote(why, dropped);
        return true;
    }

    // The packaged WebP writer divides colours by alpha whatever it is told
    // (and not exactly): with alpha, libwebp encodes the samples itself.
    written.channels = channels;
    if (format == "webp" && withAlpha) {
        bool opaque = false;
        if (!EncodeWebpWithAlpha(fd, r, colours, opaque, why))
            return false;
        // Grey spread over the colours; an alpha opaque everywhere libwebp
        // leaves out.
        written.channels = opaque ? 3 : 4;
        if (!FinishWithSegments(fd, r, written, why))
            return false;
        AddNote(why, dropped);
        return true;
    }

    // Encoded straight into the temporary the commit gives, by its
    // descriptor's name. Not through OpenImageIO's I/O proxies: the TIFF
    // writer of the packaged version writes files without a valid directory
    // through them. The JPEG 2000 writer, the other way round, writes
    // nothing through a descriptor's name: it encodes into memory.
    std::vector<unsigned char> inMemory;
    OIIO::Filesystem::IOVecOutput memoryFile(inMemory);
    const bool viaMemory = format == "jpeg2000";
    if (viaMemory)
        out->set_ioproxy(&memoryFile);
    if (!out->open(viaMemory ? std::string("memory.jp2") : "/proc/self/fd/" + std::to_string(fd), spec)) {
        why = OneLine(out->geterror());
        return false;
    }
    // The writer may have settled on another sample type than asked for;
    // the samples are produced for the one it writes, by the rules here.
    const OIIO::TypeDesc stored = out->spec().format;
    const SampleDepth outDepth = stored == OIIO::TypeDesc::UINT8    ? SampleDepth::UInt8
                                 : stored == OIIO::TypeDesc::UINT16 ? SampleDepth::UInt16
                                                                    : SampleDepth::Float;
    // Alpha on the 0..255 scale, for a depth other than the loaded one.
    const auto alphaScale = [&](float v) {
        switch (source.depth) {
        case SampleDepth::UInt8: return v;
        case SampleDepth::UInt16: return float(double(v) / 257.0);
        default: return float(double(v) * 255.0);
        }
    };
    written.depth = outDepth;
    written.half = stored == OIIO::TypeDesc::HALF;
    written.colourMultiplied = withAlpha && source.associatedAlpha;
    bool ok = false;
    if (outDepth == SampleDepth::UInt8) {
        const bool same = source.depth == SampleDepth::UInt8;
        const auto colour = [](float v) { return SampleToByte(std::clamp(v, 0.0f, 255.0f)); };
        const auto alpha = [&, same](float v) {
            return same ? std::uint8_t(v) : SampleToByte(std::clamp(alphaScale(v), 0.0f, 255.0f));
        };
        ok = WriteStrips<std::uint8_t>(*out, OIIO::TypeDesc::UINT8, r, colours, withAlpha, colour, alpha);
        written.rows = [&, colour, alpha](void* samples, std::int32_t y0, std::int32_t rows) {
            FillStrip(static_cast<std::uint8_t*>(samples), r, colours, withAlpha, y0, rows, colour, alpha);
        };
    } else if (outDepth == SampleDepth::UInt16) {
        const bool same = source.depth == SampleDepth::UInt16;
        const auto colour = [](float v) { return SampleToWord(v); };
        const auto alpha = [&, same](float v) { return same ? std::uint16_t(v) : SampleToWord(alphaScale(v)); };
        ok = WriteStrips<std::uint16_t>(*out, OIIO::TypeDesc::UINT16, r, colours, withAlpha, colour, alpha);
        written.rows = [&, colour, alpha](void* samples, std::int32_t y0, std::int32_t rows) {
            FillStrip(static_cast<std::uint16_t*>(samples), r, colours, withAlpha, y0, rows, colour, alpha);
        };
    } else {
        const bool same = source.depth == SampleDepth::Half || source.depth == SampleDepth::Float;
        const auto colour = [](float v) { return SampleToUnit(v); };
        const auto alpha = [&, same](float v) { return same ? v : SampleToUnit(alphaScale(v)); };
        ok = WriteStrips<float>(*out, OIIO::TypeDesc::FLOAT, r, colours, withAlpha, colour, alpha);
        written.rows = [&, colour, alpha](void* samples, std::int32_t y0, std::int32_t rows) {
            FillStrip(static_cast<float*>(samples), r, colours, withAlpha, y0, rows, colour, alpha);
        };
    }
    ok = out->close() && ok;
    if (!ok) {
        why = OneLine(out->geterror());
        return false;
    }
    if (viaMemory && !WriteFrom(fd, reinterpret_cast<const char*>(inMemory.data()), inMemory.size(), why))
        return false;
    if (!FinishWithSegments(fd, r, written, why))
        return false;
    AddNote(why, dropped);
    return true;
}

} // namespace sorvane::formats
