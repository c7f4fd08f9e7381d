#include "io/HelperProcess.h"

#include "io/FormatHelper.h"
#include "io/HelperInternals.h"
#include "io/HelperMessages.h"
#include "io/HelperSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
// Debian 12's aarch64 C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/un.h>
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
    if (pidfd >= 0) {
        ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
    if (signalled >= 0)
        ::close(signalled);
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

std::mutex g_sessionsMutex;
std::vector<int> g_sessionPids;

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
    bool sessionEnded = false;
    if (helper->pidfd >= 0) {
        // Not our child: no exit status, but its end can be awaited (or
        // brought about) all the same, and it names a signal that ends it
        // (all but SIGKILL).
        pollfd p{helper->pidfd, POLLIN, 0};
        sessionEnded = closed && ::poll(&p, 1, 1000) > 0;
        std::int32_t signal = 0;
        if (sessionEnded && ::read(helper->signalled, &signal, sizeof signal) == ssize_t(sizeof signal) && signal > 0 &&
            signal < 65) {
            reaped = helper->sessionPid;
            status = signal; // as the wait status of that signal
        }
        if (!sessionEnded) {
            ::pidfd_send_signal(helper->pidfd, SIGKILL, nullptr, 0);
            ::poll(&p, 1, 5000);
            closed = false; // the SIGKILL is ours
        }
        ::close(helper->pidfd);
        helper->pidfd = -1;
    } else if (helper->pid > 0) {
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
        closed && OomKills() > oomKillsBefore &&
        ((sessionEnded && reaped == 0) || (reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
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
    else if (sessionEnded)
        out.failure = std::string("the ") + worker + " failed"; // how, only its parent knows
    else
        out.failure = std::string("the ") + worker + " stopped answering";
}

} // namespace

// The helper an earlier program left waiting under `key`, now ours; null
// when there is none, or it is not of our user, or it does not answer at
// once as one of this build does.
std::unique_ptr<Helper> Connect(const std::string& key)
{
    const int folder = OpenSessionFolder(false);
    if (folder < 0)
        return nullptr;
    const std::string path = InFolder(folder, SocketName(key));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int sock = -1;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock >= 0 && ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(sock);
            sock = -1;
        }
    }
    ::close(folder);
    if (sock < 0)
        return nullptr;
    auto helper = std::make_unique<Helper>();
    helper->sock = sock;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() ||
        peer.gid != ::getegid() || peer.pid <= 0)
        return nullptr;
    // Held before anything is sent: the process stays the one we checked.
    helper->pidfd = ::pidfd_open(peer.pid, 0);
    if (helper->pidfd < 0)
        return nullptr;
    helper->sessionPid = peer.pid;
    // Relative paths are the program's: the helper works in its folder.
    const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int text[2] = {-1, -1}, signalled[2] = {-1, -1};
    if (here < 0 || ::pipe2(text, O_CLOEXEC) != 0 || ::pipe2(signalled, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (int fd : {here, text[0], text[1]})
            if (fd >= 0)
                ::close(fd);
        return nullptr;
    }
    helper->signalled = signalled[0];
    ::fcntl(text[0], F_SETFL, ::fcntl(text[0], F_GETFL) | O_NONBLOCK);
    const bool sent = SendFrame(sock, Kind::Session, Encoded(SessionMsg{}), {here, text[1], signalled[1]});
    ::close(here);
    ::close(text[1]);
    ::close(signalled[1]);
    Header h;
    std::vector<int> fds;
    std::string body;
    SessionStartedMsg started;
    const Deadline until = Clock::now() + std::chrono::seconds(5);
    const bool answered = sent && ReceiveHeader(sock, h, fds, &until) && Kind(h.kind) == Kind::Session &&
                          h.bytes <= 64 && ReadBody(sock, h.bytes, body, &until) && Decode(body, started) &&
                          started.wireVersion == kWireVersion && started.pid == peer.pid && fds.empty();
    for (int fd : fds)
        ::close(fd);
    if (!answered) {
        ::close(text[0]);
        return nullptr;
    }
    helper->text = Relay(text[0]);
    try {
        const std::lock_guard lock(g_sessionsMutex);
        g_sessionPids.push_back(peer.pid);
    } catch (const std::bad_alloc&) {
    }
    return helper;
}

std::unique_ptr<Helper> Spawn(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath,
                              const std::string& key, std::string& error, bool& outOfMemory)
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
    // With a name, the helper waits for a later program once we are gone.
    char* argv[] = {const_cast<char*>(helperText.c_str()), const_cast<char*>(moduleText.c_str()),
                    key.empty() ? nullptr : const_cast<char*>(key.c_str()), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, helperText.c_str(), &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (text[1] >= 0)
        ::close(text[1]);
    std::shared_ptr<CodecText> relay;
    if (text[0] >= 0) {
        if (failed != 0)
            ::close(text[0]);
        else
            relay = Relay(text[0]);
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

std::vector<int> SessionPidsForTest()
{
    const std::lock_guard lock(g_sessionsMutex);
    return g_sessionPids;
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
        std::unique_ptr<Helper> helper = TakeHelper(error, outOfMemory);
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
                GiveBack(std::move(helper));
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
