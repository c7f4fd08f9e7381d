#pragma once

#include "core/FloatPlane.h"

namespace sorvane {

// Thomas algorithm without pivoting on the N x N matrix plane; only the three
// central diagonals are read. rhs and solution are 1 x N and sized by the
// caller; solution must be distinct from both inputs.
void SolveTridiagonal(const FloatPlane& matrix, FloatPlane& solution, const FloatPlane& rhs);

} // namespace sorvane
