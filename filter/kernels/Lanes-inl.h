// Lane groups of doubles fed from floats; the widening and rounding of all kernels.
// Included once per instruction-set target (foreach_target.h) by the kernel
// files that use it; its toggled guard lets each target see it anew.
#if defined(SORVANE_FILTER_KERNELS_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVANE_FILTER_KERNELS_LANES_INL_H_
#undef SORVANE_FILTER_KERNELS_LANES_INL_H_
#else
#define SORVANE_FILTER_KERNELS_LANES_INL_H_
#endif

#include "filter/kernels/KernelTable.h"

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// A lane group: one register of doubles.
using DD = hn::ScalableTag<double>;
// One lane, for the ends of rows.
using D1 = hn::CappedTag<double, 1>;
constexpr std::int32_t L = std::int32_t(hn::MaxLanes(DD()));
static_assert(L >= 1 && L <= kStrip && kStrip % L == 0);

template <class D>
using FloatOf = hn::Rebind<float, D>;
template <class D>
using VD = hn::Vec<D>;
template <class D>
using VF = hn::Vec<FloatOf<D>>;

// Lane groups solved together in the line solves: each step's division of
// one group waits on that group's previous step, so several groups keep the
// divider busy.
constexpr std::int32_t kGroups = 4;
// Rows per block of the row solves.
constexpr std::int32_t kRowBlock = kGroups * L;

template <class D>
HWY_INLINE VD<D> Wide(D d, VF<D> v)
{
    return hn::PromoteTo(d, v);
}

// Round to nearest float, overflow to infinity, as a conversion in C++.
template <class D>
HWY_INLINE VF<D> Narrow(D d, VD<D> v)
{
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
    // The emulated demotion saturates at the largest float instead.
    constexpr std::size_t N = hn::MaxLanes(D());
    double in[N];
    float out[N];
    hn::StoreU(v, d, in);
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<float>(in[i]);
    return hn::LoadU(FloatOf<D>(), out);
#else
    (void)d;
    return hn::DemoteTo(FloatOf<D>(), v);
#endif
}

template <class D>
HWY_INLINE VF<D> LoadF(D, const float* p)
{
    return hn::LoadU(FloatOf<D>(), p);
}

template <class D>
HWY_INLINE void StoreF(D, float* p, VF<D> v)
{
    hn::StoreU(v, FloatOf<D>(), p);
}

// Runs body(D{}, i) for i = 0 .. n - 1: a lane group at a time, then one lane at a time.
template <class Body>
HWY_INLINE void ForEachInRow(std::int32_t n, Body body)
{
    std::int32_t i = 0;
    for (; i + L <= n; i += L)
        body(DD(), i);
    for (; i < n; ++i)
        body(D1(), i);
}

// Runs body(D{}, i) for i = a .. b - 1, as ForEachInRow.
template <class Body>
HWY_INLINE void ForEachInRange(std::int32_t a, std::int32_t b, Body body)
{
    std::int32_t i = a;
    for (; i + L <= b; i += L)
        body(DD(), i);
    for (; i < b; ++i)
        body(D1(), i);
}

// Asks for the n floats at `row` from memory, a cache line at a time.
HWY_INLINE void PrefetchRow(const float* row, std::int32_t n)
{
    for (std::int32_t i = 0; i < n; i += 16)
        hwy::Prefetch(row + i);
}

HWY_INLINE void WidenRow(const float* in, std::int32_t n, double* out)
{
    ForEachInRow(n, [&](auto d, std::int32_t i) HWY_ATTR { hn::StoreU(Wide(d, LoadF(d, in + i)), d, out + i); });
}

} // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#endif // SORVANE_FILTER_KERNELS_LANES_INL_H_
