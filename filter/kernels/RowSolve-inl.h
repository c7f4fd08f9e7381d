// The row solves of a block of rows, and the strip-order rows the column solves read.
// Included once per instruction-set target (foreach_target.h) by the kernel
// files that use it; its toggled guard lets each target see it anew.
#if defined(SORVANE_FILTER_KERNELS_ROW_SOLVE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVANE_FILTER_KERNELS_ROW_SOLVE_INL_H_
#undef SORVANE_FILTER_KERNELS_ROW_SOLVE_INL_H_
#else
#define SORVANE_FILTER_KERNELS_ROW_SOLVE_INL_H_
#endif

#include "filter/kernels/Lanes-inl.h"
#include "filter/kernels/ThomasSweep-inl.h"
#include "filter/kernels/Transpose-inl.h"

#include <hwy/cache_control.h>

#include <algorithm>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

// One lane group of a line solve: per unknown, the forward values, the
// reciprocal pivots and the couplings in lanes, side by side; on whole
// cache lines.
std::size_t LineScratch(std::int32_t n)
{
    return (3 * std::size_t(n) * L + kStrip - 1) / kStrip * kStrip;
}

// Rows of couplings and of M per row block, each row on whole lane groups.
std::size_t RowStride(std::int32_t n)
{
    return (std::size_t(n) + kStrip - 1) / kStrip * kStrip;
}

// The lines of a row solve for ThomasSweep: G groups of L rows of O, one
// row per lane. The right-hand sides (rows of M, mStride apart) and the
// couplings (wStride apart) are moved into lanes one L x L tile at a time as
// the forward sweep reaches them, and the solutions back into rows as back
// substitution finishes each tile. Lanes beyond `count` repeat the last row.
// x: LineScratch per group, 64-byte aligned.
template <int G>
struct RowLines {
    std::int32_t n;
    std::int32_t count;
    const float* mRow[G][L];
    const float* wRow[G][L];
    float* oRow[G][L];
    float* x[G]; // [unknown][x, q, w][lane]
    std::int32_t rows[G];
    alignas(64) float mTile[G][L * L];
    alignas(64) float wTile[G][L * L] = {}; // the last tile holds one coupling fewer

    RowLines(const StepArgs& s, std::int32_t y0, std::int32_t count_, const float* mRows, std::size_t mStride,
             const float* wRows, std::size_t wStride, float* scratch)
        : n(s.W), count(count_)
    {
        for (int g = 0; g < G; ++g) {
            rows[g] = std::clamp(count - g * L, 1, L);
            for (int l = 0; l < L; ++l) {
                const std::int32_t r = std::min(g * L + l, count - 1);
                mRow[g][l] = mRows + std::size_t(r) * mStride;
                wRow[g][l] = wRows + std::size_t(r) * wStride;
                oRow[g][l] = s.output + std::size_t(y0 + r) * std::size_t(n);
            }
            x[g] = scratch + std::size_t(g) * LineScratch(n);
        }
    }

    // w(k) exists for k < n - 1.
    std::int32_t WeightsFrom(std::int32_t k0) const { return std::min(L, n - 1 - k0); }
    void Enter(std::int32_t k0, std::int32_t len)
    {
        for (int g = 0; g < G; ++g) {
            TileToLanes(mRow[g], k0, len, mTile[g]);
            TileToLanes(wRow[g], k0, WeightsFrom(k0), wTile[g]);
        }
    }
    VF<DD> Weight(int g, std::int32_t, std::int32_t j) const { return hn::Load(FloatOf<DD>(), wTile[g] + j * L); }
    VF<DD> Rhs(int g, std::int32_t, std::int32_t j) const { return hn::Load(FloatOf<DD>(), mTile[g] + j * L); }
    // The coupling goes with the forward values, so that back substitution
    // reads it in lanes instead of moving its tile into lanes again.
    void Forward(int g, std::int32_t i, VF<DD> xi, VF<DD> qi, VF<DD> wi)
    {
        float* at = x[g] + std::size_t(i) * 3 * L;
        hn::Store(xi, FloatOf<DD>(), at);
        hn::Store(qi, FloatOf<DD>(), at + L);
        hn::Store(wi, FloatOf<DD>(), at + 2 * L);
    }
    VF<DD> X(int g, std::int32_t i) const { return hn::Load(FloatOf<DD>(), x[g] + std::size_t(i) * 3 * L); }
    VF<DD> Q(int g, std::int32_t i) const { return hn::Load(FloatOf<DD>(), x[g] + std::size_t(i) * 3 * L + L); }
    VF<DD> BackWeight(int g, std::int32_t i) const
    {
        return hn::Load(FloatOf<DD>(), x[g] + std::size_t(i) * 3 * L + 2 * L);
    }
    void EnterBack(std::int32_t, std::int32_t) {}
    // mTile receives the solutions.
    void Solution(int g, std::int32_t, std::int32_t j, VF<DD> v) { hn::Store(v, FloatOf<DD>(), mTile[g] + j * L); }
    void LeaveBack(std::int32_t k0, std::int32_t len)
    {
        for (int g = 0; g < G; ++g)
            if (g * L < count)
                LanesToTile(mTile[g], k0, len, rows[g], oRow[g]);
    }
};

