// Where an output goes and what may be read: destinations resolved and checked, inputs opened.

#include "io/OutputFile.h"
#include "io/OutputFileParts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

namespace fs = std::filesystem;

using output::Destination;
using output::OpenFolder;
using output::Reason;
using output::ResolveDestination;

namespace {

// Symbolic links followed before a destination counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

[[noreturn]] void ThrowOutOfMemory()
{
    throw std::bad_alloc();
}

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

} // namespace

namespace output {

std::string Reason(const char* verb, int error)
{
    if (error == ENOMEM)
        ThrowOutOfMemory();
    return std::string(verb) + ": " + std::strerror(error);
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
            if (struct stat target{}; ::stat(d.path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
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

} // namespace output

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
    struct stat sa {
    }, sb{};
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
