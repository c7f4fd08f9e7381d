// Plane helpers that the image state's source files share.
#pragma once

#include "core/FloatPlane.h"

#include <cstring>

namespace sorvane::detail {

// Copies between planes of equal size; never resizes.
inline void CopySamples(const FloatPlane& from, FloatPlane& to)
{
    if (from.data && to.data)
        std::memcpy(to.data.get(), from.data.get(), from.count() * sizeof(float));
}

inline bool SameSamples(const FloatPlane& a, const FloatPlane& b)
{
    return a.width == b.width && a.height == b.height &&
           (a.count() == 0 || std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0);
}

} // namespace sorvane::detail
