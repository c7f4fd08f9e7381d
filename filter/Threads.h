#pragma once

namespace sorvane {

// Number of threads the filter stages spread their rows, columns and pixels
// over. 0 means all cores. Without a call, the environment variable
// SORVANE_THREADS (read once) sets it, and all cores are used otherwise.
// The results do not depend on this count, only the speed does.
void SetFilterThreads(int count);

// The count in force, at least 1.
int FilterThreads();

} // namespace sorvane
