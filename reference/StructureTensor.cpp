/*
 * Turns a picture into smoothed products of its gradients. ComputeStructureTensor pads the input
 * by two pixels, takes both derivatives, multiplies them pixel by pixel, pads the products by one
 * and smooths them into the workspace. Each 3 x 3 pass uses up one pixel on every side, so the
 * results end up one pixel larger than the picture all round. ApplyStencil does the walking and
 * rounding for each pass, while the public stencils supply the weights and the factor.
 */
#include "reference/StructureTensor.h"

#include "reference/BorderExtension.h"

namespace sorvane {

namespace {

bool RegionFits(const FloatPlane& source, const PlaneRegion& r)
{
    // The sums are taken in 64 bits, so a region near the 32-bit limit cannot wrap round and
    // appear to fit.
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
    // Output rows follow each other without gaps, so one pointer runs through the whole plane.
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
    // On a ramp rising by 1 per column the three rows give 2 + 4 + 2 = 8, and 0.125 turns that
    // into the slope 1.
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
    // The weights add up to 16, so a flat area keeps its value, while a lone 16 at the centre
    // leaves 4 there.
    return ApplyStencil(source, region, output, 0.0625, [](const float* c, std::ptrdiff_t s) {
        const double NW = c[-s - 1], N = c[-s], NE = c[-s + 1], W = c[-1], C = c[0], E = c[1], SW = c[s - 1], S = c[s],
                     SE = c[s + 1];
        return ((((((((2.0 * N + NW) + NE) + 2.0 * W) + 4.0 * C) + 2.0 * E) + SW) + 2.0 * S) + SE);
    });
}

void ComputeStructureTensor(const FloatPlane& current, FilterWorkspace& workspace)
{
    const std::int32_t W = current.width, H = current.height;
    FloatPlane padded;
    ExtendBorders(BorderSpec::Uniform(2), current, padded);
    // Fits both passes, since the derivatives padded by one are as large as the picture padded by
    // two. For W = 10 the region needs 1 + 12 + 1 = 14 columns, exactly the 14 there are, so no
    // stencil can refuse it.
    const PlaneRegion R{1, 1, W + 2, H + 2};

    FloatPlane ix, iy, ixy;
    DerivativeX(padded, R, ix);
    DerivativeY(padded, R, iy);
    ixy.Resize(ix.width, ix.height);
    const std::size_t n = ix.count();
    for (std::size_t k = 0; k < n; ++k) {
        // The cross product has to come first: the next two lines overwrite ix and iy with their
        // squares.
        ixy.data[k] = static_cast<float>(double(iy.data[k]) * double(ix.data[k]));
        ix.data[k] = static_cast<float>(double(ix.data[k]) * double(ix.data[k]));
        iy.data[k] = static_cast<float>(double(iy.data[k]) * double(iy.data[k]));
    }

    FloatPlane ix2Ext, iy2Ext, ixyExt;
    ExtendBorders(BorderSpec::Uniform(1), ix, ix2Ext);
    ExtendBorders(BorderSpec::Uniform(1), iy, iy2Ext);
    ExtendBorders(BorderSpec::Uniform(1), ixy, ixyExt);

    SmoothBinomial3x3(ix2Ext, R, workspace.j11);
    SmoothBinomial3x3(iy2Ext, R, workspace.j22);
    SmoothBinomial3x3(ixyExt, R, workspace.j12);
}

} // namespace sorvane
