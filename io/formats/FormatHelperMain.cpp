// sorvane-formats-helper: runs the picture-format module on behalf of the
// program (see io/FormatHelper.h), so that a codec that crashes or hangs
// takes down this process and not the program with the user's work.
//
// Started by the program with the module's path as its argument (and the
// name of a copy to leave for later programs, io/HelperSession.h) and its end
// of a socket as descriptor 3. Serves one request at a time until the
// program closes the socket. A read streams the decoded samples, a strip at
// a time, through one shared buffer of two halves made once and reused for
// every picture; the program spreads each strip over planes of its own while
// the next one decodes. Fresh shared memory per picture would be faulted in
// page by page on both sides, which costs more than the decoding.

#include "io/FormatModule.h"
#include "io/HelperMessages.h"
#include "io/formats/LingeringHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <csignal>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// Allocations that fail anywhere in this process, in the codecs' own code
// too: a codec that turns one into "cannot read", or into no format
// recognised, ran out of memory, and the program is told so rather than
// given a read error (or the BMP reader's "Not bmp file"). The system's
// allocator itself, watched on the way; the sanitizers bring their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
}
namespace {
std::atomic<bool> g_allocationFailed{false};
void* Watched(void* p, bool asked)
{
    if (p == nullptr && asked)
        g_allocationFailed.store(true, std::memory_order_relaxed);
    return p;
}
} // namespace
extern "C" void* malloc(std::size_t n) noexcept
{
    return Watched(__libc_malloc(n), n != 0);
}
extern "C" void* calloc(std::size_t n, std::size_t m) noexcept
{
    return Watched(__libc_calloc(n, m), n != 0 && m != 0);
}
extern "C" void* realloc(void* p, std::size_t n) noexcept
{
    return Watched(__libc_realloc(p, n), n != 0);
}
#else
namespace {
std::atomic<bool> g_allocationFailed{false};
}
#endif

