#pragma once

// How many threads a run uses, and the threads its parallel passes share:
// the one policy of the desktop program, the batch tool, the Python module
// and the library's own passes, those of io/ among them (hence here, below
// every layer). The layers above include it as filter/ThreadPolicy.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace sorvane {

// More threads than this would only multiply the filter's scratch memory.
inline constexpr std::int32_t kMaxRunThreads = 256;

// The stack of each worker thread, and the heap glibc reserves for each
// thread that allocates: what a thread takes of the address space.
inline constexpr std::size_t kWorkerStackBytes = std::size_t(4) << 20;
inline constexpr std::size_t kThreadHeapBytes = std::size_t(64) << 20;

// Threads this process may run at once: the machine's cores, or fewer under
// an affinity mask; under RLIMIT_AS (ulimit -v) no more than the threads
// that fit in half the address space left at the first call (each counted
// as kWorkerStackBytes + kThreadHeapBytes). At least 1. Under such a limit
// the first call also caps the process's oneTBB workers at that count and
// starts them, so that no worker has to start a thread later, when the
// pictures fill the address space (a failure there would end the process);
// programs call it before their first picture.
int MachineThreads();

// SORVANE_THREADS as a count, 0 to kMaxRunThreads, or nothing when it is
// unset, empty or anything else.
std::optional<std::int32_t> ThreadsSetting(const char* text);

// The count a program's own option asked for (the batch tool's --threads,
// 0 for all cores), which ThreadsForRun takes before SORVANE_THREADS: set
// once at start-up, before any work; nothing clears it (for tests).
void SetProcessThreads(std::optional<std::int32_t> count);

// The threads a run uses: `asked` (an option or a setting), else the
// process's count, else SORVANE_THREADS, else all cores; 0 in any means all
// cores. At least 1. More threads than cores may be asked for: no more of
// them run at once than there are cores.
int ThreadsForRun(std::optional<std::int32_t> asked);

// The share of `threads` each of `jobs` pictures filtered at once gets: an
// equal part, at least 1.
int ThreadsPerJob(int threads, int jobs);

// body(first, end) over pieces of [begin, end) of about `grain` items, each
// item in exactly one call, on ThreadsForRun(std::nullopt) threads, the
// calling one among them: in the run's arena (core/RunArena.h). One thread
// (SORVANE_THREADS=1) keeps it all on the calling thread; so does a runtime
// that cannot start threads. An exception of `body` passes on. (A loop whose
// body must be inlined into the loop runs in RunArena() itself.)
void RunParallel(std::size_t begin, std::size_t end, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body);

} // namespace sorvane
