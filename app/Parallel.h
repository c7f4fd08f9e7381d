// Loops the view's conversions spread over the cores, by the filter's thread policy.
#pragma once

// oneTBB before any Qt header: Qt's emit macro breaks oneTBB's headers.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "filter/ThreadPolicy.h"

#include <cstddef>
#include <optional>

namespace sorvane {

// body(first, end) over pieces of [begin, end) of about `grain` items, on as
// many threads as a filter run would use (SORVANE_THREADS=1 keeps it all on
// the calling thread). Each item is handled by exactly one call.
template <typename Body>
void ParallelFor(std::size_t begin, std::size_t end, std::size_t grain, const Body& body)
{
    if (end <= begin)
        return;
    const int threads = ThreadsForRun(std::nullopt);
    if (threads <= 1 || end - begin <= grain) {
        body(begin, end);
        return;
    }
    using Range = tbb::blocked_range<std::size_t>;
    tbb::task_arena arena(threads);
    arena.execute([&] { tbb::parallel_for(Range(begin, end, grain), [&](const Range& r) { body(r.begin(), r.end()); }); });
}

} // namespace sorvane
