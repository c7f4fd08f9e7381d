#pragma once

// The frames the program and its format helper exchange (io/HelperProtocol.h
// carries them): each one is a struct below, its Put and Take side by side.

#include "io/FormatModule.h"
#include "io/HelperProtocol.h"
#include "io/PictureFile.h"
#include "io/StripSamples.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::formats::wire {

// The layout of the frames below, first in the helper's hello and checked
// there: raised with any change to a message, so that a helper from another
// build is refused at its start rather than misread at its first answer.
// Its own number, apart from the module table's (kInterfaceVersion), which
// the hello carried before and which the first of these is past.
inline constexpr std::uint32_t kWireVersion = 104;

// Outcomes of a read or an encode, first in their replies; any other number is a damaged reply.
enum Outcome : std::uint32_t { kRefused = 0, kDone = 1, kOutOfMemory = 2 };
inline constexpr std::uint32_t kLastOutcome = kOutOfMemory;

inline void Put(Writer& w, const PictureFormat& f)
{
    w.Text(f.format);
    w.I32(std::int32_t(f.depth));
    w.I32(f.channels);
    w.I32(f.orientation);
    w.I32(f.frames);
    w.I32(f.associatedAlpha ? 1 : 0);
}

inline void Take(Reader& r, PictureFormat& f)
{
    f.format = r.Text();
    f.depth = SampleDepth(r.I32());
    f.channels = r.I32();
    f.orientation = r.I32();
    f.frames = r.I32();
    f.associatedAlpha = r.I32() != 0;
}

inline void Put(Writer& w, const PictureMetadata& m)
{
    w.Text(m.exif);
    w.Text(m.xmp);
    w.Text(m.iptc);
    w.Text(m.icc);
    w.Text(m.jpegSegments);
    w.Text(m.jpegTrailer);
    w.U64(m.attributes.size());
    for (const PictureMetadata::Attribute& a : m.attributes) {
        w.Text(a.name);
        w.U32(std::uint32_t(static_cast<unsigned char>(a.type)));
        w.Text(a.value);
    }
}

inline void Take(Reader& r, PictureMetadata& m)
{
    m.exif = r.Text();
    m.xmp = r.Text();
    m.iptc = r.Text();
    m.icc = r.Text();
    m.jpegSegments = r.Text();
    m.jpegTrailer = r.Text();
    const std::uint64_t n = r.U64();
    m.attributes.clear();
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
        PictureMetadata::Attribute a;
        a.name = r.Text();
        a.type = char(r.U32());
        a.value = r.Text();
        m.attributes.push_back(std::move(a));
    }
}

inline void Put(Writer& w, const StripLayout& l)
{
    w.I32(std::int32_t(l.depth));
    w.I32(l.channels);
    w.I32(l.storedW);
    w.I32(l.storedH);
    w.I32(l.orientation);
    w.I32(l.dividesAlpha ? 1 : 0);
}

inline void Take(Reader& r, StripLayout& l)
{
    l.depth = SampleDepth(r.I32());
    l.channels = r.I32();
    l.storedW = r.I32();
    l.storedH = r.I32();
    l.orientation = r.I32();
    l.dividesAlpha = r.I32() != 0;
}

// The same on both sides of the wire: every field that crosses it equal
// (what the messages' own comparisons use).
inline bool SameOnTheWire(const PictureFormat& a, const PictureFormat& b)
{
    return a.format == b.format && a.depth == b.depth && a.channels == b.channels && a.orientation == b.orientation &&
           a.frames == b.frames && a.associatedAlpha == b.associatedAlpha;
}

inline bool SameOnTheWire(const FormatEntry& a, const FormatEntry& b)
{
    return a.name == b.name && a.extensions == b.extensions && a.reads == b.reads && a.writes == b.writes;
}

// ---- The messages, one struct per frame -------------------------------
// Take reads the fields Put writes, in the same order, and says whether the
// values are ones the message can hold; Decode also refuses a body that is
// shorter or longer than the message.

