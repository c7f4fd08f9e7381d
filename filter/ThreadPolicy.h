#pragma once

// How many threads a filter run uses: the one policy of the desktop
// program, the batch tool and the Python module.

#include <cstdint>
#include <optional>

namespace sorvane {

// Threads this process may run at once: the machine's cores, or fewer under
// an affinity mask; at least 1.
int MachineThreads();

// SORVANE_THREADS as a count, 0 to kMaxFilterThreads, or nothing when it is
// unset, empty or anything else.
std::optional<std::int32_t> ThreadsSetting(const char* text);

// The threads a filter run uses: `asked` (an option or a setting), else
// SORVANE_THREADS, else all cores; 0 in either means all cores. At least 1.
// More threads than cores may be asked for: the engine's arena runs no more
// of them at once than there are cores.
int ThreadsForRun(std::optional<std::int32_t> asked);

// The share of `threads` each of `jobs` pictures filtered at once gets: an
// equal part, at least 1.
int ThreadsPerJob(int threads, int jobs);

} // namespace sorvane
