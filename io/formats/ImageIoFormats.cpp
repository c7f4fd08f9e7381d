// The picture-format module: every format but BMP, through OpenImageIO.
// This file: the list of formats, recognising a file, the module's table.
// Loaded on demand (see io/FormatModule.h); the only code that includes
// OpenImageIO's headers.

#include "io/formats/ImageIo.h"
#include "io/formats/PlainDds.h"
#include "io/formats/PlainPsd.h"
#include "io/formats/PlainTga.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <new>
#include <set>
#include <string_view>
#include <vector>

namespace sorvane {
namespace formats {

// Value-initialised, so the hooks are null until Connect runs; the reader tests the strip hooks
// for null to choose between streaming and filling planes itself.
Host g_host{};

namespace {

void Connect(const Host& host)
{
    g_host = host;
}

// Readers that are not for still pictures (video, volumes, test stubs), and
// BMP, which keeps its own reader.
const std::set<std::string> kSkippedFormats{"bmp", "ffmpeg", "openvdb", "null", "term"};

} // namespace

std::string OneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // A decoder that fails row after row says the same line each time: it is
    // said once.
    std::string joined;
    std::string last;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && (line.back() == ' ' || line.back() == ';'))
            line.pop_back();
        if (!line.empty() && line != last) {
            joined += (joined.empty() ? "" : "; ") + line;
            last = line;
        }
        at = end + 1;
    }
    return joined.empty() ? "the decoder gave no reason" : joined;
}

namespace {

std::vector<FormatEntry> ListFormats()
{
    // "png:png;jpeg:jpg,jpe,jpeg;..."
    const std::string list = OIIO::get_string_attribute("extension_list");
    std::vector<FormatEntry> formats;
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
        FormatEntry format;
        format.name = entry.substr(0, colon);
        if (kSkippedFormats.count(format.name) != 0)
            continue;
        for (std::size_t p = colon + 1; p <= entry.size();) {
            std::size_t q = entry.find(',', p);
            if (q == std::string::npos)
                q = entry.size();
            if (q > p)
                format.extensions.push_back(AsciiLower(entry.substr(p, q - p)));
            p = q + 1;
        }
        format.reads = OIIO::ImageInput::create(format.name) != nullptr;
        format.writes = OIIO::ImageOutput::create(format.name) != nullptr;
        formats.push_back(std::move(format));
    }
    return formats;
}

} // namespace

const std::vector<FormatEntry>& Formats()
{
    // Built on the first call, and only once even if threads race; the reference stays valid until
    // the process exits.
    static const std::vector<FormatEntry> formats = ListFormats();
    return formats;
}

namespace {

// Whether the file starts with `magic`.
bool StartsWith(const std::filesystem::path& path, const char* magic, std::size_t n)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> head(n);
    return file.read(head.data(), std::streamsize(n)) && std::equal(head.begin(), head.end(), magic);
}