namespace sorvane::formats {
namespace {

using namespace wire;

const int kSock = kHelperSocketFd;
const Interface* g_module = nullptr;
// A request is being served (and the program's leaving ends this process),
// and how many have begun.
std::atomic<bool> g_serving{false};
std::atomic<std::uint64_t> g_requests{0};

// The program's own cached plane bytes, as it sent them with the request:
// memory the picture may have although the system does not count it free.
std::size_t g_programCachedBytes = 0;

// The strip buffer: two halves, one being decoded into while the program
// spreads the other.
struct StripBuffer {
    int fd = -1;
    unsigned char* map = nullptr;
    std::size_t half = 0;
    bool lent[2] = {false, false}; // sent, not yet given back
    int next = 0;
    bool announced = false; // the program has the current descriptor
    int decoding = -1;      // the half stripBuffer handed out
    StripLayout layout;     // the one the program was last told the size of
    bool sized = false;
} g_strips;

constexpr std::size_t kMinHalfBytes = std::size_t(8) << 20;

// Waits for the program to give half `k` back. The program being gone ends
// this process: nobody is left to answer.
void AwaitReturned(int k)
{
    while (g_strips.lent[k]) {
        Header h;
        std::vector<int> fds;
        if (!ReceiveHeader(kSock, h, fds))
            ::_exit(0);
        for (int fd : fds)
            ::close(fd);
        std::string body(h.bytes, '\0');
        StripDoneMsg done;
        if (!ReadExactly(kSock, body.data(), body.size()) || Kind(h.kind) != Kind::StripDone || !Decode(body, done))
            ::_exit(1);
        g_strips.lent[done.half] = false;
    }
}

void* StripBufferFor(const StripLayout& layout, std::size_t bytes)
{
    // The program's time limit grows with the picture as soon as its size is known.
    if (!g_strips.sized || !(g_strips.layout == layout)) {
        Send(kSock, SizeKnownMsg{layout.uprightW(), layout.uprightH()});
        g_strips.layout = layout;
        g_strips.sized = true;
    }
    if (bytes > g_strips.half) {
        AwaitReturned(0);
        AwaitReturned(1);
        if (g_strips.map != nullptr)
            ::munmap(g_strips.map, 2 * g_strips.half);
        if (g_strips.fd >= 0)
            ::close(g_strips.fd);
        const StripLayout told = g_strips.layout;
        g_strips = StripBuffer{};
        g_strips.layout = told;
        g_strips.sized = true;
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        const std::size_t half = (std::max(bytes, kMinHalfBytes) + page - 1) / page * page;
        const int fd = ::memfd_create("sorvane-strips", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0)
            throw std::bad_alloc();
        void* p = MAP_FAILED;
        // Sealed at its size: the program maps none it could lose pages of.
        if (::ftruncate(fd, off_t(2 * half)) == 0 && ::fcntl(fd, F_ADD_SEALS, kSizeSeals) == 0)
            p = ::mmap(nullptr, 2 * half, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            throw std::bad_alloc();
        }
        g_strips.fd = fd;
        g_strips.map = static_cast<unsigned char*>(p);
        g_strips.half = half;
    }
    const int k = g_strips.next;
    AwaitReturned(k);
    g_strips.decoding = k;
    return g_strips.map + std::size_t(k) * g_strips.half;
}

bool StripDecoded(std::int32_t y0, std::int32_t rows)
{
    const int k = g_strips.decoding;
    if (k < 0)
        return false;
    const StripMsg strip{std::uint32_t(k), g_strips.half, g_strips.layout, y0, rows};
    std::vector<int> fds;
    if (!g_strips.announced)
        fds.push_back(g_strips.fd);
    if (!Send(kSock, strip, fds))
        return false;
    g_strips.announced = true;
    g_strips.lent[k] = true;
    g_strips.next = 1 - k;
    g_strips.decoding = -1;
    return true;
}

void KeepMapping(float*, std::size_t) noexcept
{
}

void ResizeHere(FloatPlane& plane, std::int32_t w, std::int32_t h)
{
    plane.Resize(w, h);
}

#ifdef SORVANE_HELPER_TEST_FAULTS
// Test builds only: a file starting with this line, or an encode request
// with the attribute below, makes the helper abort, crash or hang, so that
// the tests can show the program survives a codec that does.
constexpr const char* kFaultMagic = "SORVANE TEST FAULT ";
constexpr const char* kFaultAttribute = "SorvaneTestFault";

void Fault(const std::string& how)
{
    if (how == "abort")
        std::abort();
    if (how == "segv")
        std::raise(SIGSEGV);
    if (how == "hang")
        for (;;)
            ::pause();
}

std::string FaultOfFile(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::string line;
    if (!std::getline(f, line) || line.rfind(kFaultMagic, 0) != 0)
        return {};
    return line.substr(std::string(kFaultMagic).size());
}
#endif

// A request that does not parse is from another build of the program
// (the hello said which layout this one speaks): nothing to answer it with.
template <typename Message>
Message Parsed(const std::string& body)
{
    Message m;
    if (!Decode(body, m))
        ::_exit(1);
    return m;
}

void ServeListFormats(const std::string& body)
{
    Parsed<ListFormatsMsg>(body);
    Send(kSock, FormatListMsg{g_module->listFormats()});
}

void ServeRecognise(const std::string& body)
{
    const RecogniseMsg request = Parsed<RecogniseMsg>(body);
    const std::filesystem::path path = request.path;
    const std::string& preferred = request.preferred;
#ifdef SORVANE_HELPER_TEST_FAULTS
    if (!FaultOfFile(path).empty()) {
        Send(kSock, RecognisedMsg{"test-fault"});
        return;
    }
#endif
    std::string format;
    try {
        format = g_module->recognise(path, preferred);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        format.clear(); // no reader claims what none can check
    }
    if (format.empty() && g_allocationFailed.load())
        throw std::bad_alloc();
    Send(kSock, RecognisedMsg{format});
}

// Strips while decoding; then the reply (ReadReplyMsg).
void ServeRead(const std::string& body)
{
    const ReadMsg request = Parsed<ReadMsg>(body);
    const std::filesystem::path path = request.path;
    const std::string& format = request.format;
    const std::uint64_t extraBytesPerPixel = request.extraBytesPerPixel;
    g_programCachedBytes = std::size_t(request.cachedPlaneBytes);
    g_strips.sized = false;
#ifdef SORVANE_HELPER_TEST_FAULTS
    if (const std::string how = FaultOfFile(path); !how.empty())
        Fault(how);
#endif
    Picture picture;
    LoadResult result;
    Outcome outcome = kRefused;
    try {
        outcome = g_module->read(path, format, picture, result, extraBytesPerPixel) ? kDone
                  : g_allocationFailed.load()                                       ? kOutOfMemory
                                                                                    : kRefused;
    } catch (const std::bad_alloc&) {
        outcome = kOutOfMemory;
        picture = Picture{};
    } catch (...) {
        // (The module reports its codecs' exceptions itself; this is the
        // helper's own last line.)
        outcome = kRefused;
        picture = Picture{};
        result = LoadResult{};
        result.status = picture::Unreadable;
        result.error.file = path;
        result.error.reason = "its " + format + " decoder failed";
        result.message = "Cannot read " + path.string() + ": " + result.error.reason;
    }
    ReadReplyMsg reply;
    reply.outcome = outcome;
    reply.status = result.status;
    reply.file = result.error.file.string();
    reply.reason = std::move(result.error.reason);
    reply.format = std::move(picture.format);
    reply.metadata = std::move(picture.metadata);
    // Every strip back before the answer: the next request may reuse them.
    AwaitReturned(0);
    AwaitReturned(1);
    Send(kSock, reply);
}

// The program lends the same shared memory for one save after another:
// kept mapped here, its pages are not looked up again for every picture.
struct PlaneMapping {
    dev_t device = 0;
    ino_t inode = 0;
    void* p = nullptr;
    std::size_t bytes = 0;
} g_planes;

void* MapPlanes(int fd, std::size_t bytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) < bytes)
        return nullptr;
    if (g_planes.p != nullptr && g_planes.device == st.st_dev && g_planes.inode == st.st_ino && g_planes.bytes == bytes)
        return g_planes.p;
    if (g_planes.p != nullptr)
        ::munmap(g_planes.p, g_planes.bytes);
    g_planes = {};
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    g_planes = {st.st_dev, st.st_ino, p, bytes};
    return p;
}

