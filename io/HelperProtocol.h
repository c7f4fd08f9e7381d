#pragma once

// What the program and its format helper (sorvane-formats-helper, see
// io/FormatHelper.h) say to each other over their socket. Both are built
// from this tree at once, so the wire format is private to them: frames of a
// fixed header and a body of plain fields, with file descriptors (the output
// file, the shared memory of the planes) passed alongside the header.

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

enum class Kind : std::uint32_t {
    Hello = 1,      // helper -> program, once: version, whether the module loaded, why not
    ListFormats,    // program -> helper; the reply has the formats
    Recognise,      // path, preferred; the reply has a format name
    Read,           // path, format, extra bytes per pixel, the program's cached plane bytes
    Encode,         // format, depth, source format, metadata, options, plane sizes; fds: output, planes
    SizeKnown,      // helper -> program during a read: the declared size, for the time limit
    Reply,          // helper -> program: the answer to the request
    Accepted,       // helper -> program, first thing on every request: it has it, before touching any file
    Strip,          // helper -> program during a read: half, half bytes, layout, y0, rows; fd: the strip buffer when new
    StripDone,      // program -> helper: that half of the strip buffer is free again
    OutOfMemory,    // helper -> program: the request ran out of memory in the helper
};

// Outcomes of a read or an encode, first in their replies.
enum Outcome : std::uint32_t { kRefused = 0, kDone = 1, kOutOfMemory = 2 };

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

} // namespace sorvane::formats::wire
