#include "core/ThreadPolicy.h"
#include "core/RunArena.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>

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

} // namespace

int MachineThreads()
{
    return std::max(tbb::info::default_concurrency(), 1);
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
