#pragma once

#include "core/FloatPlane.h"
#include "reference/FilterWorkspace.h"

namespace sorvane {

// One semi-implicit time step: explicit mixed term, then the average of the
// row-wise and column-wise implicit solves. output is resized like current.
void SemiImplicitStep(FloatPlane& output, const FloatPlane& current, FilterWorkspace& workspace);

// The step's stages, exposed for testing. They expect paddedInput (and, for
// the solves, mixedTerm) to have been prepared by the earlier stages.
void ComputeMixedTerm(FilterWorkspace& workspace);
void SolveRows(FloatPlane& output, FilterWorkspace& workspace);
void SolveColumns(FloatPlane& output, FilterWorkspace& workspace);

} // namespace sorvane