// Rows y0 .. y0 + count - 1 of O (count <= G * L), G groups of L rows.
template <int G>
void SolveRowGroups(const StepArgs& s, std::int32_t y0, std::int32_t count, const float* mRows, std::size_t mStride,
                    const float* wRows, std::size_t wStride, float* scratch)
{
    RowLines<G> lines(s, y0, count, mRows, mStride, wRows, wStride, scratch);
    ThomasSweep<G>(s.W, s.c, lines);
}

// Rows y0 .. y0 + count - 1, count <= kRowBlock, into O, with as few lane
// groups as the rows need.
void SolveRowBlock(const StepArgs& s, std::int32_t y0, std::int32_t count, const float* mRows, std::size_t mStride,
                   const float* wRows, std::size_t wStride, float* scratch)
{
    if (count > 2 * L)
        SolveRowGroups<kGroups>(s, y0, count, mRows, mStride, wRows, wStride, scratch);
    else if (count > L)
        SolveRowGroups<2>(s, y0, count, mRows, mStride, wRows, wStride, scratch);
    else
        SolveRowGroups<1>(s, y0, count, mRows, mStride, wRows, wStride, scratch);
}

// out[k] = at(k) + at(k + 1), a float sum, for k < n: the couplings of a
// line from the diagonal entries of its pixels, at(i) being pixel i's.
template <class At>
HWY_INLINE void CouplingSums(std::int32_t n, At at, float* out)
{
    ForEachInRow(n, [&](auto d, std::int32_t k) HWY_ATTR { StoreF(d, out + k, at(d, k) + at(d, k + 1)); });
}

// Row k of a plane kept in strip order (`rows` rows per strip), from
// value(DF, x), the floats of the columns x of the row (at full float width
// or one). The whole strips go past the caches: written once and read back
// only by the column solves, their lines would otherwise be read in before
// being overwritten. A strip narrower than kStrip repeats its last column.
// Columns x0 .. x1 - 1 only, x0 on a strip's first column, x1 on a strip's
// end or W.
template <class Value>
HWY_INLINE void StripRow(float* strips, std::int32_t rows, std::int32_t W, std::int32_t k, Value value,
                         std::int32_t x0 = 0, std::int32_t x1 = -1)
{
    if (x1 < 0)
        x1 = W;
    const hn::ScalableTag<float> df;
    constexpr std::int32_t NF = std::int32_t(hn::MaxLanes(hn::ScalableTag<float>()));
    static_assert(kStrip % NF == 0);
    const std::size_t stripSize = std::size_t(rows) * kStrip;
    float* out = strips + std::size_t(k) * kStrip + std::size_t(x0 / kStrip) * stripSize;
    std::int32_t x = x0;
    for (; x + kStrip <= x1; x += kStrip, out += stripSize) {
        if (reinterpret_cast<std::uintptr_t>(out) % 64 == 0) {
            for (std::int32_t j = 0; j < kStrip; j += NF)
                hn::Stream(value(df, x + j), df, out + j);
        } else {
            for (std::int32_t j = 0; j < kStrip; j += NF)
                hn::StoreU(value(df, x + j), df, out + j);
        }
    }
    if (x < x1) {
        const std::int32_t count = x1 - x;
        const hn::CappedTag<float, 1> d1;
        for (int l = 0; l < kStrip; ++l)
            hn::StoreU(value(d1, x + std::min(l, count - 1)), d1, out + l);
    }
}

} // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#endif // SORVANE_FILTER_KERNELS_ROW_SOLVE_INL_H_