// Helper -> program, once, first: the wire's version, whether the module
// loaded, and why not.
struct HelloMsg {
    static constexpr Kind kKind = Kind::Hello;
    std::uint32_t wireVersion = kWireVersion;
    bool loaded = false;
    std::string why;

    void Put(Writer& w) const
    {
        w.U32(wireVersion);
        w.U32(loaded ? 1 : 0);
        w.Text(why);
    }
    bool Take(Reader& r)
    {
        wireVersion = r.U32();
        loaded = r.U32() != 0;
        why = r.Text();
        return true;
    }
    bool operator==(const HelloMsg&) const = default;
};

// Helper -> program, first on every request: it has it, before touching any file.
struct AcceptedMsg {
    static constexpr Kind kKind = Kind::Accepted;
    void Put(Writer&) const {}
    bool Take(Reader&) { return true; }
    bool operator==(const AcceptedMsg&) const = default;
};

// Helper -> program: the request (or the start) ran out of memory in the helper.
struct OutOfMemoryMsg {
    static constexpr Kind kKind = Kind::OutOfMemory;
    void Put(Writer&) const {}
    bool Take(Reader&) { return true; }
    bool operator==(const OutOfMemoryMsg&) const = default;
};

// Program -> helper: the module's formats.
struct ListFormatsMsg {
    static constexpr Kind kKind = Kind::ListFormats;
    void Put(Writer&) const {}
    bool Take(Reader&) { return true; }
    bool operator==(const ListFormatsMsg&) const = default;
};

struct FormatListMsg {
    static constexpr Kind kKind = Kind::Reply;
    // Far more formats and extensions than any module has; a longer list is damaged.
    static constexpr std::uint64_t kMostEntries = 1000;
    std::vector<FormatEntry> formats;

    void Put(Writer& w) const
    {
        w.U64(formats.size());
        for (const FormatEntry& f : formats) {
            w.Text(f.name);
            w.U64(f.extensions.size());
            for (const std::string& e : f.extensions)
                w.Text(e);
            w.U32(f.reads ? 1 : 0);
            w.U32(f.writes ? 1 : 0);
        }
    }
    bool Take(Reader& r)
    {
        formats.clear();
        const std::uint64_t n = r.U64();
        if (n > kMostEntries)
            return false;
        for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
            FormatEntry f;
            f.name = r.Text();
            const std::uint64_t extensions = r.U64();
            if (extensions > kMostEntries)
                return false;
            for (std::uint64_t e = 0; e < extensions && r.ok(); ++e)
                f.extensions.push_back(r.Text());
            f.reads = r.U32() != 0;
            f.writes = r.U32() != 0;
            formats.push_back(std::move(f));
        }
        return true;
    }
    bool operator==(const FormatListMsg& o) const
    {
        return std::equal(formats.begin(), formats.end(), o.formats.begin(), o.formats.end(),
                          [](const FormatEntry& a, const FormatEntry& b) { return SameOnTheWire(a, b); });
    }
};

// Program -> helper: which format's reader claims the file, `preferred` tried first.
struct RecogniseMsg {
    static constexpr Kind kKind = Kind::Recognise;
    std::string path;
    std::string preferred;

    void Put(Writer& w) const
    {
        w.Text(path);
        w.Text(preferred);
    }
    bool Take(Reader& r)
    {
        path = r.Text();
        preferred = r.Text();
        return true;
    }
    bool operator==(const RecogniseMsg&) const = default;
};

struct RecognisedMsg {
    static constexpr Kind kKind = Kind::Reply;
    std::string format; // empty when no reader claims the file

    void Put(Writer& w) const { w.Text(format); }
    bool Take(Reader& r)
    {
        format = r.Text();
        return true;
    }
    bool operator==(const RecognisedMsg&) const = default;
};

// Program -> helper: read the file as `format`. The program's cached plane
// bytes are memory the picture may have although the system does not count
// it free.
struct ReadMsg {
    static constexpr Kind kKind = Kind::Read;
    std::string path;
    std::string format;
    std::uint64_t extraBytesPerPixel = 0;
    std::uint64_t cachedPlaneBytes = 0;

