#include "filter/StructureTensor.h"

#include "filter/FastFilter.h"

namespace sorvane {

namespace {

bool RegionFits(const FloatPlane& source, const PlaneRegion& r)
{
    return r.x >= 1 && r.y >= 1 && std::int64_t(r.x) + r.width + 1 <= source.width &&
           std::int64_t(r.y) + r.height + 1 <= source.height;
}

// Runs a 3 x 3 stencil over the region. The stencil gets a pointer to the
// centre pixel and the source stride and returns the double-precision sum;
// the factor is applied and the result rounded to float on store.
template <typename Stencil>
bool ApplyStencil(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output, double factor,
                  Stencil stencil)
{
    if (!RegionFits(source, region))
        return false;
    output.Resize(region.width, region.height);
    const std::ptrdiff_t stride = source.width;
    float* out = output.data.get();
    for (std::int32_t j = 0; j < region.height; ++j) {
        const float* c = source.row(region.y + j) + region.x;
        for (std::int32_t i = 0; i < region.width; ++i, ++c)
            *out++ = static_cast<float>(stencil(c, stride) * factor);
    }
    return true;
}

} // namespace

// Sobel along a row / 8:  -1 0 +1 / -2 0 +2 / -1 0 +1
bool DerivativeX(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output)
{
    return ApplyStencil(source, region, output, 0.125, [](const float* c, std::ptrdiff_t s) {
        const double NW = c[-s - 1], NE = c[-s + 1], W = c[-1], E = c[1], SW = c[s - 1], SE = c[s + 1];
        return ((((NE - NW) - 2.0 * W) + 2.0 * E) - SW) + SE;
    });
}

// Sobel across rows / 8:  -1 -2 -1 / 0 0 0 / +1 +2 +1
bool DerivativeY(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output)
{
    return ApplyStencil(source, region, output, 0.125, [](const float* c, std::ptrdiff_t s) {
        const double NW = c[-s - 1], N = c[-s], NE = c[-s + 1], SW = c[s - 1], S = c[s], SE = c[s + 1];
        const double t = (2.0 * N + NW) + NE;
        return ((SW - t) + 2.0 * S) + SE;
    });
}

// Binomial (1 2 1) x (1 2 1) / 16
bool SmoothBinomial3x3(const FloatPlane& source, const PlaneRegion& region, FloatPlane& output)
{
    return ApplyStencil(source, region, output, 0.0625, [](const float* c, std::ptrdiff_t s) {
        const double NW = c[-s - 1], N = c[-s], NE = c[-s + 1], W = c[-1], C = c[0], E = c[1], SW = c[s - 1],
                     S = c[s], SE = c[s + 1];
        return ((((((((2.0 * N + NW) + NE) + 2.0 * W) + 4.0 * C) + 2.0 * E) + SW) + 2.0 * S) + SE);
    });
}

void ComputeStructureTensor(const FloatPlane& current, FilterWorkspace& workspace)
{
    // Row-fused, vectorised and threaded; the same values as the stencils
    // above applied plane by plane.
    fast::ComputeStructureTensor(current, workspace);
}

} // namespace sorvane
