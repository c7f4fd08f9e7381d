/*
 * Keeps one process-wide thread count, resolved on each query down to the environment or processor
 * count.
 */
#include "filter/Threads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace sorvane {

namespace {

constexpr int kUnset = -1;
std::atomic<int> requestedThreads{kUnset};

int ThreadsFromEnvironment()
{
    const char* text = std::getenv("SORVANE_THREADS");
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text without digits leaves end at its start, and overflow yields LONG_MAX or LONG_MIN; both
    // give 0.
    if (*end != '\0' || value < 0 || value > 4096)
        return 0;
    return int(value);
}

} // namespace

void SetFilterThreads(int count)
{
    // Clamping keeps a negative count from storing kUnset.
    requestedThreads.store(std::max(count, 0));
}

int FilterThreads()
{
    int count = requestedThreads.load();
    if (count == kUnset) {
        static const int fromEnvironment = ThreadsFromEnvironment();
        count = fromEnvironment;
    }
    if (count == 0)
        count = omp_get_num_procs();
    return std::max(count, 1);
}

} // namespace sorvane
