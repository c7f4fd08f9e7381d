#include "io/HelperProcess.h"

#include "io/FormatHelper.h"
#include "io/HelperMessages.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace sorvane::formats::helper {

using namespace wire;

Helper::~Helper()
{
    if (strips != nullptr)
        ::munmap(const_cast<unsigned char*>(strips), stripBytes);
    if (sock >= 0)
        ::close(sock);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

Exchange::~Exchange()
{
    for (int fd : fds)
        ::close(fd);
}

namespace {

using Clock = std::chrono::steady_clock;

// "20", "1.5": the limit as the user reads it.
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", seconds);
    return text;
}



std::unique_ptr<Helper> Spawn(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath,
                              std::string& error, bool& outOfMemory);
bool DrainCodecText(CodecText& text);

class Pool {
public:
    Pool(std::filesystem::path helper, std::filesystem::path module)
        : helper_(std::move(helper)), module_(std::move(module))
    {
    }

    // A helper from the pool or a fresh one; null with `error` (and
    // `outOfMemory` where that was why) when none could be started.
    std::unique_ptr<Helper> Take(std::string& error, bool& outOfMemory)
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
            const pid_t reaped = h->pid > 0 ? ::waitpid(h->pid, &status, WNOHANG) : 0;
            if (quiet && reaped == 0)
                return h;
            if (reaped == h->pid)
                h->pid = -1; // the destructor kills and reaps the others
        }
        return Spawn(helper_, module_, error, outOfMemory);
    }

    void Give(std::unique_ptr<Helper> h)
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(h));
    }

    void DropStripPages() noexcept
    {
        std::lock_guard lock(mutex_);
        for (const auto& h : idle_)
            if (h->strips != nullptr)
                ::madvise(const_cast<unsigned char*>(h->strips), h->stripBytes, MADV_DONTNEED);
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

// Processes the system's out-of-memory killer has ended since boot (0 when unknown).
std::uint64_t OomKills()
{
    std::ifstream vmstat("/proc/vmstat");
    std::string name;
    std::uint64_t count = 0;
    while (vmstat >> name >> count)
        if (name == "oom_kill")
            return count;
    return 0;
}

// Reads a frame's body of `bytes` (at most kMaxFrameBytes), growing with what
// arrives: a length announced and never sent costs nothing.
bool ReadBody(int sock, std::uint64_t bytes, std::string& body, const Deadline* until)
{
    constexpr std::size_t kStep = std::size_t(1) << 20;
    body.clear();
    while (body.size() < bytes) {
        const std::size_t at = body.size();
        const std::size_t chunk = std::size_t(std::min<std::uint64_t>(bytes - at, std::max(at, kStep)));
        body.resize(at + chunk);
        if (!ReadExactly(sock, body.data() + at, chunk, until))
            return false;
    }
    return true;
}

// Waits for the reply to the request just sent (or for the hello of a helper
// just started: `answer`), within `limit` seconds (which `onSize` may raise
// once the helper announces the picture's size, never past
// kLongestWaitSeconds unless the limit was longer already). Every frame is
// checked against what may come at that point: anything else, or any frame
// too long, is a damaged answer. On any failure the helper is killed and
// reaped, and `failure` says what happened, as "<worker> failed (signal N)".
void Await(std::unique_ptr<Helper>& helper, double limit, const std::function<double(double)>& onSize,
           const char* worker, Exchange& out, const FrameHandler& onStrip = {}, Kind answer = Kind::Reply)
{
    const std::string damagedText = std::string("the ") + worker + "'s answer was damaged";
    std::string damaged;
    const Clock::time_point start = Clock::now();
    const std::uint64_t oomKillsBefore = OomKills();
    bool timedOut = false, closed = false;
    for (;;) {
        const Deadline until =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
        Header h;
        std::vector<int> fds;
        std::string body;
        const bool got = ReceiveHeader(helper->sock, h, fds, &until);
        const auto closeFds = [&] {
            for (int fd : fds)
                ::close(fd);
            fds.clear();
        };
        if (got && h.bytes > kMaxFrameBytes) {
            closeFds();
            damaged = damagedText;
            break;
        }
        if (!got || !ReadBody(helper->sock, h.bytes, body, &until)) {
            closeFds();
            timedOut = Clock::now() >= until;
            closed = !timedOut;
            break;
        }
        const Kind kind = Kind(h.kind);
        // Only a strip comes with a descriptor.
        if (kind != Kind::Strip)
            closeFds();
        if (kind == Kind::Hello && answer == Kind::Hello) {
            out.body = std::move(body);
            out.ok = true;
            return;
        }
        if (answer == Kind::Hello) {
            if (kind == Kind::OutOfMemory) {
                out.outOfMemory = true;
                damaged = std::string("the ") + worker + " ran out of memory";
            } else {
                damaged = damagedText;
            }
            break;
        }
        if (kind == Kind::Accepted && !out.accepted) {
            out.accepted = true;
            continue;
        }
        // Everything else answers a request the helper has.
        if (!out.accepted) {
            closeFds();
            damaged = damagedText;
            break;
        }
        if (kind == Kind::Strip && onStrip) {
            damaged = onStrip(*helper, body, fds);
            closeFds();
            if (!damaged.empty())
                break;
            continue;
        }
        closeFds();
        if (kind == Kind::SizeKnown && onSize) {
            SizeKnownMsg size;
            if (!Decode(body, size)) {
                damaged = damagedText;
                break;
            }
            limit =
                std::max(limit, std::min(onSize(double(size.width) * double(size.height) / 1e6), kLongestWaitSeconds));
            continue;
        }
        if (kind == Kind::OutOfMemory) {
            out.outOfMemory = true;
            damaged = std::string("the ") + worker + " ran out of memory";
            break;
        }
        if (kind == Kind::Reply) {
            out.body = std::move(body);
            out.ok = true;
            return;
        }
        damaged = damagedText;
        break;
    }
    int status = 0;
    pid_t reaped = 0;
    if (helper->pid > 0) {
        // A helper that closed its end is dying (or died): its own exit
        // status says why, unless it lingers.
        for (int i = 0; closed && reaped == 0 && i < 100; ++i) {
            reaped = ::waitpid(helper->pid, &status, WNOHANG);
            if (reaped == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            else if (reaped < 0 && errno == EINTR)
                reaped = 0;
        }
        if (reaped <= 0) {
            ::kill(helper->pid, SIGKILL);
            while ((reaped = ::waitpid(helper->pid, &status, 0)) < 0 && errno == EINTR) {
            }
            closed = false; // the SIGKILL below is ours
        }
        helper->pid = -1;
    }
    // Reaped: all it printed is in the pipe.
    if (helper->text)
        DrainCodecText(*helper->text);
    helper.reset();
    // Killed by someone else while the system was killing processes for
    // memory: the helper was one of them.
    const bool killedForMemory =
        closed && reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && OomKills() > oomKillsBefore;
    if (killedForMemory)
        out.outOfMemory = true;
    if (timedOut)
        out.failure = std::string("the ") + worker + " took longer than " + SecondsText(limit) + " s";
    else if (!damaged.empty())
        out.failure = damaged;
    else if (killedForMemory)
        out.failure = std::string("the ") + worker + " ran out of memory (killed by the system)";
    else if (reaped > 0 && WIFSIGNALED(status) && (closed || WTERMSIG(status) != SIGKILL))
        out.failure = std::string("the ") + worker + " failed (signal " + std::to_string(WTERMSIG(status)) + ")";
    else if (reaped > 0 && WIFEXITED(status))
        out.failure =
            std::string("the ") + worker + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    else
        out.failure = std::string("the ") + worker + " stopped answering";
}

} // namespace

// The helper's stderr, shared by the thread that passes it on and the
// requests that drain it.
struct CodecText {
    std::mutex lock;
    int fd = -1;
    std::string pending;
    bool terminal = false;
    std::string program;
};

namespace {

// Writes the whole lines read so far (and, at the end, what is left), each
// on a line of its own: on a terminal the line first clears a progress bar
// drawn in place, which redraws itself after. Called with `text.lock` held.
void EmitLines(CodecText& text, bool atEnd)
{
    std::size_t end;
    while ((end = text.pending.find('\n')) != std::string::npos || (atEnd && !text.pending.empty())) {
        if (end == std::string::npos)
            end = text.pending.size();
        std::string line = (text.terminal ? "\r\033[K" : "") + text.program + ": " + text.pending.substr(0, end) + "\n";
        text.pending.erase(0, std::min(end + 1, text.pending.size()));
        // One write per line, so that lines from several helpers never mix.
        for (std::size_t at = 0; at < line.size();) {
            const ssize_t w = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            at += std::size_t(w);
        }
    }
}

// Reads what is in the pipe now (never waiting: the descriptor does not
// block) and writes its whole lines; at the end of the pipe the rest too,
// and the descriptor is closed. False once the pipe has ended.
bool DrainCodecText(CodecText& text)
{
    const std::lock_guard<std::mutex> hold(text.lock);
    if (text.fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(text.fd, buffer, sizeof buffer);
        if (n > 0) {
            text.pending.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            EmitLines(text, false);
            return true;
        }
        EmitLines(text, true);
        ::close(text.fd);
        text.fd = -1;
        return false;
    }
}

// Passes what the codecs print on the helper's stderr (libpng's warnings,
// say) on to the program's as it comes; ends with the helper's end of the
// pipe. The requests drain it too, after every answer.
void ForwardCodecText(std::shared_ptr<CodecText> text)
{
    for (;;) {
        int fd;
        {
            const std::lock_guard<std::mutex> hold(text->lock);
            fd = text->fd;
        }
        if (fd < 0)
            return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return;
        if (!DrainCodecText(*text))
            return;
    }
}

std::unique_ptr<Helper> Spawn(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath,
                              std::string& error, bool& outOfMemory)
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
    else
        ::fcntl(text[0], F_SETFL, ::fcntl(text[0], F_GETFL) | O_NONBLOCK);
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
    std::shared_ptr<CodecText> relay;
    if (text[0] >= 0) {
        if (failed != 0) {
            ::close(text[0]);
        } else {
            try {
                relay = std::make_shared<CodecText>();
                relay->fd = text[0];
                relay->terminal = ::isatty(STDERR_FILENO) == 1;
                relay->program = program_invocation_short_name;
                std::thread(ForwardCodecText, relay).detach();
            } catch (const std::exception&) {
                // No thread (or no memory for the relay): the helper's text
                // is dropped, its pictures are not.
                relay.reset();
                ::close(text[0]);
            }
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
    helper->text = std::move(relay);
    Exchange hello;
    Await(helper, StartTimeLimitSeconds(), {}, "format helper", hello, {}, Kind::Hello);
    if (!hello.ok) {
        error = hello.failure + " while starting";
        outOfMemory = hello.outOfMemory;
        return nullptr;
    }
    // The version first: a hello of another layout is another version too.
    HelloMsg said;
    if (!Decode(hello.body, said) || said.wireVersion != kWireVersion) {
        error = "the format helper " + helperText + " is not of this version of the program";
        return nullptr;
    }
    if (!said.loaded) {
        error = said.why;
        return nullptr;
    }
    return helper;
}

// Never destroyed: the helpers see their sockets close when the process ends.
Pool* g_pool = nullptr;

} // namespace

void StartPool(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath)
{
    // Again after a start that failed: nothing uses the old pool then.
    delete g_pool;
    g_pool = new Pool(helperPath, modulePath);
}

void AdoptForTest(int sock)
{
    auto h = std::make_unique<Helper>();
    h->sock = sock;
    g_pool->Give(std::move(h));
}

std::vector<int> IdlePids() { return g_pool != nullptr ? g_pool->IdlePids() : std::vector<int>{}; }

void DropIdleStripPages() noexcept
{
    if (g_pool != nullptr)
        g_pool->DropStripPages();
}

// Sends a request to a helper from the pool and awaits the reply; a helper
// that answered goes back to the pool. A helper can die while idle (killed
// from outside) just after the pool looked at it: a request it never
// accepted goes once to a fresh helper. One it had accepted never does, since
// the file may be what killed it.
void Request(Kind kind, const std::string& body, const std::vector<int>& fds, double limit,
             const std::function<double(double)>& onSize, const char* worker, Exchange& out,
             const FrameHandler& onStrip)
{
    for (int attempt = 0;; ++attempt) {
        std::string error;
        bool outOfMemory = false;
        std::unique_ptr<Helper> helper = g_pool->Take(error, outOfMemory);
        if (!helper) {
            out.failure = error;
            out.outOfMemory = outOfMemory;
            return;
        }
        out.failure.clear();
        out.accepted = false;
        // A helper that stops reading cannot hold a send up past the limit either.
        const double sendLimit = std::min(limit, kLongestWaitSeconds);
        timeval sendTimeout{time_t(sendLimit), suseconds_t((sendLimit - double(time_t(sendLimit))) * 1e6)};
        ::setsockopt(helper->sock, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        if (!SendFrame(helper->sock, kind, body, fds)) {
            helper.reset(); // killed and reaped
            if (attempt == 0)
                continue;
            out.failure = std::string("the ") + worker + " stopped answering";
            return;
        }
        Await(helper, limit, onSize, worker, out, onStrip);
        if (out.ok) {
            // What the codecs printed for this request was written before
            // the answer was sent.
            if (helper->text)
                DrainCodecText(*helper->text);
            // A helper that says more than it was asked is not asked again:
            // what it added would pass for the answer to the next request.
            pollfd p{helper->sock, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0)
                g_pool->Give(std::move(helper));
            return;
        }
        if (out.accepted || attempt > 0 || out.outOfMemory)
            return;
        for (int fd : out.fds)
            ::close(fd);
        out.fds.clear();
    }
}

} // namespace sorvane::formats::helper
