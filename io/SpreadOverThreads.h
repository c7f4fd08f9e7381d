#pragma once

// Memory-bound passes over a large picture (faulting in fresh planes,
// copying them to shared memory) spread over a few threads: a fresh page
// costs more to map than its samples cost to copy, and the kernel maps pages
// on every core at once.

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

namespace sorvane {

// Below this many bytes a pass stays on the calling thread.
inline constexpr std::size_t kSpreadMinBytes = std::size_t(16) << 20;

// The threads for a pass over `bytes`: 1 for a small one, else up to 8.
inline unsigned SpreadThreads(std::size_t bytes)
{
    if (bytes < kSpreadMinBytes)
        return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// part(i, n) for every i in 0 .. n - 1 (n at most 8), this thread doing
// part 0 and any part whose thread cannot be started (memory or threads
// short). `part` must not throw.
template <typename Part>
void SpreadOverThreads(unsigned n, const Part& part)
{
    n = std::clamp(n, 1u, 8u);
    std::array<std::thread, 8> threads; // fixed: only a thread's own start can fail
    for (unsigned i = 1; i < n; ++i) {
        try {
            threads[i] = std::thread([&part, i, n] { part(i, n); });
        } catch (const std::exception&) {
            part(i, n);
        }
    }
    part(0u, n);
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
}

} // namespace sorvane
