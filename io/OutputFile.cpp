#include "io/OutputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

namespace fs = std::filesystem;

namespace {

// Symbolic links followed before a destination counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

[[noreturn]] void ThrowOutOfMemory() { throw std::bad_alloc(); }

std::string Reason(const char* verb, int error)
{
    if (error == ENOMEM)
        ThrowOutOfMemory();
    return std::string(verb) + ": " + std::strerror(error);
}

// --- Named temporaries removed on SIGINT, SIGTERM and SIGHUP.
//
// One thread waits for the three signals (sigwait) and removes the
// registered temporaries, then ends the process as the signal would. The
// registry is a table under a mutex: a temporary is created and registered,
// or renamed and unregistered, with the mutex held, and the waiting thread
// takes it before removing anything and never gives it back. So no name
// escapes, whichever thread the signal was sent to.

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 32;

struct TempSlot {
    bool used = false;
    int dirfd = -1;
    char name[NAME_MAX + 1] = {};
};

std::mutex g_registryMutex;
TempSlot g_slots[kSlots];

// The waiting thread and the signals it waits for (those not ignored at start).
std::mutex g_setupMutex;
bool g_watching = false;
sigset_t g_watched;
pthread_t g_watcher;

void WatchSignals()
{
    for (;;) {
        int sig = 0;
        if (::sigwait(&g_watched, &sig) != 0)
            continue;
        // Never unlocked: no temporary is created or renamed from here on.
        g_registryMutex.lock();
        for (TempSlot& slot : g_slots)
            if (slot.used)
                ::unlinkat(slot.dirfd, slot.name, 0);
        // The signal's default action, as if it had never been caught.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }
}

// A thread that does not block the signals (one started before the process
// blocked them, when the library is used without StartSignalWatcher in
// main) hands them on to the watcher.
extern "C" void ForwardToWatcher(int sig)
{
    const int saved = errno;
    ::pthread_kill(g_watcher, sig);
    errno = saved;
}

void ResetInChild()
{
    // The watcher does not exist in a child: its signals act by default again.
    g_watching = false;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        if (sigismember(&g_watched, s))
            ::sigaction(s, &action, nullptr);
}

// `keepBlocked`: the calling thread keeps the signals blocked (main, before
// any other thread starts, so that every thread inherits that).
void StartWatcherLocked(bool keepBlocked)
{
    if (g_watching) {
        if (keepBlocked)
            ::pthread_sigmask(SIG_BLOCK, &g_watched, nullptr);
        return;
    }
    sigemptyset(&g_watched);
    for (int s : kSignals) {
        struct sigaction previous {};
        ::sigaction(s, nullptr, &previous);
        // An ignored signal stays ignored: it cannot end the process.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
            continue;
        sigaddset(&g_watched, s);
    }
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &g_watched, &old);
    // The watcher inherits the blocked signals; std::system_error if it cannot start.
    try {
        std::thread watcher(WatchSignals);
        g_watcher = watcher.native_handle();
        watcher.detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    if (!keepBlocked)
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_watching = true;
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, ResetInChild); });
    struct sigaction action {};
    action.sa_handler = ForwardToWatcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        if (sigismember(&g_watched, s))
            ::sigaction(s, &action, nullptr);
}

// Without StartSignalWatcher in main, the first temporary starts the watcher.
// Should that fail, temporaries are still removed on every error path.
void EnsureWatcher()
{
    // A test run limited to one thread (the emulated one, where qemu stops at
    // the first thread a program starts) goes without.
    if (const char* max = std::getenv("SORVANE_TEST_MAX_THREADS"); max != nullptr && std::strcmp(max, "1") == 0)
        return;
    const std::lock_guard<std::mutex> lock(g_setupMutex);
    try {
        StartWatcherLocked(false);
    } catch (const std::system_error&) {
    }
}

// Holds the registry while a temporary is created and registered, or
// renamed and unregistered, so that the watcher sees all or nothing.
class RegistryHeld {
public:
    RegistryHeld() : lock_(g_registryMutex) {}

private:
    std::lock_guard<std::mutex> lock_;
};