// fds: the output file, then the shared memory holding the planes.
void ServeEncode(const std::string& body, std::vector<int>& fds)
{
    EncodeMsg order;
    const bool parsed = Decode(body, order);
    const std::string& format = order.format;
    const SampleDepth depth = order.depth;
    const PictureFormat& source = order.source;
    const PictureMetadata& metadata = order.metadata;
    SaveOptions options;
    options.jpegQuality = order.jpegQuality;
    options.webpQuality = order.webpQuality;
    options.tiffCompression = order.tiffCompression;
    options.pngLevel = order.pngLevel;
    const std::int32_t w = order.width, h = order.height;
    const bool withAlpha = order.withAlpha;
    const std::uint64_t total = order.totalBytes;
    g_programCachedBytes = std::size_t(order.cachedPlaneBytes);

    bool ok = false, outOfMemory = false;
    std::string why;
    void* shared = nullptr;
    // Every plane inside the shared memory, whatever the request says.
    const auto planesFit = [&] {
        const std::uint64_t pixels = std::uint64_t(std::max(w, 0)) * std::uint64_t(std::max(h, 0));
        if (w <= 0 || h <= 0 || pixels > (std::uint64_t(1) << 40) || (order.bytePlanes & ~7u) != 0)
            return false;
        for (int i = 0; i < (withAlpha ? 4 : 3); ++i)
            if (order.planeAt[i] > total || pixels * order.SampleBytes(i) > total - order.planeAt[i] ||
                order.planeAt[i] % 4 != 0)
                return false;
        return true;
    };
    if (!parsed || fds.size() != 2 || !planesFit())
        why = "the program's request was damaged";
    else if ((shared = MapPlanes(fds[1], total)) == nullptr)
        why = "out of memory", outOfMemory = true;
    else {
#ifdef SORVANE_HELPER_TEST_FAULTS
        for (const PictureMetadata::Attribute& a : metadata.attributes)
            if (a.name == kFaultAttribute)
                Fault(a.value);
#endif
        FloatPlane planes[4];
        EncodeRequest request;
        for (int i = 0; i < (withAlpha ? 4 : 3); ++i) {
            char* at = static_cast<char*>(shared) + order.planeAt[i];
            planes[i].width = w;
            planes[i].height = h;
            if (order.SampleBytes(i) == 1)
                request.bytes[i] = reinterpret_cast<const std::uint8_t*>(at);
            else
                planes[i].data =
                    std::unique_ptr<float[], PlaneFree>(reinterpret_cast<float*>(at), PlaneFree{&KeepMapping, 0});
        }
        request.red = &planes[0];
        request.green = &planes[1];
        request.blue = &planes[2];
        request.alpha = &planes[3];
        request.source = &source;
        request.metadata = &metadata;
        request.options = &options;
        request.depth = depth;
        try {
            ok = g_module->encode(fds[0], format, request, why);
            outOfMemory = !ok && g_allocationFailed.load();
        } catch (const std::bad_alloc&) {
            why = "out of memory";
            outOfMemory = true;
        } catch (const std::exception& e) {
            why = "the " + format + " encoder failed (" + std::string(e.what()) + ")";
        } catch (...) {
            why = "the " + format + " encoder failed";
        }
    }
    Send(kSock, EncodeReplyMsg{ok ? kDone : outOfMemory ? kOutOfMemory : kRefused, why});
}

// Little of a program that has gone is kept while waiting for the next: not
// its planes' shared memory (it may be hundreds of megabytes), not a strip
// buffer grown for a large picture, not the heap the codecs freed. The
// smallest strip buffer stays, announced afresh: making and faulting in a
// new one would cost the next small picture more than its decoding.
void ForgetProgram()
{
    if (g_planes.p != nullptr)
        ::munmap(g_planes.p, g_planes.bytes);
    g_planes = {};
    const bool keep = g_strips.map != nullptr && g_strips.half <= kMinHalfBytes;
    if (!keep) {
        if (g_strips.map != nullptr)
            ::munmap(g_strips.map, 2 * g_strips.half);
        if (g_strips.fd >= 0)
            ::close(g_strips.fd);
    }
    const StripBuffer kept = g_strips;
    g_strips = StripBuffer{};
    if (keep) {
        g_strips.fd = kept.fd;
        g_strips.map = kept.map;
        g_strips.half = kept.half;
    }
    ::malloc_trim(0);
}

} // namespace
} // namespace sorvane::formats

