// Loops the view's conversions spread over the cores, by the filter's thread policy.
#pragma once

// oneTBB before any Qt header: Qt's emit macro breaks oneTBB's headers.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/RunArena.h"

#include <cstddef>

namespace sorvane {

// body(first, end) over pieces of [begin, end) of about `grain` items, on as
// many threads as a filter run would use, in the arena every pass of the
// run shares (RunArena; SORVANE_THREADS=1 keeps it all on the calling
// thread). Each item is handled by exactly one call.
template <typename Body>
void ParallelFor(std::size_t begin, std::size_t end, std::size_t grain, const Body& body)
{
    if (end <= begin)
        return;
    tbb::task_arena* arena = end - begin > grain ? RunArena() : nullptr;
    if (arena == nullptr) {
        body(begin, end);
        return;
    }
    using Range = tbb::blocked_range<std::size_t>;
    arena->execute(
        [&] { tbb::parallel_for(Range(begin, end, grain), [&](const Range& r) { body(r.begin(), r.end()); }); });
}

} // namespace sorvane
