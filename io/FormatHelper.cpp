#include "io/FormatHelper.h"

#include "io/HelperProtocol.h"
#include "io/SpreadOverThreads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvane::formats {

namespace {

using namespace wire;
using Clock = std::chrono::steady_clock;

// "20", "1.5": the limit as the user reads it.
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", seconds);
    return text;
}

struct Helper {
    pid_t pid = -1;
    int sock = -1;
    // The helper's strip buffer, mapped once and reused for every read.
    const unsigned char* strips = nullptr;
    std::size_t stripBytes = 0;

    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    // A healthy helper ends by itself when its socket closes; one that did
    // not answer in time is killed. Either way it is reaped here.
    ~Helper()
    {
        if (strips != nullptr)
            ::munmap(const_cast<unsigned char*>(strips), stripBytes);
        if (sock >= 0)
            ::close(sock);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// What became of a request.
struct Exchange {
    bool ok = false;
    std::string body;
    std::vector<int> fds;
    std::string failure; // "failed (signal 6)", "took longer than 20 s", ...
    bool accepted = false; // the helper had the request before it failed

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

std::unique_ptr<Helper> Spawn(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath,
                              std::string& error);

class Pool {
public:
    Pool(std::filesystem::path helper, std::filesystem::path module)
        : helper_(std::move(helper)), module_(std::move(module))
    {
    }

    std::unique_ptr<Helper> Take(std::string& error)
    {
        for (;;) {
            std::unique_ptr<Helper> h;
            {
                std::lock_guard lock(mutex_);
                if (idle_.empty())
                    break;
                h = std::move(idle_.back());
                idle_.pop_back();
            }
            // An idle helper says nothing: a readable or closed socket, or an
            // exit status, means it died meanwhile (killed from outside).
            pollfd p{h->sock, POLLIN | POLLRDHUP, 0};
            int status = 0;
            const bool quiet = ::poll(&p, 1, 0) == 0;
            const pid_t reaped = ::waitpid(h->pid, &status, WNOHANG);
            if (quiet && reaped == 0)
                return h;
            if (reaped == h->pid)
                h->pid = -1;
            else
                ::kill(h->pid, SIGKILL);
        }
        return Spawn(helper_, module_, error);
    }

    void Give(std::unique_ptr<Helper> h)
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(h));
    }

    std::vector<int> IdlePids()
    {
        std::lock_guard lock(mutex_);
        std::vector<int> pids;
        for (const auto& h : idle_)
            pids.push_back(h->pid);
        return pids;
    }

private:
    std::filesystem::path helper_, module_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Helper>> idle_;
};

// Never destroyed: the helpers see their sockets close when the process ends.
Pool* g_pool = nullptr;
std::vector<FormatEntry> g_formats;

// Waits for the reply to the request just sent, within `limit` seconds
// (which `onSize` may raise once the helper announces the picture's size).
// On any failure the helper is killed and reaped, and `failure` says what
// happened, as "<worker> failed (signal N)" etc.
// A frame the helper sends in the middle of a request (a strip); an empty
// answer goes on waiting, any other says what was wrong and ends the helper.
using FrameHandler = std::function<std::string(Helper&, Reader&, std::vector<int>&)>;

void Await(std::unique_ptr<Helper>& helper, double limit, const std::function<double(double)>& onSize,
           const char* worker, Exchange& out, const FrameHandler& onStrip = {})
{
    std::string damaged;
    const Clock::time_point start = Clock::now();
    bool timedOut = false;
    for (;;) {
        const double left = limit - std::chrono::duration<double>(Clock::now() - start).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{helper->sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::min(left * 1000.0 + 1.0, 3600e3)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the loop checks the time
        Header h;
        std::vector<int> fds;
        if (ready < 0 || !ReceiveHeader(helper->sock, h, fds))
            break;
        out.fds.insert(out.fds.end(), fds.begin(), fds.end());
        std::string body(h.bytes, '\0');
        if (!ReadExactly(helper->sock, body.data(), body.size()))
            break;
        if (Kind(h.kind) == Kind::Accepted) {
            out.accepted = true;
            continue;
        }
        if (Kind(h.kind) == Kind::Strip && onStrip) {
            Reader r(body);
            damaged = onStrip(*helper, r, out.fds);
            for (int fd : out.fds)
                ::close(fd);
            out.fds.clear();
            if (!damaged.empty())
                break;
            continue;
        }
        if (Kind(h.kind) == Kind::SizeKnown) {
            Reader r(body);
            const double w = r.I32(), hgt = r.I32();
            if (onSize)
                limit = std::max(limit, onSize(w * hgt / 1e6));
            for (int fd : out.fds)
                ::close(fd);
            out.fds.clear();
            continue;
        }
        if (Kind(h.kind) != Kind::Reply && Kind(h.kind) != Kind::Hello)
            break;
        out.body = std::move(body);
        out.ok = true;
        return;
    }
    // The helper is dead, or killed now; its exit status says which.
    ::kill(helper->pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(helper->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    helper->pid = -1;
    helper.reset();
    if (timedOut)
        out.failure = std::string("the ") + worker + " took longer than " + SecondsText(limit) + " s";
    else if (!damaged.empty())
        out.failure = damaged;
    else if (reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        out.failure = std::string("the ") + worker + " failed (signal " + std::to_string(WTERMSIG(status)) + ")";
    else if (reaped > 0 && WIFEXITED(status))
        out.failure =
            std::string("the ") + worker + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    else if (reaped > 0 && WIFSIGNALED(status))
        out.failure = std::string("the ") + worker + " failed (signal " + std::to_string(WTERMSIG(status)) + ")";
    else
        out.failure = std::string("the ") + worker + " stopped answering";
}

// Passes what the codecs print on the helper's stderr (libpng's warnings,
// say) on to the program's, a whole line at a time and each on a line of its
// own: on a terminal the line first clears a progress bar drawn in place,
// which redraws itself after. Ends when the helper closes its end.
void ForwardCodecText(int fd)
{
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const std::string program = program_invocation_short_name;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            pending.append(buffer, std::size_t(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos || (n <= 0 && !pending.empty())) {
            if (end == std::string::npos)
                end = pending.size();
            std::string line = (terminal ? "\r\033[K" : "") + program + ": " + pending.substr(0, end) + "\n";
            pending.erase(0, std::min(end + 1, pending.size()));
            // One write per line, so that lines from several threads never mix.
            for (std::size_t at = 0; at < line.size();) {
                const ssize_t w = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                at += std::size_t(w);
            }
        }
        if (n <= 0)
            break;
    }
    ::close(fd);
}

std::unique_ptr<Helper> Spawn(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath,
                              std::string& error)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        error = std::string("the format helper could not be started: ") + std::strerror(errno);
        return nullptr;
    }
    // The helper's stderr, read by a thread of ours; without it a codec's
    // warning would land in the middle of the progress bar.
    int text[2] = {-1, -1};
    if (::pipe2(text, O_CLOEXEC) != 0)
        text[0] = text[1] = -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // Its end of the socket as descriptor 3 (the only one it inherits beside
    // the standard streams: everything else is close-on-exec or closed by
    // the helper), no input, every signal at its default and none blocked,
    // and a process group of its own so that a Ctrl+C meant for the program
    // reaches the program, which decides.
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], kHelperSocketFd);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (text[1] >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, text[1], STDERR_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const std::string helperText = helperPath.string(), moduleText = modulePath.string();
    char* argv[] = {const_cast<char*>(helperText.c_str()), const_cast<char*>(moduleText.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, helperText.c_str(), &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (text[1] >= 0)
        ::close(text[1]);
    if (text[0] >= 0) {
        try {
            if (failed == 0)
                std::thread(ForwardCodecText, text[0]).detach();
            else
                ::close(text[0]);
        } catch (const std::system_error&) {
            ::close(text[0]); // no thread: the helper's text is dropped, its pictures are not
        }
    }
    if (failed != 0) {
        ::close(sv[0]);
        error = "the format helper " + helperText + " could not be started: " + std::strerror(failed);
        return nullptr;
    }
    auto helper = std::make_unique<Helper>();
    helper->pid = pid;
    helper->sock = sv[0];
    // Loading the codec libraries from a cold disk can take a while; the
    // limit for tests does not apply to it.
    Exchange hello;
    Await(helper, 120.0, {}, "format helper", hello);
    if (!hello.ok) {
        error = hello.failure + " while starting";
        return nullptr;
    }
    Reader r(hello.body);
    const std::uint32_t version = r.U32(), loaded = r.U32();
    const std::string why = r.Text();
    if (!r.ok() || version != kInterfaceVersion) {
        error = "the format helper " + helperText + " is not of this version of the program";
        return nullptr;
    }
    if (loaded == 0) {
        error = why;
        return nullptr;
    }
    return helper;
}

// Sends a request to a helper from the pool and awaits the reply; a helper
// that answered goes back to the pool. A helper can die while idle (killed
// from outside) just after the pool looked at it: a request it never
// accepted goes once to a fresh helper. One it had accepted never does, since
// the file may be what killed it.
void Request(Kind kind, const std::string& body, const std::vector<int>& fds, double limit,
             const std::function<double(double)>& onSize, const char* worker, Exchange& out,
             const FrameHandler& onStrip = {})
{
    for (int attempt = 0;; ++attempt) {
        std::string error;
        std::unique_ptr<Helper> helper = g_pool->Take(error);
        if (!helper) {
            out.failure = error;
            return;
        }
        out.failure.clear();
        out.accepted = false;
        if (!SendFrame(helper->sock, kind, body, fds)) {
            ::kill(helper->pid, SIGKILL);
            helper.reset();
            if (attempt == 0)
                continue;
            out.failure = std::string("the ") + worker + " stopped answering";
            return;
        }
        Await(helper, limit, onSize, worker, out, onStrip);
        if (out.ok) {
            g_pool->Give(std::move(helper));
            return;
        }
        if (out.accepted || attempt > 0)
            return;
        for (int fd : out.fds)
            ::close(fd);
        out.fds.clear();
    }
}

double FileMegabytes(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : double(bytes) / 1e6;
}

// A failure while recognising a file is reported by the read that follows
// (LoadPicture asks for both in turn), on the same thread.
struct PendingFailure {
    std::filesystem::path path;
    std::string reason;
};
thread_local PendingFailure t_pending;

void ConnectNothing(const Host&) {}

std::vector<FormatEntry> ListFormats() { return g_formats; }

std::string Recognise(const std::filesystem::path& path, const std::string& preferred)
{
    t_pending = {};
    Writer w;
    w.Text(path.string());
    w.Text(preferred);
    Exchange answer;
    Request(Kind::Recognise, w.body(), {}, TimeLimitSeconds(FileMegabytes(path)), {}, "decoder", answer);
    if (!answer.ok) {
        t_pending = {path, answer.failure};
        return preferred.empty() ? std::string("unknown") : preferred;
    }
    Reader r(answer.body);
    return r.Text();
}

// Touches every page of the planes just sized, on several threads at once:
// spread strip by strip, they would fault in on this thread alone while the
// helper waits for the strip buffer to come back.
void FaultInPlanes(Picture& picture)
{
    FloatPlane* planes[] = {&picture.red, &picture.green, &picture.blue, &picture.alpha};
    std::size_t total = 0;
    for (FloatPlane* p : planes)
        total += p->count();
    constexpr std::size_t kPage = 4096 / sizeof(float);
    SpreadOverThreads(SpreadThreads(total * sizeof(float)), [&](unsigned part, unsigned parts) {
        for (FloatPlane* p : planes) {
            const std::size_t n = p->count(), from = n * part / parts, to = n * (part + 1) / parts;
            float* d = p->data.get();
            for (std::size_t i = from / kPage * kPage; i < to; i += kPage)
                if (i >= from)
                    d[i] = 0.0f;
        }
    });
}

// The planes of a read the helper streams, filled strip by strip in the
// program's own planes.
struct StreamedRead {
    Picture picture;
    StripLayout layout;
    bool sized = false;
    bool outOfMemory = false;
    std::int64_t rows = 0;

    std::string Take(Helper& helper, Reader& r, std::vector<int>& fds)
    {
        const std::string damaged = "the decoder's answer was damaged";
        const std::uint32_t k = r.U32();
        const std::uint64_t half = r.U64();
        StripLayout l;
        wire::Take(r, l);
        const std::int32_t y0 = r.I32(), n = r.I32();
        if (!r.ok() || k > 1 || !l.valid() || (sized && !(l == layout)) || y0 < 0 || n <= 0 ||
            std::int64_t(y0) + n > l.storedH || half > (std::uint64_t(1) << 40) ||
            std::uint64_t(n) * l.rowBytes() > half)
            return damaged;
        if (!fds.empty()) {
            if (helper.strips != nullptr)
                ::munmap(const_cast<unsigned char*>(helper.strips), helper.stripBytes);
            helper.strips = nullptr;
            // Mapped once per helper, so populated at once.
            void* p = ::mmap(nullptr, 2 * half, PROT_READ, MAP_SHARED | MAP_POPULATE, fds.front(), 0);
            if (p == MAP_FAILED)
                return damaged;
            helper.strips = static_cast<const unsigned char*>(p);
            helper.stripBytes = 2 * half;
        }
        if (helper.strips == nullptr || helper.stripBytes != 2 * half)
            return damaged;
        if (!sized) {
            layout = l;
            sized = true;
            try {
                SizePlanesFor(layout, picture, [](FloatPlane& plane, std::int32_t w, std::int32_t h) { plane.Resize(w, h); });
                FaultInPlanes(picture);
            } catch (const std::bad_alloc&) {
                // Raised once the read is over; the helper still needs its strips back.
                outOfMemory = true;
                picture = Picture{};
            }
        }
        if (!outOfMemory)
            SpreadStrip(layout, helper.strips + std::size_t(k) * half, y0, n, picture);
        rows += n;
        Writer done;
        done.U32(k);
        if (!SendFrame(helper.sock, Kind::StripDone, done.body()))
            return "the decoder stopped answering";
        return {};
    }
};

bool Unreadable(LoadResult& result, const std::filesystem::path& path, const std::string& reason)
{
    result.status = picture::Unreadable;
    result.message = "Cannot read " + path.string() + ": " + reason;
    result.error = FileError{path, reason};
    return false;
}

bool Read(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
          std::uint64_t extraBytesPerPixel)
{
    if (!t_pending.path.empty() && t_pending.path == path) {
        const std::string reason = std::move(t_pending.reason);
        t_pending = {};
        return Unreadable(result, path, reason);
    }
    Writer w;
    w.Text(path.string());
    w.Text(format);
    w.U64(extraBytesPerPixel);
    w.U64(CachedPlaneBytes());
    Exchange answer;
    const double fileLimit = TimeLimitSeconds(FileMegabytes(path));
    StreamedRead streamed;
    Request(
        Kind::Read, w.body(), {}, fileLimit, [](double mp) { return TimeLimitSeconds(mp); }, "decoder", answer,
        [&](Helper& helper, Reader& r, std::vector<int>& fds) {
            // Strips come only once the helper has the request.
            if (!answer.accepted)
                return std::string("the decoder's answer was damaged");
            return streamed.Take(helper, r, fds);
        });
    if (!answer.ok)
        return Unreadable(result, path, answer.failure);
    Reader r(answer.body);
    const std::uint32_t outcome = r.U32();
    result.status = r.I32();
    result.message = r.Text();
    result.error.file = r.Text();
    result.error.reason = r.Text();
    Picture& loaded = streamed.picture;
    Take(r, loaded.format);
    Take(r, loaded.metadata);
    if (outcome == 2 || (outcome == 1 && streamed.outOfMemory))
        throw std::bad_alloc();
    if (outcome != 1)
        return false;
    if (!r.ok() || !streamed.sized || streamed.rows != streamed.layout.storedH)
        return Unreadable(result, path, "the decoder's answer was damaged");
    if (streamed.layout.dividesAlpha)
        DivideOutAlpha(loaded, streamed.layout.depth);
    picture = std::move(loaded);
    return true;
}

// Shared memory for planes on their way to the encoder, kept mapped from
// one save to the next: a fresh one costs a page fault per 4 KiB on each
// side, more than the encoding of a large JPEG. One is kept (the largest
// used), and only while it is not lent out to a save in progress.
struct SharedBlock {
    int fd = -1;
    void* p = nullptr;
    std::size_t bytes = 0;
};

class SharedPlanes {
public:
    using Block = SharedBlock;

    // A block of at least `bytes`, mapped for writing; fd -1 when none can be had.
    static Block Take(std::size_t bytes, std::string& why)
    {
        {
            std::lock_guard lock(mutex_);
            if (kept_.fd >= 0 && kept_.bytes >= bytes) {
                Block b = kept_;
                kept_ = {};
                return b;
            }
        }
        Block b;
        b.fd = ::memfd_create("sorvane-planes", MFD_CLOEXEC);
        if (b.fd < 0) {
            why = std::strerror(errno);
            return {};
        }
        void* p = MAP_FAILED;
        if (::ftruncate(b.fd, off_t(bytes)) == 0)
            // Every page is written next: populated in one pass, not faulted page by page.
            p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, b.fd, 0);
        if (p == MAP_FAILED) {
            ::close(b.fd);
            why = "out of memory";
            return {};
        }
        b.p = p;
        b.bytes = bytes;
        return b;
    }

    static void Give(Block b)
    {
        std::lock_guard lock(mutex_);
        if (kept_.fd >= 0 && kept_.bytes >= b.bytes) {
            Release(b);
            return;
        }
        Release(kept_);
        kept_ = b;
    }

private:
    static void Release(Block& b)
    {
        if (b.fd < 0)
            return;
        ::munmap(b.p, b.bytes);
        ::close(b.fd);
        b = {};
    }

    static inline std::mutex mutex_;
    static inline Block kept_;
};

bool Encode(int fd, const std::string& format, const EncodeRequest& request, std::string& why)
{
    const FloatPlane& red = *request.red;
    const std::int32_t w = red.width, h = red.height;
    const bool withAlpha = request.alpha != nullptr && !request.alpha->empty() && request.alpha->width == w &&
                           request.alpha->height == h;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t planeBytes = CheckedElementCount(std::uint64_t(w), std::uint64_t(h), sizeof(float)) * sizeof(float);
    const std::size_t stride = (planeBytes + page - 1) / page * page;
    const std::size_t total = stride * (withAlpha ? 4 : 3);
    // The planes copied once into shared memory the helper maps.
    SharedPlanes::Block block = SharedPlanes::Take(total, why);
    if (block.fd < 0)
        return false;
    const int shared = block.fd;
    const FloatPlane* planes[] = {request.red, request.green, request.blue, request.alpha};
    const int count = withAlpha ? 4 : 3;
    SpreadOverThreads(SpreadThreads(planeBytes * std::size_t(count)), [&](unsigned part, unsigned parts) {
        for (int i = 0; i < count; ++i) {
            const std::size_t from = planeBytes * part / parts, to = planeBytes * (part + 1) / parts;
            std::memcpy(static_cast<char*>(block.p) + stride * std::size_t(i) + from,
                        reinterpret_cast<const char*>(planes[i]->data.get()) + from, to - from);
        }
    });

    Writer body;
    body.Text(format);
    body.I32(std::int32_t(request.depth));
    Put(body, *request.source);
    Put(body, *request.metadata);
    body.I32(request.options->jpegQuality);
    body.I32(w);
    body.I32(h);
    body.U32(withAlpha ? 1 : 0);
    body.U64(stride);
    body.U64(total);
    Exchange answer;
    Request(Kind::Encode, body.body(), {fd, shared}, TimeLimitSeconds(double(w) * double(h) / 1e6), {}, "encoder",
            answer);
    SharedPlanes::Give(block);
    if (!answer.ok) {
        why = answer.failure;
        return false;
    }
    Reader r(answer.body);
    const bool ok = r.U32() != 0;
    why = r.Text();
    if (!r.ok()) {
        why = "the encoder's answer was damaged";
        return false;
    }
    return ok;
}

const Interface kForwarding{kInterfaceVersion, &ConnectNothing, &ListFormats, &Recognise, &Read, &Encode};

} // namespace

double TimeLimitSeconds(double megapixels)
{
    if (const char* forced = std::getenv("SORVANE_FORMAT_TIME_LIMIT"); forced != nullptr && *forced != '\0') {
        const double seconds = std::strtod(forced, nullptr);
        if (seconds > 0 && std::isfinite(seconds))
            return seconds;
    }
    // Far beyond what any working codec takes (a 24-megapixel JPEG decodes
    // in under half a second), yet a hang ends within a minute or so.
    return 20.0 + 1.0 * std::max(0.0, megapixels);
}

std::vector<int> IdleHelperProcesses() { return g_pool != nullptr ? g_pool->IdlePids() : std::vector<int>{}; }

const Interface* StartHelpers(const std::filesystem::path& helper, const std::filesystem::path& module,
                              std::string& error)
{
    // Called once (FormatModule.cpp's loader).
    g_pool = new Pool(helper, module);
    Exchange answer;
    Request(Kind::ListFormats, {}, {}, TimeLimitSeconds(0), {}, "format helper", answer);
    if (!answer.ok) {
        error = answer.failure;
        return nullptr;
    }
    Reader r(answer.body);
    const std::uint64_t n = r.U64();
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
        FormatEntry f;
        f.name = r.Text();
        const std::uint64_t extensions = r.U64();
        for (std::uint64_t e = 0; e < extensions && r.ok(); ++e)
            f.extensions.push_back(r.Text());
        f.reads = r.U32() != 0;
        f.writes = r.U32() != 0;
        g_formats.push_back(std::move(f));
    }
    if (!r.ok()) {
        error = "the format helper's list of formats was damaged";
        return nullptr;
    }
    return &kForwarding;
}

} // namespace sorvane::formats
