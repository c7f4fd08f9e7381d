/*
 * Settles a thread count from the caller's request, then the environment, then the processors, and
 * splits it among jobs.
 */
#include "filter/ThreadPolicy.h"

#include "filter/FilterParameters.h"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cstdlib>

namespace sorvane {

int MachineThreads() { return std::max(tbb::info::default_concurrency(), 1); }

std::optional<std::int32_t> ThreadsSetting(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > kMaxFilterThreads)
        return std::nullopt;
    return std::int32_t(value);
}

int ThreadsForRun(std::optional<std::int32_t> asked)
{
    // An explicit 0 skips the environment and goes straight to MachineThreads.
    if (!asked)
        asked = ThreadsSetting(std::getenv("SORVANE_THREADS"));
    return asked && *asked > 0 ? int(*asked) : MachineThreads();
}

// 8 threads over 3 jobs give 2 each; 2 over 5 give 1.
int ThreadsPerJob(int threads, int jobs) { return std::max(1, threads / std::max(jobs, 1)); }

} // namespace sorvane