// With the registry held.
int RegisterTemporary(int dirfd, const std::string& name)
{
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slots[i].used) {
            g_slots[i].used = true;
            g_slots[i].dirfd = dirfd;
            std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
            return i;
        }
    }
    return -1; // table full: the error paths still remove it
}

// With the registry held.
void UnregisterTemporary(int slot)
{
    if (slot >= 0)
        g_slots[slot].used = false;
}

// A short hidden name, independent of the destination's so that it always fits.
std::string TemporaryName()
{
    static std::atomic<unsigned> counter{0};
    unsigned char bytes[10];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        const unsigned long long mix = std::uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                       std::uint64_t(std::time(nullptr)) ^ (std::uint64_t(counter++) << 40);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = std::uint8_t(mix >> (6 * i));
    }
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".sorvane-";
    for (unsigned char b : bytes)
        name += kAlphabet[b % 36];
    return name + ".tmp";
}

// The file a destination stands for: symbolic links followed, also to a
// target that does not exist yet.
struct Destination {
    fs::path path;
    bool exists = false;
    struct stat info {};
};

// The kernel's rule for links in shared folders (fs.protected_symlinks),
// which following a link here in user space would bypass: a link in a
// sticky, world-writable folder (/tmp) is followed only by its owner or
// when it belongs to the folder's owner. Applied whatever the setting,
// since such a link is how another user redirects a write into our files.
bool MayFollow(const fs::path& link, const struct stat& linkInfo, std::string& reason)
{
    const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        reason = Reason("cannot write", errno);
        return false;
    }
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || linkInfo.st_uid == ::geteuid() ||
        linkInfo.st_uid == dir.st_uid)
        return true;
    reason = Reason("cannot write", EACCES) + " (a symbolic link of another user in a shared folder)";
    return false;
}

