#pragma once

// What the program and its format helper (sorvane-formats-helper, see
// io/FormatHelper.h) say to each other over their socket: frames of a fixed
// header and a body of plain fields, with file descriptors (the output file,
// the shared memory of the planes) passed alongside the header. Each frame
// is one struct below, its Put and Take side by side; the program sends and
// reads them through Send and Decode only, and so do the helpers (the real
// one and the test's lying one), so a field cannot reach one side alone.

#include "io/FormatModule.h"
#include "io/PictureFile.h"
#include "io/StripSamples.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sorvane::formats::wire {

// The helper's socket, as the program hands it over.
inline constexpr int kHelperSocketFd = 3;
inline constexpr const char* kHelperFileName = "sorvane-formats-helper";
// At most this many descriptors travel with one frame.
inline constexpr std::size_t kMaxFds = 8;

// The layout of the frames below, first in the helper's hello and checked
// there: raised with any change to a message, so that a helper from another
// build is refused at its start rather than misread at its first answer.
// Its own number, apart from the module table's (kInterfaceVersion), which
// the hello carried before and which the first of these is past.
inline constexpr std::uint32_t kWireVersion = 102;

// The frames' kinds; each one's fields are in the message named (below).
enum class Kind : std::uint32_t {
    Hello = 1,   // helper -> program, once: HelloMsg
    ListFormats, // program -> helper: ListFormatsMsg; the reply FormatListMsg
    Recognise,   // program -> helper: RecogniseMsg; the reply RecognisedMsg
    Read,        // program -> helper: ReadMsg; SizeKnownMsg and StripMsg frames, then ReadReplyMsg
    Encode,      // program -> helper: EncodeMsg; the reply EncodeReplyMsg
    SizeKnown,   // helper -> program during a read
    Reply,       // helper -> program: the answer to the request
    Accepted,    // helper -> program, first thing on every request: it has it, before touching any file
    Strip,       // helper -> program during a read
    StripDone,   // program -> helper during a read
    OutOfMemory, // helper -> program: the request ran out of memory in the helper
};

// Outcomes of a read or an encode, first in their replies; any other number is a damaged reply.
enum Outcome : std::uint32_t { kRefused = 0, kDone = 1, kOutOfMemory = 2 };
inline constexpr std::uint32_t kLastOutcome = kOutOfMemory;

// No frame is longer: the longest real ones carry a picture's metadata.
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t(64) << 20;

// Shared memory passed between the two sides cannot change size once handed
// over; the receiver refuses any that could.
inline constexpr int kSizeSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;


struct Header {
    std::uint32_t kind = 0;
    std::uint32_t fds = 0;
    std::uint64_t bytes = 0;
};

// Plain fields appended to, and taken from, a frame's body.
class Writer {
public:
    void U32(std::uint32_t v) { Raw(&v, sizeof v); }
    void U64(std::uint64_t v) { Raw(&v, sizeof v); }
    void I32(std::int32_t v) { Raw(&v, sizeof v); }
    void Text(const std::string& s)
    {
        U64(s.size());
        body_.append(s);
    }
    const std::string& body() const { return body_; }

private:
    void Raw(const void* p, std::size_t n) { body_.append(static_cast<const char*>(p), n); }
    std::string body_;
};

