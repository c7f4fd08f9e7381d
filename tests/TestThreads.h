// How many threads a test may start: the emulated aarch64 run sets
// SORVANE_TEST_MAX_THREADS=1, as its emulator hangs in a pool of more.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sorvane::testing {

// `wanted`, or fewer where SORVANE_TEST_MAX_THREADS says so (at least 1).
inline int MostTestThreads(int wanted)
{
    if (const char* text = std::getenv("SORVANE_TEST_MAX_THREADS"); text != nullptr && *text != '\0')
        return std::clamp(std::atoi(text), 1, std::max(1, wanted));
    return wanted;
}

// The counts of `counts` that the run allows.
inline std::vector<int> AllowedThreadCounts(std::initializer_list<int> counts)
{
    std::vector<int> allowed;
    for (int n : counts)
        if (n <= MostTestThreads(n) && std::find(allowed.begin(), allowed.end(), n) == allowed.end())
            allowed.push_back(n);
    return allowed;
}

} // namespace sorvane::testing
