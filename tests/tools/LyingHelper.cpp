// A format helper that lies to the program, for the tests: it speaks the
// helper's side of the protocol (io/HelperProtocol.h) with no codec behind
// it, and breaks it the way SORVANE_TEST_LIE says, or for a file named
// "lie-<how>.<ext>" the way its name says (a codec exploit inside the real
// helper would have the same powers). Every picture it reads is a 4 x 4 RGB
// one of 8-bit samples; every save it takes it refuses.

#include "io/FormatModule.h"
#include "io/HelperMessages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace sorvane;
using namespace sorvane::formats;
using namespace sorvane::formats::wire;

const int kSock = kHelperSocketFd;
std::string g_told; // SORVANE_TEST_LIE
std::string g_lie;  // this request's

bool Lie(const char* name)
{
    return g_lie == name;
}

[[noreturn]] void Silent()
{
    for (;;)
        ::pause();
}

// Waits for the program to give a strip back.
void AwaitStripDone()
{
    Header h;
    std::vector<int> fds;
    if (!ReceiveHeader(kSock, h, fds))
        ::_exit(0);
    std::string body(h.bytes, '\0');
    StripDoneMsg done;
    if (!ReadExactly(kSock, body.data(), body.size()) || Kind(h.kind) != Kind::StripDone || !Decode(body, done))
        ::_exit(1);
}

StripLayout Layout()
{
    StripLayout l;
    l.depth = SampleDepth::UInt8;
    l.channels = 3;
    l.storedW = l.storedH = 4;
    if (Lie("huge")) // 10^12 samples
        l.channels = 1, l.storedW = l.storedH = 1000000;
    return l;
}

bool SendStrip(const StripLayout& l, std::uint64_t half, std::int32_t y0, std::int32_t rows, int fd)
{
    return Send(kSock, StripMsg{0, half, l, y0, rows}, fd >= 0 ? std::vector<int>{fd} : std::vector<int>{});
}

void ReplyRead(Outcome outcome)
{
    ReadReplyMsg reply;
    reply.outcome = outcome;
    reply.format.format = "png";
    std::string body = Encoded(reply);
    if (Lie("trailing-reply")) // one byte more than the reply has
        body += '\0';
    SendFrame(kSock, Kind::Reply, body);
}

void ServeRead()
{
    if (Lie("silent"))
        Silent();
    if (Lie("sigkill"))
        std::raise(SIGKILL);
    if (Lie("eat-memory")) {
        // Until the system kills it for memory; a gigabyte at most, should
        // no limit hold it.
        for (int i = 0; i < 16; ++i) {
            auto* p = static_cast<char*>(std::malloc(std::size_t(64) << 20));
            if (p == nullptr)
                break;
            std::memset(p, 1, std::size_t(64) << 20);
        }
        Silent();
    }
    if (Lie("read-oom")) {
        Send(kSock, OutOfMemoryMsg{});
        Silent();
    }
    if (Lie("short-frame")) {
        // A reply of 1000 bytes announced, 10 sent.
        Header h{std::uint32_t(Kind::Reply), 0, 1000};
        ::send(kSock, &h, sizeof h, MSG_NOSIGNAL);
        ::send(kSock, "0123456789", 10, MSG_NOSIGNAL);
        Silent();
    }
    if (Lie("long-frame")) {
        Header h{std::uint32_t(Kind::Reply), 0, std::uint64_t(1) << 40};
        ::send(kSock, &h, sizeof h, MSG_NOSIGNAL);
        Silent();
    }
    const StripLayout l = Layout();
    std::uint64_t half = std::uint64_t(1) << 23;
    std::uint64_t size = 2 * half;
    if (Lie("grow")) // a gigabyte the program would map and fault in
        half = std::uint64_t(1) << 29, size = 2 * half;
    const int fd = ::memfd_create("lying-strips", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0)
        ::_exit(1);
    // The honest helper seals its buffer; these lies leave it open.
    if (!Lie("shrink") && !Lie("grow") && ::fcntl(fd, F_ADD_SEALS, kSizeSeals) != 0)
        ::_exit(1);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        ::_exit(1);
    std::memset(map, 0x80, std::min<std::uint64_t>(size, 4096));
    if (Lie("huge")) {
        SendStrip(l, half, 0, 1, fd);
        AwaitStripDone();
        Silent();
    }
    if (Lie("shrink")) {
        // Shrunk after the program has it mapped.
        SendStrip(l, half, 0, 2, fd);
        AwaitStripDone();
        if (::ftruncate(fd, 0) != 0)
            ::_exit(1);
        SendStrip(l, half, 2, 2, -1);
        AwaitStripDone();
    } else if (Lie("repeated-strip")) {
        // Rows 0 and 1 twice: as many rows as the picture has, two never sent.
        SendStrip(l, half, 0, 2, fd);
        AwaitStripDone();
        SendStrip(l, half, 0, 2, -1);
        AwaitStripDone();
    } else {
        SendStrip(l, half, 0, 4, fd);
        AwaitStripDone();
    }
    ReplyRead(Lie("bad-outcome") ? Outcome(7) : kDone);
}

