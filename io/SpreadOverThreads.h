#pragma once

// Memory-bound passes over a large picture (faulting in fresh planes,
// copying them to shared memory) spread over the run's threads: a fresh page
// costs more to map than its samples cost to copy, and the kernel maps pages
// on every core at once.

#include "core/ThreadPolicy.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace sorvane {

// Below this many bytes a pass stays on the calling thread.
inline constexpr std::size_t kSpreadMinBytes = std::size_t(16) << 20;

// The parts of a pass over `bytes`: 1 for a small one, else one per thread
// of the run (ThreadsForRun), up to 8: more gain nothing on a pass that
// memory bounds.
inline unsigned SpreadThreads(std::size_t bytes)
{
    if (bytes < kSpreadMinBytes)
        return 1;
    return unsigned(std::clamp(ThreadsForRun(std::nullopt), 1, 8));
}

// part(i, n) for every i in 0 .. n - 1 (n at most 8) on the run's threads
// (RunParallel), the calling thread among them; all on the calling thread
// when no other can be had. `part` must not throw.
template <typename Part>
void SpreadOverThreads(unsigned n, const Part& part)
{
    n = std::clamp(n, 1u, 8u);
    RunParallel(0, n, 1, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i)
            part(unsigned(i), n);
    });
}

} // namespace sorvane