bool Recognises(const std::string& format, const std::filesystem::path& path, bool preferred)
{
    // The packaged checks decode part of the file and turn down GIF, JPEG
    // 2000 and DDS files their readers open (or that are damaged, which the
    // reader then says): the formats' signatures say what they are.
    if (format == "gif" && (StartsWith(path, "GIF87a", 6) || StartsWith(path, "GIF89a", 6)))
        return true;
    if (format == "jpeg2000" &&
        (StartsWith(path, "\0\0\0\x0CjP  \r\n\x87\n", 12) || StartsWith(path, "\xFF\x4F\xFF\x51", 4)))
        return true;
    if (format == "dds" && StartsWith(path, "DDS ", 4))
        return true;
    // A TGA has no signature at its start: a plausible header makes one of a
    // file named .tga, the TGA 2.0 footer one of any file.
    if (format == "targa") {
        bool footer = false;
        return IsPlainTga(path, footer) && (footer || preferred);
    }
    // OpenImageIO turns down the DDS files the module reads itself (the DX10
    // header); they are DDS all the same, and the reader says what it makes
    // of them.
    if (format == "dds" && IsPlainDds(path))
        return true;
    // OpenImageIO's check opens a Photoshop file and parses its layers,
    // where its reader crashes; every one is the module's own reader's,
    // which judges it.
    if (format == "psd")
        return IsPlainPsd(path);
    // OpenImageIO 2.4's check turns down every SGI file, though its reader
    // opens them: the format's magic number (474, big-endian) says it.
    if (format == "sgi") {
        std::ifstream file(path, std::ios::binary);
        unsigned char magic[2] = {};
        return file.read(reinterpret_cast<char*>(magic), 2) && magic[0] == 0x01 && magic[1] == 0xDA;
    }
    // DCMTK's check parses a file without the DICOM preamble block by block
    // (seconds for a large file of zeros): the "DICM" after the 128-byte
    // preamble says it, and only such a file is put to it.
    if (format == "dicom") {
        std::ifstream file(path, std::ios::binary);
        char magic[4] = {};
        if (!file.seekg(128) || !file.read(magic, 4) || std::string_view(magic, 4) != "DICM")
            return false;
    }
    // OpenImageIO's IFF check walks every chunk of a file that is not one
    // (a large file of zeros, eight bytes at a time): a Maya IFF starts with
    // its FOR4 (or FOR8) group.
    if (format == "iff" && !StartsWith(path, "FOR4", 4) && !StartsWith(path, "FOR8", 4))
        return false;
    // Its PNM check reads on through a file of zeros: a PNM starts with P
    // and its kind (1 to 6, or f and F for floats).
    if (format == "pnm") {
        std::ifstream file(path, std::ios::binary);
        char magic[2] = {};
        if (!file.read(magic, 2) || magic[0] != 'P' ||
            std::string_view("123456fF").find(magic[1]) == std::string_view::npos)
            return false;
    }
    auto in = OIIO::ImageInput::create(format);
    return in && in->valid_file(path.string());
}

// A reader whose check throws (some take a damaged file's counts at their
// word) does not claim the file.
bool RecognisesSafely(const std::string& format, const std::filesystem::path& path)
{
    try {
        return Recognises(format, path, false);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return false;
    }
}

} // namespace

std::string Recognise(const std::filesystem::path& path, const std::string& preferred)
{
    // The reader of the file's own extension that throws while checking it
    // claims it all the same: reading it then says what went wrong, where
    // another reader's answer would only mislead.
    if (!preferred.empty()) {
        try {
            if (Recognises(preferred, path, true))
                return preferred;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return preferred;
        }
    }
    for (const FormatEntry& f : Formats())
        if (f.reads && f.name != preferred && RecognisesSafely(f.name, path))
            return f.name;
    return {};
}

OIIO::TypeDesc TypeOf(SampleDepth depth)
{
    switch (depth) {
    case SampleDepth::UInt8: return OIIO::TypeDesc::UINT8;
    case SampleDepth::UInt16: return OIIO::TypeDesc::UINT16;
    case SampleDepth::Half: return OIIO::TypeDesc::HALF;
    case SampleDepth::Float: break;
    }
    // Float and any value outside the enumeration end here.
    return OIIO::TypeDesc::FLOAT;
}

namespace {

std::vector<FormatEntry> CopyOfFormats()
{
    return Formats();
}

// The entry points the program calls: an exception from a codec (a damaged
// file's counts taken at their word, std::length_error and the like) is an
// error of that picture, never the end of the process. Running out of
// memory stays what it is.
bool ReadCaught(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
                std::uint64_t extraBytesPerPixel)
{
    std::string what;
    try {
        return Read(path, format, picture, result, extraBytesPerPixel);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    picture = Picture{};
    const std::string reason = "its " + format + " decoder failed" + (what.empty() ? "" : " (" + OneLine(what) + ")");
    result = LoadResult{};
    result.status = picture::Unreadable;
    result.message = "Cannot read " + path.string() + ": " + reason;
    result.error.file = path;
    result.error.reason = reason;
    return false;
}

bool EncodeCaught(int fd, const std::string& format, const EncodeRequest& request, std::string& why)
{
    std::string what;
    try {
        return Encode(fd, format, request, why);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    why = "the " + format + " encoder failed" + (what.empty() ? "" : " (" + OneLine(what) + ")");
    return false;
}

const Interface kInterface{kInterfaceVersion, &Connect, &CopyOfFormats, &Recognise, &ReadCaught, &EncodeCaught};

} // namespace
} // namespace formats
} // namespace sorvane

// C linkage keeps the name unmangled for dlsym, and default visibility keeps it exported even when
// the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const sorvane::formats::Interface* sorvane_formats_interface()
{
    return &sorvane::formats::kInterface;
}
