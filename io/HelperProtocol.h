#pragma once

// How the program and its format helper (sorvane-formats-helper, see
// io/FormatHelper.h) talk over their socket: frames of a fixed header and a
// body of plain fields, with file descriptors (the output file, the shared
// memory of the planes) passed alongside the header. The frames themselves,
// one struct each with its Put and Take side by side, are in
// io/HelperMessages.h; the program sends and reads them through Send and
// Decode only, and so do the helpers (the real one and the test's lying
// one), so a field cannot reach one side alone.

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

// The frames' kinds; each one's fields are in the message named (io/HelperMessages.h).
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
    Session,     // program -> waiting helper: SessionMsg; the answer SessionStartedMsg
};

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

} // namespace sorvane::formats::wire
