#include "filter/DiffusionTensor.h"

#include "filter/FastFilter.h"

namespace sorvane {

void ComputeDiffusionTensor(const FloatPlane& original, FilterWorkspace& workspace, const FloatPlane& current)
{
    // Vectorised and threaded. Unlike a fresh allocation at every call, the
    // tensor keeps its storage while its size is unchanged.
    fast::ComputeDiffusionTensor(original, workspace, current);
}

} // namespace sorvane
