#include "core/ThreadPolicy.h"
#include "core/RunArena.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace sorvane {

namespace {

// The process's count; below 0 when none was set.
std::atomic<std::int32_t> g_processThreads{-1};

// The arena of `threads` (at least 2) threads: one per count, made at the
// first pass with it and never destroyed, so that a pass still running at
// exit keeps its arena.
tbb::task_arena& ArenaFor(int threads)
{
    static std::mutex& mutex = *new std::mutex;
    static auto& arenas = *new std::map<int, tbb::task_arena*>;
    std::lock_guard lock(mutex);
    tbb::task_arena*& arena = arenas[threads];
    if (arena == nullptr) {
        auto made = std::make_unique<tbb::task_arena>(threads);
        made->initialize();
        arena = made.release();
    }
    return *arena;
}

// The address space RLIMIT_AS leaves beyond what is mapped now, or nothing
// without such a limit.
std::optional<std::uint64_t> AddressSpaceLeft()
{
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    unsigned long long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    const std::uint64_t mapped = std::uint64_t(pages) * std::uint64_t(::sysconf(_SC_PAGESIZE));
    return std::uint64_t(rl.rlim_cur) > mapped ? std::uint64_t(rl.rlim_cur) - mapped : 0;
}

// Starts the workers of `threads` threads now: every one of them joins one
// pass, or a short wait ends. oneTBB's workers start one another, and a
// worker that cannot start the next thread ends the process from a thread
// no caller can catch it on; started here, while the address space is still
// free, no worker needs to start one later.
void StartWorkers(int threads)
{
    tbb::task_arena arena(threads);
    arena.initialize();
    std::atomic<int> joined{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, threads, 1),
            [&](const tbb::blocked_range<int>&) {
                ++joined;
                while (joined.load() < threads && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            },
            tbb::simple_partitioner());
    });
}

// The threads of the process under RLIMIT_AS: as many as fit in half the
// address space left at the first call, each counted with its stack and
// the heap glibc reserves for a thread that allocates, at least 1, no more
// than the cores; the cores without such a limit. Under a limit the
// workers' stack size is set (so what is counted is what is used), the
// process's workers are capped at the count and started at once.
int ProcessThreads()
{
    static const int threads = [] {
        const int cores = std::max(tbb::info::default_concurrency(), 1);
        const std::optional<std::uint64_t> left = AddressSpaceLeft();
        if (!left)
            return cores;
        const std::uint64_t perThread = kWorkerStackBytes + kThreadHeapBytes;
        const int fit = int(std::min<std::uint64_t>(*left / 2 / perThread, std::uint64_t(kMaxRunThreads)));
        int count = std::clamp(1 + fit, 1, cores);
        try {
            // Held for the process: a cap that ended would let oneTBB start
            // workers at any later pass.
            new tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStackBytes);
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, std::size_t(count));
            if (count > 1)
                StartWorkers(count);
        } catch (const std::exception&) {
            // A worker this thread could not start (or no memory for the
            // controls): the process keeps to its calling threads.
            count = 1;
            try {
                new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
            } catch (const std::exception&) {
            }
        }
        return count;
    }();
    return threads;
}

} // namespace

int MachineThreads()
{
    return ProcessThreads();
}

std::optional<std::int32_t> ThreadsSetting(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > kMaxRunThreads)
        return std::nullopt;
    return std::int32_t(value);
}

void SetProcessThreads(std::optional<std::int32_t> count)
{
    g_processThreads.store(count ? std::clamp(*count, 0, kMaxRunThreads) : -1);
}

int ThreadsForRun(std::optional<std::int32_t> asked)
{
    if (!asked)
        if (const std::int32_t process = g_processThreads.load(); process >= 0)
            asked = process;
    if (!asked)
        asked = ThreadsSetting(std::getenv("SORVANE_THREADS"));
    return asked && *asked > 0 ? int(*asked) : MachineThreads();
}

int ThreadsPerJob(int threads, int jobs)
{
    return std::max(1, threads / std::max(jobs, 1));
}

tbb::task_arena* RunArena()
{
    const int threads = std::min(ThreadsForRun(std::nullopt), MachineThreads());
    if (threads <= 1)
        return nullptr;
    try {
        return &ArenaFor(threads);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return nullptr; // no threads to be had
    }
}

void RunParallel(std::size_t begin, std::size_t end, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body)
{
    if (end <= begin)
        return;
    tbb::task_arena* arena = end - begin > grain ? RunArena() : nullptr;
    if (arena == nullptr) {
        body(begin, end);
        return;
    }
    using Range = tbb::blocked_range<std::size_t>;
    arena->execute([&] {
        tbb::parallel_for(Range(begin, end, std::max<std::size_t>(grain, 1)),
                          [&](const Range& r) { body(r.begin(), r.end()); });
    });
}

} // namespace sorvane
