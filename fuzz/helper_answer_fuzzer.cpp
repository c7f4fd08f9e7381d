// Feeds arbitrary answers of a format helper to the program's side of the
// protocol (io/FormatHelper.cpp, io/HelperProcess.cpp): a stand-in helper
// on a socket pair takes one request (a recognise, a read or an encode) and
// sends the frames the input describes, with shared memory of the size and
// seals it asks for, then closes its end. Whatever it sends, the program
// must answer with a result or a clean failure: no crash, no leak, no hang.
//
// Input: one byte choosing the request, then records of
//   kind (1 byte), memory (1 byte), body length (2 bytes, little-endian),
//   body length lie (1 byte), body
// where memory 0 sends no descriptor, else a memfd of (memory & 0x3f) x
// 64 KiB, sealed against size changes when bit 0x40 is set; a body length
// lie other than 0 announces that many KiB more than are sent.

#include "io/FormatHelper.h"
#include "io/HelperProcess.h"
#include "io/HelperMessages.h"
#include "io/SizeGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace sorvane;
using namespace sorvane::formats;

const Interface* Table()
{
    static const Interface* table = [] {
        ::setenv("SORVANE_FORMAT_TIME_LIMIT", "2", 1);
        // No helper is ever started: the pool holds only stand-ins.
        helper::StartPool("/nonexistent/sorvane-formats-helper", "/nonexistent/libsorvane-formats.so");
        return HelperForwardingForTest();
    }();
    return table;
}

// The stand-in: reads the request, sends the input's frames, closes its
// sending side and drains what the program sends until told to stop.
void StandIn(int sock, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& done)
{
    using namespace wire;
    // The program may send nothing at all (it refused the request itself).
    for (pollfd p{sock, POLLIN, 0}; !done.load() && ::poll(&p, 1, 10) == 0;) {
    }
    Header request;
    std::vector<int> fds;
    if (done.load()) {
        ::close(sock);
        return;
    }
    if (ReceiveHeader(sock, request, fds)) {
        for (int fd : fds)
            ::close(fd);
        std::string body(std::size_t(std::min<std::uint64_t>(request.bytes, 1 << 20)), '\0');
        ReadExactly(sock, body.data(), body.size());
    }
    std::size_t at = 0;
    while (at + 5 <= size) {
        const std::uint32_t kind = data[at];
        const std::uint8_t memory = data[at + 1];
        const std::size_t length = std::size_t(data[at + 2]) | std::size_t(data[at + 3]) << 8;
        const std::uint64_t lie = std::uint64_t(data[at + 4]) << 10;
        at += 5;
        const std::size_t sent = std::min(length, size - at);
        std::vector<int> send;
        if (memory != 0) {
            const int fd = ::memfd_create("fuzz-strips", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (fd >= 0 && ::ftruncate(fd, off_t(memory & 0x3f) << 16) == 0) {
                if ((memory & 0x40) != 0)
                    ::fcntl(fd, F_ADD_SEALS, kSizeSeals);
                send.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        Header h{kind, std::uint32_t(send.size()), sent + lie};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&h, sizeof h};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!send.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), send.data(), sizeof(int));
        }
        const bool ok = ::sendmsg(sock, &msg, MSG_NOSIGNAL) == ssize_t(sizeof h) &&
                        (sent == 0 || ::send(sock, data + at, sent, MSG_NOSIGNAL) == ssize_t(sent));
        for (int fd : send)
            ::close(fd);
        at += sent;
        if (!ok)
            break;
    }
    ::shutdown(sock, SHUT_WR);
    char sink[4096];
    while (!done.load()) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && ::recv(sock, sink, sizeof sink, MSG_DONTWAIT) == 0)
            break;
    }
    ::close(sock);
}

// SORVANE_FUZZ_VERBOSE=1: each result on stderr, to see what a corpus covers.
void Say(const std::string& what)
{
    static const bool verbose = std::getenv("SORVANE_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "  %s\n", what.c_str());
}

// A strip whose layout the size guard would let through yet that needs more
// than the fuzzer's memory limit (the guard sees the machine's memory, not
// libFuzzer's -rss_limit_mb): such inputs are not run. Beyond the program's
// limits the guard refuses them without allocating, and they run.
bool NeedsTooMuchMemory(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at + 5 <= size;) {
        const std::size_t length = std::size_t(data[at + 2]) | std::size_t(data[at + 3]) << 8;
        const std::uint8_t* body = data + at + 5;
        const std::size_t sent = std::min(length, size - at - 5);
        // Read as the program reads it: a strip it would refuse sizes nothing.
        wire::StripMsg strip;
        if (data[at] == std::uint32_t(wire::Kind::Strip) &&
            wire::Decode(std::string(reinterpret_cast<const char*>(body), sent), strip)) {
            const std::int32_t w = strip.layout.storedW, h = strip.layout.storedH;
            const std::uint64_t pixels = w > 0 && h > 0 ? std::uint64_t(w) * std::uint64_t(h) : 0;
            if (pixels > (std::uint64_t(1) << 22) && pixels <= kMaxPicturePixels)
                return true;
        }
        at += 5 + sent;
    }
    return false;
}

void Check(bool fact)
{
    if (!fact)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (NeedsTooMuchMemory(data + 1, size - 1))
        return -1; // not added to the corpus
    const Interface* table = Table();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    helper::AdoptForTest(sv[0]);
    std::atomic<bool> done{false};
    std::thread standIn(StandIn, sv[1], data + 1, size - 1, std::cref(done));
    try {
        switch (data[0] % 3) {
        case 0: Say("recognised as " + table->recognise("/nonexistent/recognised.png", "png")); break;
        case 1: {
            Picture picture;
            LoadResult result;
            const bool read = table->read("/nonexistent/read.png", "png", picture, result, 0);
            Say(read ? "read " + std::to_string(picture.red.width) + " x " + std::to_string(picture.red.height)
                     : "not read: " + result.message);
            if (read) {
                // A picture read is whole and described as one.
                const auto sameSize = [&](const FloatPlane& p) {
                    return p.width == picture.red.width && p.height == picture.red.height;
                };
                Check(!picture.red.empty() && sameSize(picture.green) && sameSize(picture.blue));
                Check(picture.format.channels >= 1 && picture.format.channels <= 4);
                Check(picture.format.hasAlpha() == sameSize(picture.alpha));
            } else {
                Check(result.status == picture::Unreadable || result.status == picture::TooLarge);
            }
            break;
        }
        default: {
            FloatPlane red, green, blue, alpha;
            red.Resize(3, 2);
            green.Resize(3, 2);
            blue.Resize(3, 2);
            PictureFormat source;
            PictureMetadata metadata;
            SaveOptions options;
            EncodeRequest request;
            request.red = &red;
            request.green = &green;
            request.blue = &blue;
            request.alpha = &alpha;
            request.source = &source;
            request.metadata = &metadata;
            request.options = &options;
            const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            std::string why;
            const bool written = table->encode(out, "png", request, why);
            Say((written ? "written: " : "not written: ") + why);
            ::close(out);
            break;
        }
        }
    } catch (const std::bad_alloc&) {
        Say("out of memory"); // what the program reports as such
    }
    done.store(true);
    standIn.join();
    return 0;
}
