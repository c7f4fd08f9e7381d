// Loops the view's conversions spread over the cores, by the filter's thread policy.
#pragma once

#include "filter/ThreadPolicy.h"

#include <cstddef>

namespace sorvane {

// body(first, end) over pieces of [begin, end) of about `grain` items, on as
// many threads as a filter run would use, in the arena every such pass
// shares (RunParallel; SORVANE_THREADS=1 keeps it all on the calling
// thread). Each item is handled by exactly one call.
template <typename Body>
void ParallelFor(std::size_t begin, std::size_t end, std::size_t grain, const Body& body)
{
    RunParallel(begin, end, grain, body);
}

} // namespace sorvane
