#include "tools/Pfm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sorvane::batch {

namespace {

void PutFloatLE(unsigned char* p, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(bits >> (8 * i));
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

} // namespace

PendingPfm::~PendingPfm()
{
    if (!tempPath_.empty())
        ::unlink(tempPath_.c_str());
}

bool PendingPfm::Write(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
                       const FloatPlane& blue, std::string& error)
{
    if (green.width != red.width || green.height != red.height || blue.width != red.width ||
        blue.height != red.height) {
        error = "the colour planes differ in size";
        return false;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
    // Write through a symbolic link to its target rather than replacing the link.
    target_ = target;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        const auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec)
            target_ = resolved;
    }
    std::string temp = target_.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = SystemError("cannot create " + target.string());
        return false;
    }
    tempPath_ = temp;
    // The permissions a plainly created file would get, or those of the file replaced.
    struct stat existing {};
    mode_t mode;
    if (::stat(target_.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);

    const std::string header =
        "PF\n" + std::to_string(red.width) + " " + std::to_string(red.height) + "\n-1.0\n";
    bool ok = WriteAll(fd, reinterpret_cast<const unsigned char*>(header.data()), header.size());
    std::vector<unsigned char> row(std::size_t(red.width) * 12);
    for (std::int32_t y = red.height - 1; ok && y >= 0; --y) {
        const float* r = red.row(y);
        const float* g = green.row(y);
        const float* b = blue.row(y);
        for (std::int32_t x = 0; x < red.width; ++x) {
            PutFloatLE(&row[12 * std::size_t(x)], r[x]);
            PutFloatLE(&row[12 * std::size_t(x) + 4], g[x]);
            PutFloatLE(&row[12 * std::size_t(x) + 8], b[x]);
        }
        ok = WriteAll(fd, row.data(), row.size());
    }
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        if (!ok)
            errno = savedErrno;
        error = SystemError("cannot write " + target.string());
        return false;
    }
    return true;
}

bool PendingPfm::Commit(std::string& error)
{
    if (tempPath_.empty()) {
        error = "nothing to commit";
        return false;
    }
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        error = SystemError("cannot write " + target_.string());
        return false;
    }
    tempPath_.clear();
    return true;
}

bool WritePfm(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
              const FloatPlane& blue, std::string& error)
{
    PendingPfm pfm;
    return pfm.Write(target, red, green, blue, error) && pfm.Commit(error);
}

} // namespace sorvane::batch
