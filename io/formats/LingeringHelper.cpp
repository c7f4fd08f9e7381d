#include "io/formats/LingeringHelper.h"

#include "io/HelperMessages.h"
#include "io/HelperSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

namespace sorvane::formats {
namespace {

using namespace wire;
using Clock = std::chrono::steady_clock;

// Helpers that wait at once, whatever they wait for.
constexpr int kMostWaiting = 4;

bool SameUser(int conn)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid() &&
           peer.gid == ::getegid();
}

// The program's request for a session, within a short wait, with its
// current folder and its stderr pipe.
bool ReadSessionRequest(int conn, std::vector<int>& fds)
{
    const Deadline until = Clock::now() + std::chrono::seconds(2);
    Header h;
    if (!ReceiveHeader(conn, h, fds, &until) || Kind(h.kind) != Kind::Session || h.bytes > 64)
        return false;
    std::string body(h.bytes, '\0');
    SessionMsg asked;
    if (!ReadExactly(conn, body.data(), body.size(), &until) || !Decode(body, asked) ||
        asked.wireVersion != kWireVersion || fds.size() != 3)
        return false;
    struct stat st {};
    return ::fstat(fds[0], &st) == 0 && S_ISDIR(st.st_mode) && ::fstat(fds[1], &st) == 0 && S_ISFIFO(st.st_mode) &&
           ::fstat(fds[2], &st) == 0 && S_ISFIFO(st.st_mode);
}

// Where this helper says which signal ends it: only its parent would learn
// it otherwise, and the program it serves is not that.
int g_signalReport = -1;

void SayAndDie(int signal)
{
    const std::int32_t said = signal;
    [[maybe_unused]] const ssize_t written = ::write(g_signalReport, &said, sizeof said);
    ::raise(signal); // the default action again (SA_RESETHAND)
}

void ReportSignalsTo(int fd)
{
    // The same descriptor for every program served: the handler reads it.
    if (g_signalReport >= 0) {
        ::dup2(fd, g_signalReport);
        ::close(fd);
    } else {
        g_signalReport = fd;
    }
    struct sigaction action {};
    action.sa_handler = &SayAndDie;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {
             SIGABRT,
#if !defined(__SANITIZE_ADDRESS__)
                 // The sanitizer's own report comes first there.
                 SIGSEGV, SIGBUS, SIGFPE, SIGILL,
#endif
                 SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2
         })
        ::sigaction(signal, &action, nullptr);
}

void CloseAll(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

} // namespace

bool AwaitNextProgram(const std::string& key)
{
    // Nothing of the last program's while waiting: not its output (a pipe
    // held open would keep whoever reads it waiting for us), not its folder.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (g_signalReport >= 0)
            ::dup2(null, g_signalReport);
        ::close(null);
    }
    if (::chdir("/") != 0)
        return false;
    const double linger = helper::LingerSeconds();
    if (linger <= 0 || !helper::ValidSessionKey(key))
        return false;
    const int folder = helper::OpenSessionFolder(true);
    if (folder < 0)
        return false;
    // One helper waits per name, and a few at most in all (each holds its
    // codec libraries' memory): a lock of each kind held while it waits.
    const int lock = ::openat(folder, helper::LockName(key).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int slot = -1;
    for (int i = 0; i < kMostWaiting && slot < 0 && lock >= 0; ++i) {
        slot = ::openat(folder, ("slot-" + std::to_string(i) + ".lock").c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (slot >= 0 && ::flock(slot, LOCK_EX | LOCK_NB) != 0) {
            ::close(slot);
            slot = -1;
        }
    }
    const std::string socketName = helper::SocketName(key);
    const std::string path = helper::InFolder(folder, socketName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int listener = -1;
    bool locked = false;
    const auto giveUp = [&] {
        if (listener >= 0) {
            // Gone before the lock is: no helper that waits next loses its
            // socket to us.
            ::unlinkat(folder, socketName.c_str(), 0);
            ::close(listener);
        }
        // The lock's file too, while it is held: whoever opened it
        // meanwhile finds it gone from the folder once locked, and retries.
        if (locked)
            ::unlinkat(folder, helper::LockName(key).c_str(), 0);
        if (lock >= 0)
            ::close(lock);
        if (slot >= 0)
            ::close(slot);
        ::close(folder);
    };
    locked = lock >= 0 && slot >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    // Locked, but maybe a file another helper removed as it gave up: then
    // this lock guards nothing, and waiting is for another time.
    struct stat held {
    }, named{};
    if (locked && (::fstat(lock, &held) != 0 ||
                   ::fstatat(folder, helper::LockName(key).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                   held.st_dev != named.st_dev || held.st_ino != named.st_ino))
        locked = false;
    if (!locked || path.size() >= sizeof address.sun_path) {
        giveUp();
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        giveUp();
        return false;
    }
    // A socket left by a helper that died: ours now, under the lock.
    ::unlinkat(folder, socketName.c_str(), 0);
    const mode_t mask = ::umask(0077);
    const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(listener, 16) != 0) {
        giveUp();
        return false;
    }
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(linger));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            giveUp();
            return false;
        }
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::min<long long>(left + 1, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            giveUp();
            return false;
        }
        if (ready <= 0)
            continue;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        std::vector<int> fds;
        if (!SameUser(conn) || !ReadSessionRequest(conn, fds) || ::fchdir(fds[0]) != 0) {
            CloseAll(fds);
            ::close(conn);
            continue;
        }
        // This program's helper now, and no longer anyone else's to find:
        // the next one that comes starts its own, which may wait in turn.
        giveUp();
        ::dup2(fds[1], STDERR_FILENO);
        ReportSignalsTo(fds[2]);
        fds.pop_back();
        CloseAll(fds);
        if (conn != kHelperSocketFd) {
            ::dup2(conn, kHelperSocketFd);
            ::close(conn);
        }
        if (!Send(kHelperSocketFd, SessionStartedMsg{kWireVersion, std::int32_t(::getpid())}))
            return false;
        return true;
    }
}

} // namespace sorvane::formats
