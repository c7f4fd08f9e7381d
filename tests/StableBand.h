#pragma once

// Checks on filter output shared by the tests of the bounded run.

#include "core/FloatPlane.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Its own namespace: the window tests name GoogleTest's as plain `testing`.
namespace sorvane::planecheck {

// The rule of a stable iteration, written out: every value of the plane
// finite and within the loaded plane's range widened on both sides by the
// range's width, by 255 at least.
inline bool InStableBand(const FloatPlane& loaded, const FloatPlane& output)
{
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (std::size_t i = 0; i < loaded.count(); ++i) {
        if (!std::isfinite(loaded.data[i]))
            return false;
        low = std::min(low, double(loaded.data[i]));
        high = std::max(high, double(loaded.data[i]));
    }
    const double margin = std::max(high - low, 255.0);
    for (std::size_t i = 0; i < output.count(); ++i)
        if (!std::isfinite(output.data[i]) || output.data[i] < low - margin || output.data[i] > high + margin)
            return false;
    return true;
}

// Same size and the same bits in every sample.
inline bool SameBits(const FloatPlane& a, const FloatPlane& b)
{
    return a.width == b.width && a.height == b.height &&
           (a.count() == 0 || std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0);
}

} // namespace sorvane::planecheck
