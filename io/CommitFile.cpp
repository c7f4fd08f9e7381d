/*
 * Replaces a file's content in one step: a temporary file in the same folder gets the bytes, is
 * flushed to disk and takes the target's place by rename. The steps run in that order and each
 * needs the one before. The first failure supplies the message, and the temporary file is then
 * removed.
 */
#include "io/CommitFile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

bool CommitEncodedFile(const std::filesystem::path& path,
                       const std::function<bool(int fd, std::string& error)>& produce, std::string& error)
{
    const auto fail = [&](const std::string& why) {
        error = "Cannot write " + path.string() + ": " + why;
        return false;
    };
    // Write through a symbolic link to its target rather than replacing the link.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        const auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec)
            target = resolved;
    }
    // Renaming over a directory, device or pipe would destroy it rather than write to it.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return fail("not a regular file");

    // Leaves room for the dot and the seven-character suffix: at most 208 bytes, under the usual
    // limit of 255.
    std::string name = target.filename().string();
    if (name.size() > 200)
        name.resize(200);
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::string temp = (folder / ("." + name + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(std::strerror(errno));
    mode_t mode;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // With a mask of 022 a new file gets 0644; mkstemp alone would leave it 0600.
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);

    std::string why;
    bool ok = produce(fd, why);
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    // Closed whatever happened, but its error counts only if nothing failed before, which keeps
    // the first reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = std::strerror(errno);
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(why.empty() ? "write failed" : why);
    }
    return true;
}

} // namespace sorvane