int main(int argc, char** argv)
{
    using namespace sorvane;
    using namespace sorvane::formats;
    // Nothing of the program's but the socket and the standard streams.
    ::close_range(4, ~0U, 0);

    // An exception nobody can catch (one a library's start-up code throws
    // through dlopen, say) still says out of memory as such.
    std::set_terminate([] {
        bool outOfMemory = g_allocationFailed.load();
        if (const std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            } catch (...) {
            }
        }
        if (outOfMemory) {
            Send(kSock, OutOfMemoryMsg{});
            ::_exit(3);
        }
        std::abort();
    });

    HelloMsg hello;
    std::string error;
    try {
        if (argc < 2) {
            error = "no module named";
        } else if (!ModuleLoadFits()) {
            g_allocationFailed.store(true);
        } else if (void* handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL); handle == nullptr) {
            const char* why = ::dlerror();
            if (LoaderOutOfMemory(why))
                g_allocationFailed.store(true);
            error = why != nullptr ? why : "cannot be loaded";
        } else {
            using Entry = const Interface* (*)();
            const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntryPoint));
            g_module = entry != nullptr ? entry() : nullptr;
            if (g_module == nullptr || g_module->version != kInterfaceVersion) {
                error = std::string(argv[1]) + " is not a module of this version of the program";
                g_module = nullptr;
            } else {
                static const Host host{&ResizeHere, [] { return g_programCachedBytes; }, &StripBufferFor,
                                       &StripDecoded};
                g_module->connect(host);
            }
        }
    } catch (const std::bad_alloc&) {
        g_module = nullptr;
        g_allocationFailed.store(true);
    }
    // Out of memory while starting is said as such, not as a module that
    // cannot be loaded.
    if (g_module == nullptr && g_allocationFailed.load()) {
        Send(kSock, OutOfMemoryMsg{});
        return 3;
    }
    hello.loaded = g_module != nullptr;
    hello.why = error;
    if (!Send(kSock, hello) || g_module == nullptr)
        return 1;

    // A program that dies while a codec spins must not leave it spinning:
    // its end of the socket closing ends this process while a request is
    // served. Between requests the loop below sees it, and the helper may
    // wait for the next program (`argv[2]` names the place). Without the
    // thread (no memory for its stack), a closed socket still ends this
    // process at its next request.
    try {
        std::thread([] {
            for (;;) {
                // The socket is replaced for each program: looked at afresh.
                pollfd p{kSock, POLLRDHUP, 0};
                if (::poll(&p, 1, 200) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
                    // A request answered just before the program left is
                    // still being wound up: only one that goes on is ended.
                    const std::uint64_t request = g_requests.load();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (g_serving.load() && g_requests.load() == request)
                        ::_exit(0);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
    }

    const std::string waitAs = argc >= 3 ? argv[2] : "";
    for (;;) {
        Header h;
        std::vector<int> fds;
        std::string body;
        if (!ReceiveHeader(kSock, h, fds) ||
            (body.assign(h.bytes, '\0'), !ReadExactly(kSock, body.data(), body.size()))) {
            for (int fd : fds)
                ::close(fd);
            ::close(kSock);
            if (waitAs.empty())
                return 0;
            ForgetProgram();
            if (!AwaitNextProgram(waitAs))
                return 0;
            continue;
        }
        g_requests.fetch_add(1);
        g_serving.store(true);
        // Said before any file is touched: a helper that dies before this
        // never had the request, which may go to a fresh helper.
        Send(kSock, AcceptedMsg{});
        g_allocationFailed.store(false);
        // What still escapes ends this process plainly, never by
        // std::terminate: the program reports the picture as failed.
        try {
            switch (Kind(h.kind)) {
            case Kind::ListFormats: ServeListFormats(body); break;
            case Kind::Recognise: ServeRecognise(body); break;
            case Kind::Read: ServeRead(body); break;
            case Kind::Encode: ServeEncode(body, fds); break;
            default: return 1;
            }
        } catch (const std::bad_alloc&) {
            // Said as such, so that the program does not take it for a crash
            // of the codec or for a file nobody reads; this process is done.
            Send(kSock, OutOfMemoryMsg{});
            return 3;
        } catch (...) {
            ::_exit(1);
        }
        for (int fd : fds)
            ::close(fd);
        g_serving.store(false);
    }
}