bool ResolveDestination(const fs::path& given, Destination& d, std::string& reason)
{
    d.path = given;
    for (int links = 0;; ++links) {
        if (::lstat(d.path.c_str(), &d.info) != 0) {
            if (errno != ENOENT) {
                reason = Reason("cannot write", errno);
                return false;
            }
            d.exists = false;
            break;
        }
        if (S_ISLNK(d.info.st_mode)) {
            if (links == kMaxLinks) {
                reason = "cannot write: " + std::string(std::strerror(ELOOP));
                return false;
            }
            if (!MayFollow(d.path, d.info, reason))
                return false;
            // The system's own links (/proc/self/fd/N, so /dev/stdout) may
            // stand for a pipe or a socket whose "target" is no path at all.
            if (struct stat target {}; ::stat(d.path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
                reason = S_ISDIR(target.st_mode) ? Reason("cannot write", EISDIR) : "cannot write: not a regular file";
                return false;
            }
            std::error_code ec;
            const fs::path target = fs::read_symlink(d.path, ec);
            if (ec) {
                reason = Reason("cannot write", ec.value());
                return false;
            }
            d.path = target.is_absolute() ? target : d.path.parent_path() / target;
            continue;
        }
        if (S_ISDIR(d.info.st_mode)) {
            reason = Reason("cannot write", EISDIR);
            return false;
        }
        if (!S_ISREG(d.info.st_mode)) {
            reason = "cannot write: not a regular file";
            return false;
        }
        d.exists = true;
        break;
    }
    if (d.path.filename().empty()) {
        reason = Reason("cannot write", EISDIR);
        return false;
    }
    return true;
}

// The destination's folder, opened for reading so that it can be fsynced
// (a descriptor opened as a path only cannot be): a folder we may write to
// but not list is refused, since its new names could not be made durable.
int OpenFolder(const fs::path& destination, std::string& reason)
{
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        reason = Reason("cannot write", errno);
    return fd;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

void StartSignalWatcher()
{
    const std::lock_guard<std::mutex> lock(g_setupMutex);
    StartWatcherLocked(true);
}

Result<void> WriteAll(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return PictureError{.reason = std::strerror(w == 0 ? EIO : errno)};
        p += w;
        n -= std::size_t(w);
    }
    return {};
}

struct OutputSet::Staged {
    fs::path given;
    std::string name; // in the folder
    int dirfd = -1;
    int fd = -1;
    bool anonymous = false; // O_TMPFILE: nothing to remove
    std::string tempName;   // otherwise the hidden name it has
    int slot = -1;
    // Identity, to refuse a second output to the same file.
    bool existed = false;
    dev_t dev = 0;
    ino_t ino = 0;

    Staged() = default;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged()
    {
        if (fd >= 0)
            ::close(fd);
        if (!tempName.empty()) {
            RegistryHeld held;
            ::unlinkat(dirfd, tempName.c_str(), 0);
            UnregisterTemporary(slot);
        }
        if (dirfd >= 0)
            ::close(dirfd);
    }
};

OutputSet::OutputSet() = default;
OutputSet::~OutputSet() = default;

void OutputSet::Discard() { staged_.clear(); }

Result<void> OutputSet::Stage(const fs::path& path, const ContentWriter& content)
{
    FileError error{.file = path};
    Destination d;
    if (!ResolveDestination(path, d, error.reason))
        return error;
    auto s = std::make_unique<Staged>();
    s->given = path;
    s->name = d.path.filename().string();
    s->dirfd = OpenFolder(d.path, error.reason);
    if (s->dirfd < 0)
        return error;
    struct stat folder {};
    if (::fstat(s->dirfd, &folder) != 0) {
        error.reason = Reason("cannot write", errno);
        return error;
    }
    s->existed = d.exists;
    s->dev = d.exists ? d.info.st_dev : folder.st_dev;
    s->ino = d.exists ? d.info.st_ino : folder.st_ino;
    for (const auto& other : staged_) {
        if (other->existed == s->existed && other->dev == s->dev && other->ino == s->ino &&
            (s->existed || other->name == s->name)) {
            error.sameFile = true;
            error.reason = "is the same file as " + other->given.string();
            return error;
        }
    }

    s->fd = ::openat(s->dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    s->anonymous = s->fd >= 0;
    if (s->fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed temporaries here: a hidden name, known to the signal watcher.
        EnsureWatcher();
        for (int attempt = 0; s->fd < 0 && attempt < 100; ++attempt) {
            RegistryHeld held;
            std::string name = TemporaryName();
            s->fd = ::openat(s->dirfd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
            if (s->fd >= 0) {
                s->slot = RegisterTemporary(s->dirfd, name);
                s->tempName = std::move(name); // no allocation once the file exists
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    if (s->fd < 0) {
        error.reason = Reason("cannot write", errno);
        return error;
    }
    if (d.exists) {
        // Best effort: only the superuser may give a file to someone else.
        if (::fchown(s->fd, d.info.st_uid, d.info.st_gid) != 0)
            (void)::fchown(s->fd, -1, d.info.st_gid);
        ::fchmod(s->fd, d.info.st_mode & 07777);
    }

    error.whileWriting = true;
    if (const Result<void> written = content(s->fd); !written) {
        error.reason = "cannot write: " + written.error().reason;
        return error;
    }
    if (::fsync(s->fd) != 0) {
        error.reason = Reason("cannot write", errno);
        return error;
    }
    staged_.push_back(std::move(s));
    return {};
}

Result<void> OutputSet::Commit()
{
    const auto failed = [](const fs::path& file, std::string reason) {
        return FileError{.file = file, .reason = std::move(reason), .whileWriting = true};
    };
    auto staged = std::move(staged_);
    staged_.clear();
    notes_.clear();
    // Everything that needs memory is prepared first: once the first output
    // is in place, an allocation failure would leave the set half committed.
    std::vector<std::string> procPaths, spareNames;
    for (const auto& s : staged) {
        procPaths.push_back(ProcPath(s->fd));
        spareNames.push_back(TemporaryName());
    }
    // Checked again: a destination that turned into something else since
    // Stage is not replaced, and nothing is committed.
    for (const auto& s : staged) {
        struct stat now {};
        if (::fstatat(s->dirfd, s->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(now.st_mode)) {
            return failed(s->given, "cannot write: not a regular file");
        }
    }
    // Every folder synced once before anything is put in place: one that
    // cannot be synced is a failed write that leaves each destination as it was.
    for (const auto& s : staged) {
        if (::fsync(s->dirfd) != 0) {
            return failed(s->given, Reason("cannot write", errno));
        }
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        Staged& s = *staged[i];
        const auto fail = [&](int why) -> Result<void> { return failed(s.given, Reason("cannot write", why)); };
        if (s.anonymous) {
            const char* proc = procPaths[i].c_str();
            bool placed = ::linkat(AT_FDCWD, proc, s.dirfd, s.name.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!placed && errno == ENOENT) // no /proc: needs CAP_DAC_READ_SEARCH, may still work
                placed = ::linkat(s.fd, "", s.dirfd, s.name.c_str(), AT_EMPTY_PATH) == 0;
            if (!placed && errno != EEXIST)
                return fail(errno);
            if (!placed) {
                // Replacing a file: a hidden name first, then renamed over it.
                EnsureWatcher();
                RegistryHeld held;
                std::string& name = spareNames[i];
                if (::linkat(AT_FDCWD, proc, s.dirfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
                    (errno != ENOENT || ::linkat(s.fd, "", s.dirfd, name.c_str(), AT_EMPTY_PATH) != 0))
                    return fail(errno);
                s.slot = RegisterTemporary(s.dirfd, name);
                s.tempName = std::move(name);
            }
        }
        if (!s.tempName.empty()) {
            if (::renameat(s.dirfd, s.tempName.c_str(), s.dirfd, s.name.c_str()) != 0)
                return fail(errno); // ~Staged removes the temporary
            RegistryHeld held;
            s.tempName.clear();
            UnregisterTemporary(s.slot);
        }
        // The new name is durable only once the folder is synced again. Should
        // that fail now, the new file is in place all the same (and the old
        // one gone): the write succeeded, with a warning that a system crash
        // may still undo it.
        if (::fsync(s.dirfd) != 0)
            notes_.push_back({s.given, std::string("written, but its folder could not be synced (") +
                                           std::strerror(errno) + "): a system crash may still undo the change"});
    }
    Result<void> done;
    for (const FileNote& n : notes_)
        AddNote(done.notes, n.Message());
    return done;
}

Result<void> WriteOutputFile(const fs::path& path, const ContentWriter& content)
{
    OutputSet set;
    if (Result<void> staged = set.Stage(path, content); !staged)
        return staged;
    return set.Commit();
}

Result<void> WriteOutputBytes(const fs::path& path, const void* data, std::size_t size)
{
    return WriteOutputFile(path, [&](int fd) { return WriteAll(fd, data, size); });
}

Result<void> CheckOutputPath(const fs::path& path)
{
    FileError error{.file = path};
    Destination d;
    if (!ResolveDestination(path, d, error.reason))
        return error;
    const int dirfd = OpenFolder(d.path, error.reason);
    if (dirfd < 0)
        return error;
    ::close(dirfd);
    return {};
}

bool SameFile(const fs::path& a, const fs::path& b)
{
    Destination da, db;
    std::string ignored;
    // A path that cannot even be resolved is compared as written.
    if (!ResolveDestination(a, da, ignored))
        da.path = a;
    if (!ResolveDestination(b, db, ignored))
        db.path = b;
    struct stat sa {}, sb {};
    const bool aExists = ::stat(da.path.c_str(), &sa) == 0;
    const bool bExists = ::stat(db.path.c_str(), &sb) == 0;
    if (aExists || bExists)
        return aExists && bExists && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // A failed call gives an empty path: two names too long to resolve are
    // not the same file for that, they are compared as written.
    const auto normal = [](const fs::path& p) {
        std::error_code ec;
        fs::path full = fs::absolute(p, ec);
        if (ec)
            full = p;
        const fs::path canonical = fs::weakly_canonical(full, ec);
        return (ec ? full : canonical).lexically_normal();
    };
    return normal(da.path) == normal(db.path);
}

Result<int> OpenInputFile(const fs::path& path)
{
    FileError failure{.file = path};
    std::string& reason = failure.reason;
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = Reason("cannot read", errno);
        return failure;
    }
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (!S_ISREG(info.st_mode))
        reason = "cannot read: not a regular file";
    else {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
        else
            return fd;
    }
    ::close(fd);
    if (error != 0)
        reason = Reason("cannot read", error);
    return failure;
}

} // namespace sorvane
