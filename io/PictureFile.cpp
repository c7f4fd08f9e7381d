#include "io/PictureFile.h"
#include "core/AsciiText.h"

#include "io/FormatHelper.h"
#include "io/FormatModule.h"
#include "io/OutputFile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace sorvane {

namespace {

std::string ExtensionOf(const std::filesystem::path& path)
{
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    return AsciiLower(ext);
}

// The module's formats by extension; BMP alone when the module cannot be loaded.
struct FormatTable {
    std::map<std::string, std::string> readerByExtension;
    std::map<std::string, std::string> writerByExtension;
    std::vector<std::string> readableExtensions;
    std::vector<std::string> writableExtensions;
};

// BMP alone while the module cannot be loaded (each call tries it again);
// the module's table, built once, as soon as it is loaded. Out of memory
// loading it throws std::bad_alloc: the formats are then unknown, not BMP
// alone, and a ".png" must not be refused as a format nobody writes.
const FormatTable& Formats()
{
    static const FormatTable bmpOnly = [] {
        FormatTable t;
        t.readableExtensions.push_back("bmp");
        t.writableExtensions.push_back("bmp");
        return t;
    }();
    static std::atomic<const FormatTable*> full{nullptr};
    static std::mutex building;
    if (const FormatTable* t = full.load(std::memory_order_acquire))
        return *t;
    const Result<const formats::Interface*> loaded = formats::ModuleForPicture();
    if (!loaded)
        return bmpOnly;
    const formats::Interface* module = *loaded;
    const std::lock_guard lock(building);
    if (const FormatTable* t = full.load(std::memory_order_acquire))
        return *t;
    auto t = std::make_unique<FormatTable>(bmpOnly);
    for (const formats::FormatEntry& f : module->listFormats()) {
        for (const std::string& ext : f.extensions) {
            if (ext == "bmp")
                continue;
            if (f.reads && t->readerByExtension.emplace(ext, f.name).second)
                t->readableExtensions.push_back(ext);
            if (f.writes && t->writerByExtension.emplace(ext, f.name).second)
                t->writableExtensions.push_back(ext);
        }
    }
    // Kept for the life of the process: references to it are handed out.
    full.store(t.release(), std::memory_order_release);
    return *full.load();
}

bool StartsWithBm(const std::filesystem::path& path)
{
    // A file that cannot be opened, or holds fewer than two bytes, makes the read fail and counts
    // as not BMP.
    std::ifstream f(path, std::ios::binary);
    char magic[2] = {};
    return f.read(magic, 2) && magic[0] == 'B' && magic[1] == 'M';
}

bool IsRegularFile(const std::filesystem::path& path)
{
    // The error_code overload turns a missing or unreachable path into false instead of an
    // exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

Result<Picture> ReadAsBmp(const std::filesystem::path& path)
{
    Picture loaded;
    if (Result<void> read = ReadBmp(path, loaded.red, loaded.green, loaded.blue); !read)
        return read.error();
    return loaded;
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

std::string PictureStatusText(const PictureError& error)
{
    if (error.HasFixedText())
        return BmpStatusMessage(error.status);
    if (error.file.empty())
        return error.reason;
    return "Cannot read " + error.file.string() + ": " + error.reason;
}

std::string PictureErrorText(const PictureError& error)
{
    std::string text = PictureStatusText(error);
    // Without a fixed text, the status text already contains the reason and any file name, so
    // adding them again would repeat them.
    if (!error.HasFixedText() || error.file.empty())
        return text;
    text += "\n" + error.file.string();
    if (!error.reason.empty())
        text += ": " + error.reason;
    return text;
}

void ReleaseReadBuffers() noexcept
{
    formats::DropReadBuffers(); // nothing to do without helpers
}

Result<Picture> LoadPicture(const std::filesystem::path& path, std::uint64_t extraBytesPerPixel)
{
    // BMP, and everything no other reader claims, gets the BMP reader's answer
    // exactly as before: formats are only added. A BMP never loads the module.
    if (ExtensionOf(path) == "bmp" || !IsRegularFile(path) || StartsWithBm(path))
        return ReadAsBmp(path);
    const Result<const formats::Interface*> loaded = formats::ModuleForPicture();
    if (!loaded)
        return PictureError{picture::Unreadable, path, loaded.error().reason};
    const formats::Interface* module = *loaded;
    std::string preferred;
    if (auto it = Formats().readerByExtension.find(ExtensionOf(path)); it != Formats().readerByExtension.end())
        preferred = it->second;
    const std::string format = module->recognise(path, preferred);
    if (format.empty())
        return ReadAsBmp(path);
    Picture picture;
    formats::LoadResult result;
    if (!module->read(path, format, picture, result, extraBytesPerPixel))
        return PictureError{result.status, std::move(result.error.file), std::move(result.error.reason)};
    return picture;
}

std::vector<std::string> ReadableExtensions()
{
    return Formats().readableExtensions;
}

const std::vector<std::string>& KnownPictureExtensions()
{
    // The module's readers as built here (tests check that it lists no other).
    static const std::vector<std::string> known = [] {
        std::vector<std::string> list{
            "3fr",  "arw",  "avif", "bay",  "bmp",   "bmq",  "bw",   "cap",  "cin", "cine", "cr2", "cr3",  "crw",
            "cs1",  "dc2",  "dcm",  "dcr",  "dds",   "dng",  "dpx",  "drf",  "dsc", "env",  "erf", "exr",  "fff",
            "fits", "gif",  "hdr",  "heic", "heics", "heif", "ia",   "ico",  "iff", "iiq",  "int", "inta", "j2c",
            "j2k",  "jfi",  "jfif", "jif",  "jp2",   "jpe",  "jpeg", "jpg",  "k25", "kc2",  "kdc", "mdc",  "mef",
            "mos",  "mrw",  "mxr",  "nef",  "nrw",   "orf",  "pbm",  "pdd",  "pef", "pfm",  "pgm", "pic",  "png",
            "pnm",  "ppm",  "psb",  "psd",  "ptx",   "pxn",  "qtk",  "raf",  "raw", "rdc",  "rgb", "rgba", "rgbe",
            "rla",  "rw2",  "rwl",  "rwz",  "sgi",   "sm",   "sr2",  "srf",  "srw", "sti",  "sxr", "tga",  "tif",
            "tiff", "tpic", "tx",   "vsm",  "webp",  "x3f",  "z",    "zfile"};
        std::sort(list.begin(), list.end());
        return list;
    }();
    return known;
}

std::vector<std::string> WritableExtensions()
{
    return Formats().writableExtensions;
}

std::string OutputFormatForPath(const std::filesystem::path& path, const std::string& fallback)
{
    const std::string ext = ExtensionOf(path);
    // Answered before the table is consulted, because Formats() leaves "bmp" out of
    // writerByExtension.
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
    // Its writer takes half samples and stores them as 16-bit integers.
    if (format == "rla" && loaded == SampleDepth::Half)
        return SampleDepth::Float;
    return loaded;
}

bool SavesClampedBytes(const std::string& format, const PictureFormat& loaded)
{
    // Writers whose 8-bit samples are the planes' bytes as they stand; a
    // file that multiplied its colours by alpha gets them multiplied in
    // float again before rounding.
    static const std::set<std::string> eightBit{"bmp", "jpeg", "png", "tiff", "webp", "gif", "targa", "pnm"};
    if (eightBit.count(format) == 0 || (loaded.hasAlpha() && loaded.associatedAlpha))
        return false;
    return format == "bmp" || OutputDepth(format, loaded.depth) == SampleDepth::UInt8;
}

Result<void> WritePicture(const std::filesystem::path& path, const std::string& format, const FloatPlane& red,
                          const FloatPlane& green, const FloatPlane& blue, const FloatPlane& alpha,
                          const PictureFormat& source, const PictureMetadata& metadata, const SaveOptions& options,
                          OutputSet* together)
{
    const auto refuse = [&](const std::string& why) -> Result<void> {
        return PictureError{.file = path, .reason = "cannot write: " + why};
    };
    const std::int32_t w = red.width, h = red.height;
    // A BMP whose header gives no width or height loads as an empty picture;
    // only the BMP writer has a file for it.
    if (red.empty() && green.empty() && blue.empty())
        return refuse("the picture is empty (0 pixels wide or high), which only a BMP file can hold");
    if (green.width != w || green.height != h || blue.width != w || blue.height != h || red.empty())
        return refuse("no picture of one size to write");
    const Result<const formats::Interface*> loaded = formats::ModuleForPicture();
    if (!loaded)
        return refuse(loaded.error().reason);
    const formats::Interface* module = *loaded;
    if (Formats().writerByExtension.empty() ||
        std::none_of(Formats().writerByExtension.begin(), Formats().writerByExtension.end(),
                     [&](const auto& e) { return e.second == format; }))
        return refuse("no writer for the format '" + format + "'");

    formats::EncodeRequest request;
    request.red = &red;
    request.green = &green;
    request.blue = &blue;
    request.alpha = &alpha;
    request.source = &source;
    request.metadata = &metadata;
    request.options = &options;
    request.depth = OutputDepth(format, source.depth);
    std::string notes;
    const auto produce = [&](int fd) -> Result<void> {
        std::string why;
        if (!module->encode(fd, format, request, why))
            return PictureError{.reason = std::move(why)};
        notes = std::move(why); // what the format could not hold
        return {};
    };
    OutputSet single;
    OutputSet& set = together ? *together : single;
    Result<void> written = set.Stage(path, produce);
    if (written)
        written = set.Commit();
    if (!written) {
        set.Discard();
        return written.error();
    }
    Result<void> done;
    done.notes = std::move(notes);
    for (const FileNote& n : set.notes())
        AddNote(done.notes, n.file == path ? n.text : n.Message());
    return done;
}

} // namespace sorvane
