#pragma once

// The entry of one instruction-set target in a dispatch table that
// HWY_EXPORT made, looked up without touching Highway's process-wide choice
// of target: SetSupportedTargetsForTest would change it under whatever else
// dispatches at the same time (the Python module's sample conversions).
// Included after hwy/highway.h by each kernel file, so that the index
// follows the targets that file was compiled for.

#include <hwy/targets.h>

#include <cstddef>
#include <cstdint>

namespace sorvane::kernels {

template <typename Function, std::size_t N>
Function TargetEntry(Function const (&table)[N], std::int64_t target)
{
    if constexpr (N == 1) {
        return table[0]; // one target compiled: its own entry
    } else {
        hwy::ChosenTarget only; // a choice of our own, not the process's
        only.Update(target);
        return table[only.GetIndex()];
    }
}

} // namespace sorvane::kernels