// fds: the output file, then the planes.
void ServeEncode(const std::vector<int>& fds)
{
    EncodeReplyMsg reply;
    if (Lie("save-shrink") && fds.size() == 2)
        (void)::ftruncate(fds[1], 0);
    if (Lie("save-grow") && fds.size() == 2)
        (void)::ftruncate(fds[1], off_t(1) << 40);
    if (Lie("save-bad-outcome"))
        reply = {Outcome(7), ""};
    else if (Lie("save-oom"))
        reply = {kOutOfMemory, "out of memory"};
    else
        reply = {kRefused, "the test helper writes nothing"};
    Send(kSock, reply);
}

} // namespace

int main()
{
    if (const char* lie = std::getenv("SORVANE_TEST_LIE"))
        g_told = lie;
    g_lie = g_told;
    if (Lie("silent-start"))
        Silent();
    if (Lie("start-oom")) { // as the real one says it, loading its codecs
        Send(kSock, OutOfMemoryMsg{});
        return 3;
    }
    HelloMsg hello;
    hello.loaded = true;
    if (Lie("start-other-wire")) // a helper of another build, whose frames this program would misread
        hello.wireVersion = kWireVersion + 1;
    if (!Send(kSock, hello))
        return 1;
    // Gone with the program, as the real helper is.
    std::thread([] {
        pollfd p{kSock, POLLRDHUP, 0};
        for (;;)
            if (::poll(&p, 1, -1) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
                ::_exit(0);
    }).detach();
    for (;;) {
        Header h;
        std::vector<int> fds;
        if (!ReceiveHeader(kSock, h, fds))
            return 0;
        std::string body(h.bytes, '\0');
        if (!ReadExactly(kSock, body.data(), body.size()))
            return 0;
        const Kind kind = Kind(h.kind);
        g_lie = g_told;
        RecogniseMsg recognise;
        ReadMsg read;
        if ((kind == Kind::Recognise && Decode(body, recognise)) || (kind == Kind::Read && Decode(body, read))) {
            const std::filesystem::path path = kind == Kind::Read ? read.path : recognise.path;
            const std::string name = path.stem().string();
            if (name.rfind("lie-", 0) == 0)
                g_lie = name.substr(4);
        }
        const bool lyingHere = kind == (g_lie.rfind("save-", 0) == 0 ? Kind::Encode : Kind::Read);
        if (!(lyingHere && Lie("reply-first")))
            Send(kSock, AcceptedMsg{});
        if (kind == Kind::ListFormats) {
            Send(kSock, FormatListMsg{{FormatEntry{"png", {"png"}, true, true}}});
        } else if (kind == Kind::Recognise) {
            if (Lie("recognise-oom")) {
                Send(kSock, OutOfMemoryMsg{});
                Silent();
            }
            Send(kSock, RecognisedMsg{"png"});
        } else if (kind == Kind::Read) {
            if (Lie("reply-first")) {
                ReplyRead(kRefused);
            } else {
                ServeRead();
            }
        } else if (kind == Kind::Encode) {
            ServeEncode(fds);
        } else {
            return 1;
        }
        for (int fd : fds)
            ::close(fd);
    }
}
