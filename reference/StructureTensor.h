#pragma once

#include "core/FloatPlane.h"
#include "reference/FilterWorkspace.h"

namespace sorvane {

// Rectangle of a source plane at which a 3 x 3 stencil is evaluated: output
// element (i, j) is the stencil centred at source pixel (x + i, y + j).
struct PlaneRegion {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

// Each stencil returns false, leaving output untouched, unless the region
// grown by one pixel lies inside the source. Source and output must differ.
bool DerivativeX(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output);
bool DerivativeY(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output);
bool SmoothBinomial3x3(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output);

// j11, j22, j12 of the workspace: binomial-smoothed products of the Sobel
// derivatives of current, on the (W + 2) x (H + 2) padded grid.
void ComputeStructureTensor(const FloatPlane& current, FilterWorkspace& workspace);

} // namespace sorvane
