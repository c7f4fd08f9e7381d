// A test-only build of sorvane-batch: the tool's own main() (renamed
// SorvaneBatchMain at compile time) run with these hooks, chosen by
// environment variables so that one binary serves every test:
//
//   SORVANE_TEST_FAIL_ALLOCATION=k   the k-th operator new (0-based, counted
//                                    from the start of main) fails
//   SORVANE_TEST_ALLOCATION_COUNT=f  main's allocation count is written to f
//   SORVANE_TEST_NO_TMPFILE=1        unnamed temporaries (O_TMPFILE) are
//                                    unsupported, as on some file systems
//   SORVANE_TEST_PAUSE_BEFORE_RENAME=1  every rename waits for a signal first,
//                                    while the temporary file exists
//   SORVANE_TEST_SLOW_TEMPORARIES=us   creating a named temporary (or linking
//                                    one) takes that many microseconds more,
//                                    after the name exists: a wide window
//                                    between creating and registering it
//   SORVANE_TEST_FAIL_FOLDER_FSYNC=1 fsync of a folder fails with EIO
//   SORVANE_TEST_FAIL_FOLDER_FSYNC=after-placing  only once a file has been
//                                    renamed or linked into place
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <cstring>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int SorvaneBatchMain(int argc, char** argv);

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long long> g_count{0};
long long g_failAt = -1;

bool InjectFailure()
{
    return g_counting.load(std::memory_order_relaxed) && g_count.fetch_add(1) == g_failAt;
}

void* Allocate(std::size_t size, std::size_t alignment)
{
    if (InjectFailure())
        throw std::bad_alloc();
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(size);
    else if (::posix_memalign(&p, alignment, size) != 0)
        p = nullptr;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t n)
{
    return Allocate(n, 0);
}
void* operator new[](std::size_t n)
{
    return Allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a)
{
    return Allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return Allocate(n, std::size_t(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

extern "C" int __real_openat(int dirfd, const char* path, int flags, ...);
extern "C" int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
extern "C" int __real_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
extern "C" int __real_fsync(int fd);

namespace {

bool IsTemporaryName(const char* path)
{
    return std::strncmp(path, ".sorvane-", 9) == 0;
}

// A delay that no signal cuts short (they are all blocked or handled elsewhere).
void SlowTemporary(const char* path)
{
    const char* us = std::getenv("SORVANE_TEST_SLOW_TEMPORARIES");
    if (us == nullptr || !IsTemporaryName(path))
        return;
    const long long n = std::atoll(us);
    timespec left{time_t(n / 1000000), long(n % 1000000) * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

std::atomic<bool> g_placed{false};

extern "C" int __wrap_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags)
{
    const int result = __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    if (result == 0)
        SlowTemporary(newpath);
    if (result == 0 && !IsTemporaryName(newpath))
        g_placed = true;
    return result;
}

extern "C" int __wrap_fsync(int fd)
{
    struct stat info {};
    const char* fail = std::getenv("SORVANE_TEST_FAIL_FOLDER_FSYNC");
    if (fail != nullptr && (std::strcmp(fail, "after-placing") != 0 || g_placed) && ::fstat(fd, &info) == 0 &&
        S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, unsigned));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("SORVANE_TEST_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = __real_openat(dirfd, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0)
        SlowTemporary(path);
    return fd;
}

extern "C" int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath)
{
    if (std::getenv("SORVANE_TEST_PAUSE_BEFORE_RENAME") != nullptr)
        for (;;)
            ::pause();
    const int result = __real_renameat(olddirfd, oldpath, newdirfd, newpath);
    if (result == 0)
        g_placed = true;
    return result;
}

int main(int argc, char** argv)
{
    if (const char* k = std::getenv("SORVANE_TEST_FAIL_ALLOCATION"))
        g_failAt = std::atoll(k);
    g_counting = true;
    const int status = SorvaneBatchMain(argc, argv);
    g_counting = false;
    if (const char* report = std::getenv("SORVANE_TEST_ALLOCATION_COUNT")) {
        if (std::FILE* f = std::fopen(report, "w")) {
            std::fprintf(f, "%lld\n", g_count.load());
            std::fclose(f);
        }
    }
    return status;
}
