#pragma once

#include "core/FloatPlane.h"
#include "io/Bmp.h"
#include "io/PictureError.h"
#include "io/Samples.h"
#include "io/SizeGuard.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

// Every picture format but BMP goes through the picture-format module (see
// io/FormatModule.h), loaded the first time it is needed; BMP keeps its own
// reader and writer with their statuses and messages.

// Statuses beyond the BMP reader's own (which keep their numbers).
namespace picture {
inline constexpr PictureStatus Unreadable = 10; // a recognised format that could not be decoded
inline constexpr PictureStatus TooLarge = 11;   // declared size beyond the sane limits
} // namespace picture

// Sample type of a picture file. Integer types other than 8 and 16 bits, and
// doubles, are read as Float.
enum class SampleDepth : std::int32_t { UInt8, UInt16, Half, Float };

// "8-bit", "16-bit", "16-bit float", "32-bit float".
const char* SampleDepthName(SampleDepth depth);

// What a loaded file was, so that saving can write it back alike.
struct PictureFormat {
    std::string format = "bmp"; // OpenImageIO's format name ("png", "jpeg", "tiff", "openexr", ...) or "bmp"
    SampleDepth depth = SampleDepth::UInt8;
    std::int32_t channels = 3;    // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    std::int32_t orientation = 1; // EXIF orientation the file declared; the planes are always upright
    std::int32_t frames = 1; // 1, or 2 when the file holds several frames, pages or layers (the first is the picture)
    // The file stores colours multiplied by alpha (associated alpha). The
    // planes always hold them divided back out; saving multiplies them again
    // where the file had it so.
    bool associatedAlpha = false;

    bool grey() const { return channels <= 2; }
    bool hasAlpha() const { return channels == 2 || channels == 4; }
};

// The loaded file's metadata, carried to the saved file as the blocks it
// came in rather than re-encoded tag by tag. Plain bytes, so that it can
// cross a process boundary as it is.
struct PictureMetadata {
    std::string exif; // the EXIF block as a TIFF structure, maker notes and thumbnail included
    std::string xmp;  // the XMP packet
    std::string iptc; // the IPTC-IIM records, only where the file had them
    std::string icc;  // the ICC colour profile
    // A JPEG's APPn and COM segments as they came, in their order (marker,
    // length and payload each), so that a JPEG saved from it carries them
    // byte for byte; and the further pictures its MPF segment places after
    // the first (from the first of them to the end of the last).
    std::string jpegSegments;
    std::string jpegTrailer;
    // Attributes of the picture (resolution) and of the file's own encoding
    // (compression, subsampling), the latter written back only into the
    // same format. Type 'i' integer, 'f' float, 's' text; the value as text.
    struct Attribute {
        std::string name;
        char type = 's';
        std::string value;
        bool operator==(const Attribute&) const = default;
    };
    std::vector<Attribute> attributes;

    bool empty() const
    {
        return exif.empty() && xmp.empty() && iptc.empty() && icc.empty() && jpegSegments.empty() &&
               jpegTrailer.empty() && attributes.empty();
    }
    bool operator==(const PictureMetadata&) const = default;
};

// A picture as read: samples on the 0..255 scale (8-bit as is, 16-bit as
// v / 257, floating point as v * 255, each in double rounded to float once),
// upright, row 0 at the top. A grey picture fills the three colour planes
// with the same samples. The alpha plane keeps the file's own sample values
// (0..255, 0..65535 or the floats as stored) so that it goes back untouched.
struct Picture {
    FloatPlane red, green, blue;
    FloatPlane alpha; // empty without alpha
    PictureFormat format;
    PictureMetadata metadata;
};

// Reads any picture. BMP (a ".bmp" name, or content starting with "BM") and
// anything no reader recognises go to ReadBmp and get its status, file and
// reason unchanged. Other failures give picture::Unreadable or
// picture::TooLarge with the file and the reason.
// The declared size is checked before anything is allocated or decoded: a
// size beyond the sane limits, or a huge picture declared by a tiny file,
// is refused; one that cannot fit the memory available (with
// `extraBytesPerPixel` more that the caller will need) throws
// std::bad_alloc, as does any plane that cannot be sized and memory running
// out while the format module (or its helper) starts.
Result<Picture> LoadPicture(const std::filesystem::path& path, std::uint64_t extraBytesPerPixel = 0);

