// Refining a mask along the picture's own edges: a rough stroke pulled onto
// the edge it was meant to follow, then feathered without crossing it.
#pragma once

#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"

namespace sorvane {

// How a mask is refined. `eps` is a luminance difference squared (luminance
// 0 to 1): an edge of that contrast counts half; 1e-3 is about 8 grey levels
// of 255. Fainter structure, noise among it, is smoothed over like a flat area.
struct EdgeRefine {
    int radius = 12; // how far a stroke may have strayed from the edge, in pixels
    int feather = 3; // the feathering's radius; 0 for none
    double eps = 1e-3;
};

// The picture's luminance as the luminance mask measures it (0 to 1).
FloatPlane LuminanceGuide(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                          FilterEngine* engine = nullptr);

// The guided filter of `p` by `guide` (He, Sun and Tang): in every
// (2 radius + 1)-square window, clipped at the picture's edges, p is fitted
// as a * guide + b by least squares with `eps` added to the guide's
// variance; each pixel takes the mean of the a and b of the windows over it.
// Where the guide is flat this is a box blur of p twice over; across an edge
// of the guide the result keeps the guide's step. Running sums in double, so
// any radius costs the same; the result does not depend on the engine's
// thread count. The guide holds luminance 0 to 1 (LuminanceGuide); p is
// taken as 0..1, a NaN as 0; the result is clamped to 0..1.
// std::invalid_argument for planes of other sizes, a guide's sample outside
// 0..1 or eps not above 0; std::bad_alloc.
FloatPlane GuidedFilter(const FloatPlane& guide, const FloatPlane& p, int radius, double eps,
                        FilterEngine* engine = nullptr);

// Moves a rough edge of `mask` onto the guide's edge within `radius`: in the
// window around each pixel, the luminance of the masked part and of the
// unmasked part are compared, and the pixel goes with the part whose
// luminance is nearer its own, the more so the more the two differ. Where
// the window lies wholly on one side, or both sides look alike, the mask
// stays; a side under a tenth of the window counts the less. Inputs and
// result as GuidedFilter's, and so are the errors.
FloatPlane PullMaskToEdges(const FloatPlane& mask, const FloatPlane& guide, int radius, double eps,
                           FilterEngine* engine = nullptr);

// Refine Edges: PullMaskToEdges over `radius`, then GuidedFilter over
// `feather`, both guided by the picture's luminance. Samples within 2^-20
// of 0 or 1 are made exactly 0 or 1, so the parts of a mask wholly off or on
// stay so bit for bit. An empty mask gives an empty plane.
FloatPlane RefineMaskByEdges(const FloatPlane& mask, const FloatPlane& red, const FloatPlane& green,
                             const FloatPlane& blue, const EdgeRefine& how, FilterEngine* engine = nullptr);

} // namespace sorvane
