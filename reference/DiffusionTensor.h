#pragma once

#include "core/FloatPlane.h"
#include "reference/FilterWorkspace.h"

namespace sorvane {

// Builds workspace.tensor from j11, j22, j12 and the parameters. original
// feeds the space-control weight; current must be the plane the structure
// tensor was computed from.
void ComputeDiffusionTensor(const FloatPlane& original, FilterWorkspace& workspace, const FloatPlane& current);

} // namespace sorvane
