#pragma once

// The oneTBB arena that the parallel passes of a run share (RunParallel,
// core/ThreadPolicy.h), for loops that run in it themselves. A header of its
// own: oneTBB's headers go before any Qt header (Qt's emit macro breaks
// them), and most users of the policy need none of them.

#include <oneapi/tbb/task_arena.h>

namespace sorvane {

// The arena of ThreadsForRun(std::nullopt) threads, no more than the cores:
// one per count, made at its first use and kept for the process (never a
// fresh one per pass). Null for one thread, or when the runtime cannot
// start threads: then the pass runs on the calling thread alone.
// std::bad_alloc when memory is short.
tbb::task_arena* RunArena();

} // namespace sorvane