// For a program that reads no more pictures for a while: gives back the
// memory the readers keep between reads (the format helpers' strip
// buffers, 16 MB or more, mapped into this process), to be had again at
// the next read.
void ReleaseReadBuffers() noexcept;

// The status's own text: the BMP reader's and writer's fixed texts ("Not
// bmp file"), else "Cannot read <file>: <reason>". --info prints it.
std::string PictureStatusText(const PictureError& error);
// The status text, then on a line of its own the file and the reason where
// the status has a fixed text and the error names a file:
// "Cannot open file\nout.bmp: cannot write: Read-only file system".
std::string PictureErrorText(const PictureError& error);

// The limits LoadPicture applies before decoding: kMaxPicturePixels and
// kMaxPictureSide, in io/SizeGuard.h.

struct SaveOptions {
    std::int32_t jpegQuality = 95;  // 1..100
    std::int32_t webpQuality = 100; // 1..100, lossy
    std::string tiffCompression;    // "none", "lzw", "zip", "packbits"; empty: the loaded file's or the default
    std::int32_t pngLevel = -1;     // zlib's 0..9; -1: the writer's default
};

// Lower-case extensions without the dot that LoadPicture reads, "bmp" first;
// for a file dialog's filter. This, WritableExtensions and
// OutputFormatForPath load the module (BMP alone without it) and throw
// std::bad_alloc when memory runs out loading it.
std::vector<std::string> ReadableExtensions();
// Every extension a reader of this program may take (the picture-format
// module's and BMP), lower case, sorted, known without loading the module:
// what a folder of pictures is listed by.
const std::vector<std::string>& KnownPictureExtensions();
// Lower-case extensions that WritePicture (or, for "bmp", WriteBmp) writes.
std::vector<std::string> WritableExtensions();

// The format to write for a file name: "bmp" for ".bmp", the writable
// format of a known extension, else `fallback` (the loaded file's format).
std::string OutputFormatForPath(const std::filesystem::path& path, const std::string& fallback);

// The depth a format gets when the loaded picture had `loaded`: the same
// where the format holds it, else the nearest it does.
SampleDepth OutputDepth(const std::string& format, SampleDepth loaded);

// Whether saving as `format` (an OutputFormatForPath name) a picture loaded
// as `loaded` stores every colour sample v as SampleToByte(clamp(v, 0, 255))
// and takes nothing else from the colour planes: so that planes already
// made those bytes, as whole numbers, save as the same file. BMP, JPEG,
// PNG, TIFF, WebP, GIF, Targa and PNM at 8 bits, colours not multiplied by
// alpha in the file.
bool SavesClampedBytes(const std::string& format, const PictureFormat& loaded);

// Writes planes on the 0..255 scale in `format` (not "bmp") at
// OutputDepth(format, source.depth): 8-bit clamp and truncate as BMP does,
// 16-bit round(clamp(v, 0, 255) * 257), float v / 255 unclamped. Grey
// pictures (source.grey()) are written as one channel from `red`; `alpha`
// (source units, see Picture) is written back where the format holds it.
// The metadata goes along where the format can hold it, with the
// orientation set to normal. The file appears complete or not at all.
// Nothing is printed: the result's notes are what the format could not hold
// ("saved without ...") and the notes of the commit (OutputSet::notes(),
// those of other outputs of `together` as "<file>: <note>"), joined by "; ",
// for the caller to show. A failure names the file and the reason, status
// unset.
Result<void> WritePicture(const std::filesystem::path& path, const std::string& format, const FloatPlane& red,
                          const FloatPlane& green, const FloatPlane& blue, const FloatPlane& alpha,
                          const PictureFormat& source, const PictureMetadata& metadata, const SaveOptions& options,
                          OutputSet* together = nullptr);

} // namespace sorvane
