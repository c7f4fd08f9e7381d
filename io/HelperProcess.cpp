#include "io/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// Waits for the reply to the request just sent, within `limit` seconds
// (which `onSize` may raise once the helper announces the picture's size).
// On any failure the helper is killed and reaped, and `failure` says what
// happened, as "<worker> failed (signal N)" etc.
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

// Never destroyed: the helpers see their sockets close when the process ends.
Pool* g_pool = nullptr;

} // namespace

void StartPool(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath)
{
    // Again after a start that failed: nothing uses the old pool then.
    delete g_pool;
    g_pool = new Pool(helperPath, modulePath);
}

std::vector<int> IdlePids() { return g_pool != nullptr ? g_pool->IdlePids() : std::vector<int>{}; }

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

} // namespace sorvane::formats::helper
