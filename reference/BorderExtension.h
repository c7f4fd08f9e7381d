#pragma once

#include "core/FloatPlane.h"

namespace sorvane {

struct BorderSpec {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    static constexpr BorderSpec Uniform(std::int32_t m) { return {m, m, m, m}; }
};

// Copies source into destination enlarged by the margins: edge rows and
// columns repeated, corner blocks mirrored from the side margins about the
// first and last source rows. Source and destination must be distinct; the
// source must be non-empty and top <= H + bottom - 1, bottom <= H + top - 1.
void ExtendBorders(const BorderSpec& margins, const FloatPlane& source, FloatPlane& destination);

} // namespace sorvane