    void Put(Writer& w) const
    {
        w.Text(path);
        w.Text(format);
        w.U64(extraBytesPerPixel);
        w.U64(cachedPlaneBytes);
    }
    bool Take(Reader& r)
    {
        path = r.Text();
        format = r.Text();
        extraBytesPerPixel = r.U64();
        cachedPlaneBytes = r.U64();
        return true;
    }
    bool operator==(const ReadMsg&) const = default;
};

// Helper -> program during a read: the picture's upright size, for the time limit.
struct SizeKnownMsg {
    static constexpr Kind kKind = Kind::SizeKnown;
    std::int32_t width = 0;
    std::int32_t height = 0;

    void Put(Writer& w) const
    {
        w.I32(width);
        w.I32(height);
    }
    bool Take(Reader& r)
    {
        width = r.I32();
        height = r.I32();
        return true;
    }
    bool operator==(const SizeKnownMsg&) const = default;
};

// Helper -> program during a read: rows y0 to y0 + rows of the stored
// picture are in half `half` (0 or 1) of the strip buffer, whose halves are
// `halfBytes` each; the buffer comes with the first strip that uses it.
struct StripMsg {
    static constexpr Kind kKind = Kind::Strip;
    std::uint32_t half = 0;
    std::uint64_t halfBytes = 0;
    StripLayout layout;
    std::int32_t y0 = 0;
    std::int32_t rows = 0;

    void Put(Writer& w) const
    {
        w.U32(half);
        w.U64(halfBytes);
        wire::Put(w, layout);
        w.I32(y0);
        w.I32(rows);
    }
    bool Take(Reader& r)
    {
        half = r.U32();
        halfBytes = r.U64();
        wire::Take(r, layout);
        y0 = r.I32();
        rows = r.I32();
        return half <= 1;
    }
    bool operator==(const StripMsg&) const = default;
};

// Program -> helper: that half of the strip buffer is free again.
struct StripDoneMsg {
    static constexpr Kind kKind = Kind::StripDone;
    std::uint32_t half = 0;

    void Put(Writer& w) const { w.U32(half); }
    bool Take(Reader& r)
    {
        half = r.U32();
        return half <= 1;
    }
    bool operator==(const StripDoneMsg&) const = default;
};

// Helper -> program, ending a read: the outcome, the status and the file
// and reason of a refusal, the picture's format and metadata (its samples
// came as strips).
struct ReadReplyMsg {
    static constexpr Kind kKind = Kind::Reply;
    Outcome outcome = kRefused;
    PictureStatus status = 0;
    std::string file;
    std::string reason;
    PictureFormat format;
    PictureMetadata metadata;

    void Put(Writer& w) const
    {
        w.U32(outcome);
        w.I32(status);
        w.Text(file);
        w.Text(reason);
        wire::Put(w, format);
        wire::Put(w, metadata);
    }
    bool Take(Reader& r)
    {
        const std::uint32_t said = r.U32();
        outcome = Outcome(said);
        status = r.I32();
        file = r.Text();
        reason = r.Text();
        wire::Take(r, format);
        wire::Take(r, metadata);
        return said <= kLastOutcome;
    }
    bool operator==(const ReadReplyMsg& o) const
    {
        return outcome == o.outcome && status == o.status && file == o.file && reason == o.reason &&
               SameOnTheWire(format, o.format) && metadata == o.metadata;
    }
};

// Program -> helper: encode the planes into the output file. Fds: the
// output file, then the shared memory holding the planes (red, green, blue,
// alpha), each from its `planeAt` offset, `totalBytes` in all: 4-byte
// floats, or, for a colour plane whose bit is set in `bytePlanes`, one byte
// a sample (see EncodeRequest::bytes). Planes may share an offset (a grey
// picture's three colours).
struct EncodeMsg {
    static constexpr Kind kKind = Kind::Encode;
    std::string format;
    SampleDepth depth = SampleDepth::UInt8;
    PictureFormat source;
    PictureMetadata metadata;
    std::int32_t jpegQuality = 0;
    std::int32_t webpQuality = 0;
    std::string tiffCompression;
    std::int32_t pngLevel = -1;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool withAlpha = false;
    std::uint32_t bytePlanes = 0;
    std::uint64_t planeAt[4] = {0, 0, 0, 0};
    std::uint64_t totalBytes = 0;
    std::uint64_t cachedPlaneBytes = 0; // as in ReadMsg, for reading the written file back

