// The diffusion tensor of a grid point, from its structure tensor and weight.
// Included once per instruction-set target (foreach_target.h) by the kernel
// files that use it; its toggled guard lets each target see it anew.
#if defined(SORVANE_FILTER_KERNELS_DIFFUSION_TENSOR_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVANE_FILTER_KERNELS_DIFFUSION_TENSOR_INL_H_
#undef SORVANE_FILTER_KERNELS_DIFFUSION_TENSOR_INL_H_
#else
#define SORVANE_FILTER_KERNELS_DIFFUSION_TENSOR_INL_H_
#endif

#include "filter/kernels/Lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

// ---------------------------------------------------------------------------
// Diffusion tensor.

// Grid row r of a W x H plane extended by 1: point i (1 <= i <= W) is
// row[i - 1], points 0 and W + 1 are the corner cells left and right.
struct GridRow {
    const float* row;
    float left;
    float right;

    GridRow(const float* row_, float left_, float right_) : row(row_), left(left_), right(right_) {}
    GridRow(const float* plane, std::int32_t W, const RowMap& map, std::int32_t r)
        : row(plane + std::size_t(map.interior[std::size_t(r)]) * std::size_t(W))
    {
        const std::int32_t corner = map.corner[std::size_t(r)];
        const float* cornerRow = corner >= 0 ? plane + std::size_t(corner) * std::size_t(W) : nullptr;
        left = cornerRow ? cornerRow[0] : 0.0f;
        right = cornerRow ? cornerRow[W - 1] : 0.0f;
    }
};

// The space-control weight of a point: 1 - |cur - orig| / threshold, 0 at
// and above the threshold, 1 without space control.
template <class D>
HWY_INLINE VF<D> WeightAt(D d, VF<D> cur, VF<D> orig, const DiffusionParameters& p)
{
    const FloatOf<D> df;
    if (!p.spaceControl)
        return hn::Set(df, 1.0f);
    const auto diff = cur - orig; // float(double - double) is the float difference
    const auto a = hn::Abs(diff);
    const auto weight = Narrow(d, hn::Set(d, 1.0) - Wide(d, a) / hn::Set(d, double(p.threshold)));
    return hn::IfThenElse(a >= hn::Set(df, p.threshold), hn::Zero(df), weight);
}

// D = lambda2 * I + (lambda1 - lambda2) * J / g, with lambda1 = (1 - g^2 / iso^2) * s*w
// up to the isotropy bound and 0 above it, lambda2 = s*w, and 2*s*w on the
// diagonal at flat points. Every branch is computed and the result selected,
// so that lanes need no branches; a lane's discarded values never reach a
// store. Work whose result every lane discards is skipped.
template <class D>
HWY_INLINE void DiffusionAt(D d, VF<D> j11, VF<D> j22, VF<D> j12, VF<D> w, const DiffusionParameters& p, VF<D>& d11,
                            VF<D>& d12, VF<D>& d22)
{
    const FloatOf<D> df;
    const double s = double(p.sensitivity);
    const auto flatValue = Narrow(d, hn::Set(d, 2.0 * s) * Wide(d, w));
    const auto flat = hn::And(hn::Eq(j11, hn::Zero(df)), hn::Eq(j22, hn::Zero(df)));
    if (hn::AllTrue(df, flat)) {
        // Only flat points: the divisions below would all be discarded.
        d11 = flatValue;
        d12 = hn::Zero(df);
        d22 = flatValue;
        return;
    }

    const auto g = j11 + j22; // float(double + double) is the float sum
    const auto aboveIsotropy = hn::Lt(hn::Set(df, p.isotropy), g);
    auto lambda1 = hn::Zero(df);
    const auto sw = hn::Set(d, s) * Wide(d, w);
    if (!hn::AllTrue(df, aboveIsotropy)) {
        // (skipped where every point is above the bound: all would be 0)
        const auto wg = Wide(d, g);
        const auto formula = Narrow(d, (hn::Set(d, 1.0) - wg * wg / hn::Set(d, double(p.isoSq))) * sw);
        lambda1 = hn::IfThenElse(aboveIsotropy, hn::Zero(df), formula);
    }
    const auto lambda2 = Narrow(d, sw);
    const auto wj11 = Wide(d, j11), wj22 = Wide(d, j22), wg = Wide(d, g);
    const auto wl1 = Wide(d, lambda1), wl2 = Wide(d, lambda2);
    const auto e11 = Narrow(d, hn::MulAdd(wj11, wl1, wj22 * wl2) / wg);
    const auto e12 = Narrow(d, ((wl1 - wl2) * Wide(d, j12)) / wg);
    const auto e22 = Narrow(d, hn::MulAdd(wl2, wj11, wl1 * wj22) / wg);

    d11 = hn::IfThenElse(flat, flatValue, e11);
    d12 = hn::IfThenElse(flat, hn::Zero(df), e12);
    d22 = hn::IfThenElse(flat, flatValue, e22);
}

} // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#endif // SORVANE_FILTER_KERNELS_DIFFUSION_TENSOR_INL_H_
