#pragma once

// The plain, line-by-line filter kept as the yardstick for the fast one. The
// .cpp files beside this header are generated copies of the plain filter
// sources (sync-from-filter.sh); tests and benchmarks compare against them.
// Nothing here may include the filter's own stage headers: the functions share
// their names and argument types, and argument-dependent lookup would make
// the calls inside the copies ambiguous.

#include "core/FloatPlane.h"
#include "filter/FilterWorkspace.h"

#include <cstdint>

namespace sorvane::reference {

struct PlaneRegion {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

bool DerivativeX(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output);
bool DerivativeY(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output);
bool SmoothBinomial3x3(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output);
void ComputeStructureTensor(const FloatPlane& current, FilterWorkspace& workspace);

void ComputeDiffusionTensor(const FloatPlane& original, FilterWorkspace& workspace, const FloatPlane& current);

void SolveTridiagonal(const FloatPlane& matrix, FloatPlane& solution, const FloatPlane& rhs);

void SemiImplicitStep(FloatPlane& output, const FloatPlane& current, FilterWorkspace& workspace);
void ComputeMixedTerm(FilterWorkspace& workspace);
void SolveRows(FloatPlane& output, FilterWorkspace& workspace);
void SolveColumns(FloatPlane& output, FilterWorkspace& workspace);

// One filter iteration on one plane: the three stages in the image state's order.
inline void FilterPlane(const FloatPlane& original, const FloatPlane& current, FloatPlane& output,
                        FilterWorkspace& workspace)
{
    reference::ComputeStructureTensor(current, workspace);
    reference::ComputeDiffusionTensor(original, workspace, current);
    reference::SemiImplicitStep(output, current, workspace);
}

} // namespace sorvane::reference
