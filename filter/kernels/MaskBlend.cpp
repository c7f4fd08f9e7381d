// The blend through a mask: in double, rounded to float once, the ends of the
// mask taking a sample as it is. Compiled once per instruction-set target
// (foreach_target.h); unlike the filter's kernels it needs no table, so it
// is dispatched on its own.

#include "filter/kernels/KernelTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/kernels/MaskBlend.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include "core/MaskBlend.h"
#include "filter/kernels/MaskBlend.h"

#include <hwy/highway.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void BlendRun(const float* original, const float* filtered, const float* mask, float* out, std::size_t n)
{
    // As many floats as a vector holds doubles: each float is widened, mixed
    // and narrowed (round to nearest, as a cast does) in place.
    const hn::ScalableTag<double> dd;
    const hn::Rebind<float, decltype(dd)> df;
    const std::size_t N = hn::Lanes(dd);
    const auto one = hn::Set(dd, 1.0);
    const auto oneF = hn::Set(df, 1.0f);
    const auto zeroF = hn::Zero(df);
    std::size_t i = 0;
    for (; i + N <= n; i += N) {
        const auto m = hn::LoadU(df, mask + i);
        const auto a = hn::LoadU(df, original + i);
        const auto b = hn::LoadU(df, filtered + i);
        const auto w = hn::PromoteTo(dd, m);
        const auto mixed =
            hn::DemoteTo(df, hn::Add(hn::Mul(hn::PromoteTo(dd, a), hn::Sub(one, w)), hn::Mul(hn::PromoteTo(dd, b), w)));
        const auto high = hn::IfThenElse(m >= oneF, b, mixed);
        hn::StoreU(hn::IfThenElse(m > zeroF, high, a), df, out + i);
    }
    for (; i < n; ++i)
        out[i] = MaskBlend(original[i], filtered[i], mask[i]);
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace sorvane::kernels {

HWY_EXPORT(BlendRun);

void BlendMaskedRun(const float* original, const float* filtered, const float* mask, float* out, std::size_t n)
{
    HWY_DYNAMIC_DISPATCH(BlendRun)(original, filtered, mask, out, n);
}

} // namespace sorvane::kernels
#endif // HWY_ONCE
