#include "filter/SemiImplicitStep.h"

#include "filter/FastFilter.h"

namespace sorvane {

// The line systems are solved in banded form, several lines at a time in SIMD
// lanes and spread over the cores; every result is the one SolveTridiagonal
// gives on the dense N x N system, without the N x N storage.

void ComputeMixedTerm(FilterWorkspace& workspace)
{
    fast::ComputeMixedTerm(workspace);
}

void SolveRows(FloatPlane& output, FilterWorkspace& workspace)
{
    fast::SolveRows(output, workspace);
}

void SolveColumns(FloatPlane& output, FilterWorkspace& workspace)
{
    fast::SolveColumns(output, workspace);
}

void SemiImplicitStep(FloatPlane& output, const FloatPlane& current, FilterWorkspace& workspace)
{
    fast::SemiImplicitStep(output, current, workspace);
}

} // namespace sorvane
