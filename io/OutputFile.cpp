// Outputs staged beside their destinations and put in place together.

#include "io/OutputFile.h"
#include "io/OutputFileParts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

namespace fs = std::filesystem;

using output::Destination;
using output::EnsureWatcher;
using output::OpenFolder;
using output::Reason;
using output::RegisterTemporary;
using output::RegistryHeld;
using output::ResolveDestination;
using output::TemporaryName;
using output::UnregisterTemporary;

namespace {

std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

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

void OutputSet::Discard()
{
    staged_.clear();
}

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

} // namespace sorvane
