#pragma once

// How many threads a filter run uses, and the arena its passes share: the
// one policy of the desktop program, the batch tool and the Python module.
// It lives in core/, so that the library's own passes below the filter
// (io/) follow it too.

#include "core/ThreadPolicy.h"
#include "filter/FilterParameters.h"

namespace sorvane {

static_assert(kMaxFilterThreads == kMaxRunThreads, "SORVANE_THREADS and the engine take the same counts");

} // namespace sorvane
