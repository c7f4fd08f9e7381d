// The 8-bit conversions of python/ArrayKernels.h, compiled once per
// instruction-set target (foreach_target.h) and chosen at run time.

// The targets the filter's kernels are built for, for the same reasons.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "python/ArrayKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "io/Samples.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace sorvane::python {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// A vector of floats, and the 8-bit samples that fill it.
using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<std::int32_t, DF>;
using DB = hn::Rebind<std::uint8_t, DF>;

template <class V>
HWY_INLINE void StoreFloats(V bytes, float* to)
{
    const DF df;
    const DI di;
    hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, bytes)), df, to);
}

void BytesToFloatsRow(const std::uint8_t* p, std::int32_t step, std::int32_t width, float* row)
{
    const DB db;
    const std::int32_t N = std::int32_t(hn::Lanes(db));
    std::int32_t x = 0;
    // Groups of `step` bytes from p + x * step: the last group reaches
    // step - 1 bytes past the row's last sample of this channel, so the
    // vector loops stop a pixel short of the row's end.
    hn::Vec<DB> a, b, c, d;
    switch (step) {
    case 1:
        for (; x + N <= width; x += N)
            StoreFloats(hn::LoadU(db, p + x), row + x);
        break;
    case 2:
        for (; x + N < width; x += N) {
            hn::LoadInterleaved2(db, p + 2 * std::ptrdiff_t(x), a, b);
            StoreFloats(a, row + x);
        }
        break;
    case 3:
        for (; x + N < width; x += N) {
            hn::LoadInterleaved3(db, p + 3 * std::ptrdiff_t(x), a, b, c);
            StoreFloats(a, row + x);
        }
        break;
    case 4:
        for (; x + N < width; x += N) {
            hn::LoadInterleaved4(db, p + 4 * std::ptrdiff_t(x), a, b, c, d);
            StoreFloats(a, row + x);
        }
        break;
    default: break;
    }
    for (; x < width; ++x)
        row[x] = float(p[std::ptrdiff_t(x) * step]);
}

// SampleToByte(clamp(v, 0, 255)): within 0 .. 255 the truncation, NaN 0.
HWY_INLINE hn::Vec<DB> Bytes(const float* from)
{
    const DF df;
    const DI di;
    const DB db;
    const auto v = hn::LoadU(df, from);
    const auto clamped = hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 255.0f));
    const auto whole = hn::IfThenElseZero(hn::RebindMask(di, hn::Eq(v, v)), hn::ConvertTo(di, clamped));
    return hn::DemoteTo(db, whole);
}

void FloatsToBytesRow(const float* row, std::int32_t width, std::uint8_t* p, std::int32_t step)
{
    const DB db;
    const std::int32_t N = std::int32_t(hn::Lanes(db));
    std::int32_t x = 0;
    // The other bytes of each group are read and written back as they were.
    hn::Vec<DB> a, b, c, d;
    switch (step) {
    case 1:
        for (; x + N <= width; x += N)
            hn::StoreU(Bytes(row + x), db, p + x);
        break;
    case 2:
        for (; x + N < width; x += N) {
            std::uint8_t* at = p + 2 * std::ptrdiff_t(x);
            hn::LoadInterleaved2(db, at, a, b);
            hn::StoreInterleaved2(Bytes(row + x), b, db, at);
        }
        break;
    case 3:
        for (; x + N < width; x += N) {
            std::uint8_t* at = p + 3 * std::ptrdiff_t(x);
            hn::LoadInterleaved3(db, at, a, b, c);
            hn::StoreInterleaved3(Bytes(row + x), b, c, db, at);
        }
        break;
    case 4:
        for (; x + N < width; x += N) {
            std::uint8_t* at = p + 4 * std::ptrdiff_t(x);
            hn::LoadInterleaved4(db, at, a, b, c, d);
            hn::StoreInterleaved4(Bytes(row + x), b, c, d, db, at);
        }
        break;
    default: break;
    }
    for (; x < width; ++x)
        p[std::ptrdiff_t(x) * step] = SampleToByte(std::clamp(row[x], 0.0f, 255.0f));
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::python
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace sorvane::python {

HWY_EXPORT(BytesToFloatsRow);
HWY_EXPORT(FloatsToBytesRow);

void BytesToFloats(const std::uint8_t* p, std::int32_t step, std::int32_t width, float* row)
{
    HWY_DYNAMIC_DISPATCH(BytesToFloatsRow)(p, step, width, row);
}

void FloatsToBytes(const float* row, std::int32_t width, std::uint8_t* p, std::int32_t step)
{
    HWY_DYNAMIC_DISPATCH(FloatsToBytesRow)(row, width, p, step);
}

} // namespace sorvane::python
#endif