class Reader {
public:
    explicit Reader(const std::string& body) : body_(body) {}
    std::uint32_t U32() { return Raw<std::uint32_t>(); }
    std::uint64_t U64() { return Raw<std::uint64_t>(); }
    std::int32_t I32() { return Raw<std::int32_t>(); }
    std::string Text()
    {
        const std::uint64_t n = U64();
        if (n > body_.size() - at_) {
            ok_ = false;
            return {};
        }
        std::string s = body_.substr(at_, n);
        at_ += n;
        return s;
    }
    // False once a field ran past the end: the frame is damaged.
    bool ok() const { return ok_; }
    // Every byte taken: a longer body is not the message it was read as.
    bool done() const { return at_ == body_.size(); }

private:
    template <typename T>
    T Raw()
    {
        T v{};
        if (sizeof v > body_.size() - at_) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, body_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    const std::string& body_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Sends one frame; false when the other side is gone. Never raises SIGPIPE.
inline bool SendFrame(int sock, Kind kind, const std::string& body, const std::vector<int>& fds = {})
{
    Header h{std::uint32_t(kind), std::uint32_t(fds.size()), body.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    iovec iov{&h, sizeof h};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        if (fds.size() > kMaxFds)
            return false;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // The header goes in one piece: it is 16 bytes, far below any socket buffer.
    ssize_t n;
    do
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof h))
        return false;
    for (std::size_t at = 0; at < body.size();) {
        const ssize_t m = ::send(sock, body.data() + at, body.size() - at, MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            return false;
        at += std::size_t(m);
    }
    return true;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `sock` has something to read, or `until` passes (false).
// Without a deadline it waits in recv itself.
inline bool AwaitReadable(int sock, const Deadline* until)
{
    if (until == nullptr)
        return true;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        pollfd p{sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::min<long long>(left.count() + 1, INT_MAX)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Reads exactly n bytes; false at the end of the stream, on an error, or
// once `until` has passed.
inline bool ReadExactly(int sock, void* into, std::size_t n, const Deadline* until = nullptr)
{
    auto* p = static_cast<char*>(into);
    for (std::size_t at = 0; at < n;) {
        if (!AwaitReadable(sock, until))
            return false;
        const ssize_t m = ::recv(sock, p + at, n - at, 0);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            return false;
        at += std::size_t(m);
    }
    return true;
}

// Reads the header of the next frame and the descriptors that came with it
// (close-on-exec). The body follows with ReadExactly.
inline bool ReceiveHeader(int sock, Header& h, std::vector<int>& fds, const Deadline* until = nullptr)
{
    fds.clear();
    if (!AwaitReadable(sock, until))
        return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    iovec iov{&h, sizeof h};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Descriptors may come with no byte at all; they are closed here.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    ::close(fd);
                }
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    if (std::size_t(n) < sizeof h &&
        !ReadExactly(sock, reinterpret_cast<char*>(&h) + n, sizeof h - std::size_t(n), until)) {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
        return false;
    }
    return true;
}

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

template <typename Message>
std::string Encoded(const Message& m)
{
    Writer w;
    m.Put(w);
    return w.body();
}

template <typename Message>
bool Decode(const std::string& body, Message& m)
{
    Reader r(body);
    const bool sound = m.Take(r);
    return sound && r.ok() && r.done();
}

// Sends `m` as the frame of its kind; false when the other side is gone.
template <typename Message>
bool Send(int sock, const Message& m, const std::vector<int>& fds = {})
{
    return SendFrame(sock, Message::kKind, Encoded(m), fds);
}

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
// output file, then the shared memory holding the planes, `planeStride`
// bytes apart, `totalBytes` in all.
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
    std::uint64_t planeStride = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t cachedPlaneBytes = 0; // as in ReadMsg, for reading the written file back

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
        w.U64(planeStride);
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
        planeStride = r.U64();
        totalBytes = r.U64();
        cachedPlaneBytes = r.U64();
        return true;
    }
    bool operator==(const EncodeMsg& o) const
    {
        return format == o.format && depth == o.depth && SameOnTheWire(source, o.source) && metadata == o.metadata &&
               jpegQuality == o.jpegQuality && webpQuality == o.webpQuality && tiffCompression == o.tiffCompression &&
               pngLevel == o.pngLevel && width == o.width && height == o.height && withAlpha == o.withAlpha &&
               planeStride == o.planeStride && totalBytes == o.totalBytes && cachedPlaneBytes == o.cachedPlaneBytes;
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

} // namespace sorvane::formats::wire