    // Bytes a sample of plane i (0..3) takes in the shared memory.
    std::uint64_t SampleBytes(int i) const { return i < 3 && (bytePlanes >> i & 1u) != 0 ? 1 : 4; }

    void Put(Writer& w) const
    {
        w.Text(format);
        w.I32(std::int32_t(depth));
        wire::Put(w, source);
        wire::Put(w, metadata);
        w.I32(jpegQuality);
        w.I32(webpQuality);
        w.Text(tiffCompression);
        w.I32(pngLevel);
        w.I32(width);
        w.I32(height);
        w.U32(withAlpha ? 1 : 0);
        w.U32(bytePlanes);
        for (std::uint64_t at : planeAt)
            w.U64(at);
        w.U64(totalBytes);
        w.U64(cachedPlaneBytes);
    }
    bool Take(Reader& r)
    {
        format = r.Text();
        depth = SampleDepth(r.I32());
        wire::Take(r, source);
        wire::Take(r, metadata);
        jpegQuality = r.I32();
        webpQuality = r.I32();
        tiffCompression = r.Text();
        pngLevel = r.I32();
        width = r.I32();
        height = r.I32();
        withAlpha = r.U32() != 0;
        bytePlanes = r.U32();
        for (std::uint64_t& at : planeAt)
            at = r.U64();
        totalBytes = r.U64();
        cachedPlaneBytes = r.U64();
        return true;
    }
    bool operator==(const EncodeMsg& o) const
    {
        return format == o.format && depth == o.depth && SameOnTheWire(source, o.source) && metadata == o.metadata &&
               jpegQuality == o.jpegQuality && webpQuality == o.webpQuality && tiffCompression == o.tiffCompression &&
               pngLevel == o.pngLevel && width == o.width && height == o.height && withAlpha == o.withAlpha &&
               bytePlanes == o.bytePlanes && std::equal(planeAt, planeAt + 4, o.planeAt) &&
               totalBytes == o.totalBytes && cachedPlaneBytes == o.cachedPlaneBytes;
    }
};

struct EncodeReplyMsg {
    static constexpr Kind kKind = Kind::Reply;
    Outcome outcome = kRefused;
    std::string why;

    void Put(Writer& w) const
    {
        w.U32(outcome);
        w.Text(why);
    }
    bool Take(Reader& r)
    {
        const std::uint32_t said = r.U32();
        outcome = Outcome(said);
        why = r.Text();
        return said <= kLastOutcome;
    }
    bool operator==(const EncodeReplyMsg&) const = default;
};

// Program -> a helper an earlier program left waiting (see
// io/HelperSession.h), first on its socket, with the program's current
// folder, the write end of the pipe for what the codecs print, and that of
// the pipe the helper names the signal that ends it on.
struct SessionMsg {
    static constexpr Kind kKind = Kind::Session;
    std::uint32_t wireVersion = kWireVersion;

    void Put(Writer& w) const { w.U32(wireVersion); }
    bool Take(Reader& r)
    {
        wireVersion = r.U32();
        return true;
    }
    bool operator==(const SessionMsg&) const = default;
};

// Waiting helper -> program: it serves this program from now on, as a
// helper just started would; its process id, as the socket's peer.
struct SessionStartedMsg {
    static constexpr Kind kKind = Kind::Session;
    std::uint32_t wireVersion = kWireVersion;
    std::int32_t pid = -1;

    void Put(Writer& w) const
    {
        w.U32(wireVersion);
        w.I32(pid);
    }
    bool Take(Reader& r)
    {
        wireVersion = r.U32();
        pid = r.I32();
        return pid > 0;
    }
    bool operator==(const SessionStartedMsg&) const = default;
};

} // namespace sorvane::formats::wire
