#include "reference/FilterWorkspace.h"

namespace sorvane {

FilterWorkspace::~FilterWorkspace()
{
    tensor.data.reset();
    // paddedInput, mixedTerm, j12, j22 and j11 follow as members, in that order.
}

} // namespace sorvane
