// Feathering a mask along the picture's own edges.
#pragma once

#include "core/FloatPlane.h"

namespace sorvane {

// Moves a rough edge of `mask` onto the picture's own edge nearby: in the
// (2 radius + 1)-square window around each pixel, the luminance (0 to 1) of
// the masked part and of the unmasked part are compared, and the pixel goes
// with the part whose luminance is nearer its own, the more so the more the
// two differ (`eps`, luminance squared, is a difference that counts half).
// Where the window lies wholly on one side, or both sides look alike, the
// mask stays. So a stroke that overshoots a horizon by less than the radius
// stops at it. Planes of one size; throws std::bad_alloc.
FloatPlane RefineMaskByEdges(const FloatPlane& mask, const FloatPlane& red, const FloatPlane& green,
                             const FloatPlane& blue, int radius, double eps = 1e-3);

} // namespace sorvane
