// A preloaded library (LD_PRELOAD) that makes one write to a file under a
// given folder fail, in the program and in every process it starts (the
// format helper inherits the environment). The writes of all of them are
// counted together in a shared counter file:
//
//   SORVANE_FAULT_FOLDER=<dir>    only descriptors of files under <dir> count
//   SORVANE_FAULT_COUNTER=<file>  8 bytes, the count so far (created empty)
//   SORVANE_FAULT_AT=<n>          the n-th counted call fails (0: count only)
//   SORVANE_FAULT_ERRNO=<e>       with this errno (EIO when unset)
//
// Counted: write, pwrite, writev, pwritev, fsync and fdatasync, and the
// writes of stdio streams opened for writing with fopen or fdopen (glibc's
// stdio writes through calls of its own that no preload reaches, so those
// streams are rebuilt here on the descriptor with fopencookie).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F Real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct Config {
    bool active = false;
    char folder[4096] = {};
    std::size_t folderLength = 0;
    long long failAt = 0;
    int error = EIO;
    std::atomic<long long>* counter = nullptr;
};

Config& State()
{
    static Config config = [] {
        Config c;
        const char* folder = std::getenv("SORVANE_FAULT_FOLDER");
        const char* counter = std::getenv("SORVANE_FAULT_COUNTER");
        if (folder == nullptr || counter == nullptr || std::strlen(folder) + 2 > sizeof c.folder)
            return c;
        std::snprintf(c.folder, sizeof c.folder, "%s/", folder);
        c.folderLength = std::strlen(c.folder);
        if (const char* at = std::getenv("SORVANE_FAULT_AT"))
            c.failAt = std::atoll(at);
        if (const char* e = std::getenv("SORVANE_FAULT_ERRNO"))
            c.error = std::atoi(e);
        const int fd = ::open(counter, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return c;
        if (::ftruncate(fd, sizeof(long long)) == 0) {
            void* p = ::mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                c.counter = static_cast<std::atomic<long long>*>(p);
                c.active = true;
            }
        }
        ::close(fd);
        return c;
    }();
    return config;
}

bool UnderFolder(int fd)
{
    const Config& c = State();
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strncmp(target, c.folder, c.folderLength) == 0;
}

// True when this call on `fd` is the one to fail (errno set).
bool Fails(int fd)
{
    Config& c = State();
    if (!c.active || !UnderFolder(fd))
        return false;
    const long long n = c.counter->fetch_add(1) + 1;
    if (c.failAt > 0 && n == c.failAt) {
        errno = c.error;
        return true;
    }
    return false;
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using PwritevFn = ssize_t (*)(int, const struct iovec*, int, off_t);
using SyncFn = int (*)(int);
using FopenFn = FILE* (*)(const char*, const char*);
using FdopenFn = FILE* (*)(int, const char*);

ssize_t CookieRead(void* cookie, char* buffer, size_t size)
{
    return ::read(int(reinterpret_cast<std::intptr_t>(cookie)), buffer, size);
}

ssize_t CookieWrite(void* cookie, const char* buffer, size_t size)
{
    const int fd = int(reinterpret_cast<std::intptr_t>(cookie));
    if (Fails(fd))
        return -1;
    static const WriteFn real = Real<WriteFn>("write");
    return real(fd, buffer, size);
}

int CookieSeek(void* cookie, off64_t* offset, int whence)
{
    const off64_t at = ::lseek64(int(reinterpret_cast<std::intptr_t>(cookie)), *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int CookieClose(void* cookie)
{
    return ::close(int(reinterpret_cast<std::intptr_t>(cookie)));
}

bool Writes(const char* mode)
{
    return std::strpbrk(mode, "wa+") != nullptr;
}

// A stream on `fd` whose writes pass through the counter.
FILE* CountedStream(int fd, const char* mode)
{
    const cookie_io_functions_t io{&CookieRead, &CookieWrite, &CookieSeek, &CookieClose};
    FILE* f = ::fopencookie(reinterpret_cast<void*>(std::intptr_t(fd)), mode, io);
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    // A small buffer: more writes, so more places in the file for one to fail.
    ::setvbuf(f, nullptr, _IOFBF, 1024);
    return f;
}

FILE* Open(const char* path, const char* mode, const char* realName)
{
    if (!State().active || !Writes(mode)) {
        const FopenFn real = Real<FopenFn>(realName);
        return real(path, mode);
    }
    int flags = O_CLOEXEC;
    if (mode[0] == 'r')
        flags |= O_RDWR;
    else if (mode[0] == 'w')
        flags |= (std::strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    else
        flags |= (std::strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    if (std::strchr(mode, 'x'))
        flags |= O_EXCL;
    const int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    if (!UnderFolder(fd)) {
        ::close(fd);
        const FopenFn real = Real<FopenFn>(realName);
        return real(path, mode);
    }
    return CountedStream(fd, mode);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size)
{
    static const WriteFn real = Real<WriteFn>("write");
    return Fails(fd) ? -1 : real(fd, data, size);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* data, size_t size, off_t at)
{
    static const PwriteFn real = Real<PwriteFn>("pwrite");
    return Fails(fd) ? -1 : real(fd, data, size, at);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* data, size_t size, off_t at)
{
    static const PwriteFn real = Real<PwriteFn>("pwrite64");
    return Fails(fd) ? -1 : real(fd, data, size, at);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* v, int n)
{
    static const WritevFn real = Real<WritevFn>("writev");
    return Fails(fd) ? -1 : real(fd, v, n);
}

__attribute__((visibility("default"))) ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at)
{
    static const PwritevFn real = Real<PwritevFn>("pwritev");
    return Fails(fd) ? -1 : real(fd, v, n, at);
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    static const SyncFn real = Real<SyncFn>("fsync");
    return Fails(fd) ? -1 : real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static const SyncFn real = Real<SyncFn>("fdatasync");
    return Fails(fd) ? -1 : real(fd);
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode)
{
    return Open(path, mode, "fopen");
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode)
{
    return Open(path, mode, "fopen64");
}

__attribute__((visibility("default"))) FILE* fdopen(int fd, const char* mode)
{
    if (State().active && Writes(mode) && UnderFolder(fd))
        return CountedStream(fd, mode);
    static const FdopenFn real = Real<FdopenFn>("fdopen");
    return real(fd, mode);
}

} // extern "C"
