// The fused filter step and the display fill in SIMD lanes, written once and
// compiled by Highway for every instruction-set target (foreach_target.h);
// the engine picks one at run time. Each target works at its native width:
// a lane group is one register of doubles (8 lanes on AVX-512, 4 on AVX2, 2
// on SSE4 and NEON, 1 on the scalar fallback), fed from floats of half the
// width.
//
// Each formula is written once as a template over the double tag D, which
// is either the full group or a single lane (for the ends of rows). Wide()
// turns floats into doubles lane by lane and Narrow() rounds back to float,
// so every widening and rounding of the plain stages appears here in the same
// place. Where a value is a single +, -, * or / of two floats rounded to
// float, it is written as the float operation: that gives the same bits as the
// double operation rounded once (53 >= 2 * 24 + 2). Multiply-adds appear only
// where the product is exact in double (two floats widened, or a float times
// 2 or 4), so the sum is their only rounding, as in the plain code.

#include "filter/FilterKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// SSSE3 adds nothing over the fallback for this arithmetic, AVX3_DL nothing
// over AVX3. SVE is left out because the kernels keep small arrays of vectors
// (tiles and lane groups in registers), which SVE's sizeless types forbid;
// aarch64 runs NEON.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
// The fallback target too, so that it is tested on every processor.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/FilterKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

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

HWY_INLINE void WidenRow(const float* in, std::int32_t n, double* out)
{
    ForEachInRow(n, [&](auto d, std::int32_t i) HWY_ATTR { hn::StoreU(Wide(d, LoadF(d, in + i)), d, out + i); });
}

// ---------------------------------------------------------------------------
// Structure tensor. The stencils read rows widened to double once, so that
// each source value is converted once rather than once per stencil.

// Sobel along a row / 8:  -1 0 +1 / -2 0 +2 / -1 0 +1. up, mid, down point
// at the NW, W and SW neighbours.
template <class D>
HWY_INLINE VF<D> DerivativeXAt(D d, const double* up, const double* mid, const double* down)
{
    const auto NW = hn::LoadU(d, up), NE = hn::LoadU(d, up + 2);
    const auto W = hn::LoadU(d, mid), E = hn::LoadU(d, mid + 2);
    const auto SW = hn::LoadU(d, down), SE = hn::LoadU(d, down + 2);
    const auto two = hn::Set(d, 2.0);
    return Narrow(d, (((((NE - NW) - two * W) + two * E) - SW) + SE) * hn::Set(d, 0.125));
}

// Sobel across rows / 8:  -1 -2 -1 / 0 0 0 / +1 +2 +1
template <class D>
HWY_INLINE VF<D> DerivativeYAt(D d, const double* up, const double* down)
{
    const auto NW = hn::LoadU(d, up), N = hn::LoadU(d, up + 1), NE = hn::LoadU(d, up + 2);
    const auto SW = hn::LoadU(d, down), S = hn::LoadU(d, down + 1), SE = hn::LoadU(d, down + 2);
    const auto two = hn::Set(d, 2.0);
    const auto t = (two * N + NW) + NE;
    return Narrow(d, (((SW - t) + two * S) + SE) * hn::Set(d, 0.125));
}

// Binomial (1 2 1) x (1 2 1) / 16
template <class D>
HWY_INLINE VF<D> SmoothAt(D d, const double* up, const double* mid, const double* down)
{
    const auto NW = hn::LoadU(d, up), N = hn::LoadU(d, up + 1), NE = hn::LoadU(d, up + 2);
    const auto W = hn::LoadU(d, mid), C = hn::LoadU(d, mid + 1), E = hn::LoadU(d, mid + 2);
    const auto SW = hn::LoadU(d, down), S = hn::LoadU(d, down + 1), SE = hn::LoadU(d, down + 2);
    const auto two = hn::Set(d, 2.0), four = hn::Set(d, 4.0);
    // (((((((2N + NW) + NE) + 2W) + 4C) + 2E) + SW) + 2S) + SE: each product
    // by 2 or 4 is exact, so each multiply-add rounds as the sum alone does.
    const auto top = hn::MulAdd(two, N, NW) + NE;
    const auto middle = hn::MulAdd(two, E, hn::MulAdd(four, C, hn::MulAdd(two, W, top)));
    return Narrow(d, (hn::MulAdd(two, S, middle + SW) + SE) * hn::Set(d, 0.0625));
}

// A few rows of a derived plane kept by their row number; the least recently
// used one is replaced. Any number of slots >= the rows used at once is correct.
struct RowCache {
    static constexpr int kSlots = 6;
    double* base = nullptr;
    std::size_t slotSize = 0;
    std::int32_t tag[kSlots] = {-1, -1, -1, -1, -1, -1};
    std::uint64_t used[kSlots] = {};
    std::uint64_t clock = 0;

    // The slot for row `key`, and whether it must be filled.
    double* Find(std::int32_t key, bool& fill)
    {
        int victim = 0;
        for (int s = 0; s < kSlots; ++s) {
            if (tag[s] == key) {
                used[s] = ++clock;
                fill = false;
                return base + std::size_t(s) * slotSize;
            }
            if (used[s] < used[victim])
                victim = s;
        }
        tag[victim] = key;
        used[victim] = ++clock;
        fill = true;
        return base + std::size_t(victim) * slotSize;
    }
};

// Six rows of P: the three the newest product row needs, and the three the
// mixed term reads two rows behind them.
constexpr int kCacheSlots = RowCache::kSlots;

// Doubles of scratch for StructureRows: the widened P and E rows.
std::size_t StructureTensorScratch(std::int32_t W)
{
    const std::size_t gw = std::size_t(W) + 2;
    return kCacheSlots * (gw + 2) + 3 * 3 * (gw + 2);
}

// The structure tensor of grid rows in increasing order, from a few widened
// rows of P and E kept in one thread's scratch. The grid is (W + 2) x (H + 2).
// P is u extended by 2 (rows by mapP), Q the three products of the
// derivatives on the grid, E each product extended by 1 (rows by mapQ). P
// and E exist only as the few rows in use, Q only inside E.
struct StructureRows {
    const float* u;
    std::int32_t W;
    const RowMap& mapP;
    const RowMap& mapQ;
    std::int32_t gw;
    std::size_t pw; // width of P and of E
    RowCache pRows;
    double* eRing; // 3 rows x 3 products
    std::int32_t eTag[3] = {-1, -1, -1};

    StructureRows(const float* u_, std::int32_t W_, const RowMap& mapP_, const RowMap& mapQ_, double* scratch)
        : u(u_), W(W_), mapP(mapP_), mapQ(mapQ_), gw(W_ + 2), pw(std::size_t(W_) + 4)
    {
        pRows.base = scratch;
        pRows.slotSize = pw;
        eRing = pRows.base + kCacheSlots * pw;
    }

    // Row p of P, widened: two corner cells each side of the source row.
    const double* PRow(std::int32_t p)
    {
        bool fill;
        double* row = pRows.Find(p, fill);
        if (fill) {
            const std::int32_t from = mapP.interior[std::size_t(p)];
            const std::int32_t corner = mapP.corner[std::size_t(p)];
            const float* cornerRow = corner >= 0 ? u + std::size_t(corner) * std::size_t(W) : nullptr;
            const double left = cornerRow ? double(cornerRow[0]) : 0.0;
            const double right = cornerRow ? double(cornerRow[W - 1]) : 0.0;
            row[0] = row[1] = left;
            row[pw - 2] = row[pw - 1] = right;
            WidenRow(u + std::size_t(from) * std::size_t(W), W, row + 2);
        }
        return row;
    }

    void PRowsFor(std::int32_t q, const double** p)
    {
        p[0] = PRow(q);
        p[1] = PRow(q + 1);
        p[2] = PRow(q + 2);
    }

    // The three products of grid point (i, q), rounded to float as stored:
    // Ix^2, Iy^2, IxIy. Grid point (i, q) is the stencil centred at
    // P(i + 1, q + 1); p holds P rows q, q + 1 and q + 2.
    template <class D, class Sink>
    HWY_INLINE static void Products(D d, const double* const* p, std::int32_t i, Sink store)
    {
        const auto ix = DerivativeXAt(d, p[0] + i, p[1] + i, p[2] + i);
        const auto iy = DerivativeYAt(d, p[0] + i, p[2] + i);
        // Each product is one operation on two floats: the float product.
        store(0, ix * ix);
        store(1, iy * iy);
        store(2, iy * ix);
    }

    // Row e of the three products extended by 1, each pw wide and widened to
    // double (product c at c * pw): the products of grid row `from` between
    // the corner cells, which are the end products of grid row `corner` (or 0).
    const double* ERow(std::int32_t e)
    {
        const int slot = e % 3;
        double* row = eRing + std::size_t(slot) * 3 * pw;
        if (eTag[slot] != e) {
            eTag[slot] = e;
            const std::int32_t from = mapQ.interior[std::size_t(e)];
            const std::int32_t corner = mapQ.corner[std::size_t(e)];
            const double* p[3];
            PRowsFor(from, p);
            ForEachInRow(gw, [&](auto d, std::int32_t i) HWY_ATTR {
                Products(d, p, i, [&](int c, auto v) HWY_ATTR { hn::StoreU(Wide(d, v), d, row + c * pw + 1 + i); });
            });
            for (int c = 0; c < 3; ++c) {
                row[c * pw] = 0.0;
                row[c * pw + pw - 1] = 0.0;
            }
            if (corner == from) {
                for (int c = 0; c < 3; ++c) {
                    row[c * pw] = row[c * pw + 1];
                    row[c * pw + pw - 1] = row[c * pw + pw - 2];
                }
            } else if (corner >= 0) {
                const D1 d1;
                PRowsFor(corner, p);
                Products(d1, p, 0, [&](int c, auto v) HWY_ATTR { hn::StoreU(Wide(d1, v), d1, row + c * pw); });
                Products(d1, p, gw - 1,
                         [&](int c, auto v) HWY_ATTR { hn::StoreU(Wide(d1, v), d1, row + c * pw + pw - 1); });
            }
        }
        return row;
    }

    // The E rows grid row j is smoothed from: j, j + 1 and j + 2.
    void ERowsFor(std::int32_t j, const double** e)
    {
        e[0] = ERow(j);
        e[1] = ERow(j + 1);
        e[2] = ERow(j + 2);
    }
};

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

// D = lambda2 * I + (lambda1 - lambda2) * J / g, with lambda1 = (1 - g^2 / iso^2) * s*w
// up to the isotropy bound and 0 above it, lambda2 = s*w, and 2*s*w on the
// diagonal at flat points. Every branch is computed and the result selected,
// so that lanes need no branches; a lane's discarded values never reach a
// store. Work whose result every lane discards is skipped.
template <class D>
HWY_INLINE void DiffusionAt(D d, VF<D> j11, VF<D> j22, VF<D> j12, VF<D> cur, VF<D> orig, const DiffusionParameters& p,
                            VF<D>& d11, VF<D>& d12, VF<D>& d22)
{
    const FloatOf<D> df;
    const double s = double(p.sensitivity);
    auto w = hn::Set(df, 1.0f);
    if (p.spaceControl) {
        const auto diff = cur - orig; // float(double - double) is the float difference
        const auto a = hn::Abs(diff);
        const auto weight = Narrow(d, hn::Set(d, 1.0) - Wide(d, a) / hn::Set(d, double(p.threshold)));
        w = hn::IfThenElse(a >= hn::Set(df, p.threshold), hn::Zero(df), weight);
    }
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

// ---------------------------------------------------------------------------
// Semi-implicit step.

// The mixed term at pixel X - 1 of row Y - 1: pu, pc, pd are rows Y - 1, Y
// and Y + 1 of P, widened, and the tensor entries, widened, those of
// T(X + 1, Y), T(X - 1, Y), T(X, Y + 1) and T(X, Y - 1).
// M = ((t1 - t2) + t3 - t4) * a + P(X, Y).
template <class D>
HWY_INLINE VF<D> MixedAt(D d, const double* pu, const double* pc, const double* pd, std::size_t X, double a,
                         VD<D> d21Right, VD<D> d21Left, VD<D> d12Down, VD<D> d12Up)
{
    const auto t1 = (hn::LoadU(d, pd + X + 1) - hn::LoadU(d, pu + X + 1)) * d21Right;
    const auto t2 = (hn::LoadU(d, pd + X - 1) - hn::LoadU(d, pu + X - 1)) * d21Left;
    const auto t3 = (hn::LoadU(d, pd + X + 1) - hn::LoadU(d, pd + X - 1)) * d12Down;
    const auto t4 = (hn::LoadU(d, pu + X + 1) - hn::LoadU(d, pu + X - 1)) * d12Up;
    return Narrow(d, (((t1 - t2) + t3) - t4) * hn::Set(d, a) + hn::LoadU(d, pc + X));
}

// An interior diagonal entry, c - (w(k - 1) + w(k)): the two stored couplings
// added in double and c minus that sum rounded once, as the matrix stores it.
HWY_INLINE VF<DD> InteriorDiagonal(VD<DD> c, VF<DD> wBefore, VF<DD> wAfter)
{
    const DD d;
    return Narrow(d, c - (Wide(d, wBefore) + Wide(d, wAfter)));
}

// L x L transpose of r[row][column] (L floats per row).
template <class DF>
HWY_INLINE void Transpose(DF df, hn::Vec<DF>* r)
{
    constexpr std::size_t N = hn::MaxLanes(DF());
#if HWY_TARGET == HWY_SCALAR
    static_assert(N == 1);
    (void)df;
    (void)r;
#else
    if constexpr (N == 2) {
        const auto a = r[0], b = r[1];
        r[0] = hn::InterleaveLower(df, a, b);
        r[1] = hn::InterleaveUpper(df, a, b);
    } else if constexpr (N == 4 || N == 8) {
        const hn::Repartition<double, DF> d64;
        auto lower64 = [&](hn::Vec<DF> a, hn::Vec<DF> b) HWY_ATTR {
            return hn::BitCast(df, hn::InterleaveLower(d64, hn::BitCast(d64, a), hn::BitCast(d64, b)));
        };
        auto upper64 = [&](hn::Vec<DF> a, hn::Vec<DF> b) HWY_ATTR {
            return hn::BitCast(df, hn::InterleaveUpper(d64, hn::BitCast(d64, a), hn::BitCast(d64, b)));
        };
        // Within each 128-bit block: 4 x 4 transposes of rows q .. q + 3.
        hn::Vec<DF> u[N];
        for (std::size_t q = 0; q < N; q += 4) {
            const auto t0 = hn::InterleaveLower(df, r[q], r[q + 1]);
            const auto t1 = hn::InterleaveUpper(df, r[q], r[q + 1]);
            const auto t2 = hn::InterleaveLower(df, r[q + 2], r[q + 3]);
            const auto t3 = hn::InterleaveUpper(df, r[q + 2], r[q + 3]);
            u[q] = lower64(t0, t2);
            u[q + 1] = upper64(t0, t2);
            u[q + 2] = lower64(t1, t3);
            u[q + 3] = upper64(t1, t3);
        }
        if constexpr (N == 4) {
            for (std::size_t i = 0; i < 4; ++i)
                r[i] = u[i];
        } else {
            // Blocks: the lower halves give columns 0 .. 3, the upper 4 .. 7.
            for (std::size_t i = 0; i < 4; ++i) {
                r[i] = hn::ConcatLowerLower(df, u[i + 4], u[i]);
                r[i + 4] = hn::ConcatUpperUpper(df, u[i + 4], u[i]);
            }
        }
    } else {
        static_assert(N == 1, "lane count without a transpose");
    }
#endif
}

// Elements k0 .. k0 + len - 1 (len <= L) of L rows into lanes: element k0 + j
// of row l to out[j * L + l].
HWY_INLINE void TileToLanes(const float* const* rows, std::int32_t k0, std::int32_t len, float* out)
{
    const FloatOf<DD> df;
    if (len == L) {
        VF<DD> tile[L];
        for (int l = 0; l < L; ++l)
            tile[l] = hn::LoadU(df, rows[l] + k0);
        Transpose(df, tile);
        for (int j = 0; j < L; ++j)
            hn::Store(tile[j], df, out + j * L);
    } else {
        for (std::int32_t j = 0; j < len; ++j)
            for (int l = 0; l < L; ++l)
                out[j * L + l] = rows[l][k0 + j];
    }
}

// The reverse: lanes of in back into elements k0 .. k0 + len - 1 of the
// first `count` rows.
HWY_INLINE void LanesToTile(const float* in, std::int32_t k0, std::int32_t len, std::int32_t count,
                            float* const* rows)
{
    const FloatOf<DD> df;
    if (len == L) {
        VF<DD> tile[L];
        for (int j = 0; j < L; ++j)
            tile[j] = hn::Load(df, in + j * L);
        Transpose(df, tile);
        for (int l = 0; l < count; ++l)
            hn::StoreU(tile[l], df, rows[l] + k0);
    } else {
        for (std::int32_t j = 0; j < len; ++j)
            for (int l = 0; l < count; ++l)
                rows[l][k0 + j] = in[j * L + l];
    }
}

// One lane group of a line solve: forward values and reciprocal pivots.
std::size_t LineScratch(std::int32_t n) { return 2 * std::size_t(n) * L; }

// Rows of couplings and of M per row block, each row on whole lane groups.
std::size_t RowStride(std::int32_t n) { return (std::size_t(n) + kStrip - 1) / kStrip * kStrip; }

// Rows y0 .. y0 + count - 1 of O (count <= G * L), the Thomas algorithm on G
// groups of L rows, one row per lane, each lane in its own line's order of
// operations. The right-hand sides (rows of M, mStride apart) and couplings
// (wStride apart) are moved into lanes one L x L tile at a time as the
// forward sweep reaches them, and solutions back into rows as back
// substitution finishes each tile. Lanes beyond count repeat the last row.
// scratch: LineScratch per group, 64-byte aligned.
template <int G>
void SolveRowGroups(const StepArgs& s, std::int32_t y0, std::int32_t count, const float* mRows, std::size_t mStride,
                    const float* wRows, std::size_t wStride, float* scratch)
{
    const DD d;
    const FloatOf<DD> df;
    const std::int32_t n = s.W;
    const auto cv = hn::Set(d, double(s.c));
    const auto cf = hn::Set(df, s.c);
    const float* mRow[G][L];
    const float* wRow[G][L];
    float* oRow[G][L];
    float* x[G];
    float* q[G];
    std::int32_t rows[G];
    for (int g = 0; g < G; ++g) {
        rows[g] = std::clamp(count - g * L, 1, L);
        for (int l = 0; l < L; ++l) {
            const std::int32_t r = std::min(g * L + l, count - 1);
            mRow[g][l] = mRows + std::size_t(r) * mStride;
            wRow[g][l] = wRows + std::size_t(r) * wStride;
            oRow[g][l] = s.output + std::size_t(y0 + r) * std::size_t(n);
        }
        x[g] = scratch + std::size_t(g) * LineScratch(n);
        q[g] = x[g] + std::size_t(n) * L;
    }
    alignas(64) float mTile[G][L * L];
    alignas(64) float wTile[G][L * L] = {}; // the last tile holds one coupling fewer
    auto at = [&](const float* p, std::int32_t k) HWY_ATTR { return hn::Load(df, p + std::size_t(k) * L); };
    auto put = [&](float* p, std::int32_t k, VF<DD> v) HWY_ATTR { hn::Store(v, df, p + std::size_t(k) * L); };

    // Forward sweep. w(k) exists for k < n - 1.
    VF<DD> qPrev[G], xPrev[G], wPrev[G];
    for (int g = 0; g < G; ++g)
        qPrev[g] = xPrev[g] = wPrev[g] = hn::Zero(df);
    for (std::int32_t k0 = 0; k0 < n; k0 += L) {
        const std::int32_t len = std::min(L, n - k0);
        const std::int32_t wLen = std::min(L, n - 1 - k0);
        for (int g = 0; g < G; ++g) {
            TileToLanes(mRow[g], k0, len, mTile[g]);
            TileToLanes(wRow[g], k0, wLen, wTile[g]);
        }
        std::int32_t j = 0;
        if (k0 == 0) {
            for (int g = 0; g < G; ++g) {
                // diag(0) = c - w(0), or c alone for a single unknown.
                if (n > 1) {
                    wPrev[g] = at(wTile[g], 0);
                    qPrev[g] = hn::Set(df, 1.0f) / (cf - wPrev[g]);
                } else {
                    qPrev[g] = hn::Set(df, 1.0f) / cf;
                }
                xPrev[g] = at(mTile[g], 0);
                put(q[g], 0, qPrev[g]);
                put(x[g], 0, xPrev[g]);
            }
            j = 1;
        }
        for (; j < len; ++j) {
            const std::int32_t i = k0 + j;
            const bool last = i == n - 1;
            for (int g = 0; g < G; ++g) {
                const auto w = last ? hn::Zero(df) : at(wTile[g], j);
                const auto diag = last ? cf - wPrev[g] : InteriorDiagonal(cv, wPrev[g], w); // A(i, i)
                const auto m = wPrev[g] * qPrev[g];                                        // stored multiplier
                const auto wm = Wide(d, m);
                qPrev[g] = Narrow(d, hn::Set(d, 1.0) / (Wide(d, diag) - wm * Wide(d, wPrev[g])));
                xPrev[g] = Narrow(d, Wide(d, at(mTile[g], j)) - wm * Wide(d, xPrev[g]));
                put(q[g], i, qPrev[g]);
                put(x[g], i, xPrev[g]);
                wPrev[g] = w; // A(i + 1, i) = A(i, i + 1)
            }
        }
    }

    // Back substitution, tile by tile from the end; mTile receives the solutions.
    VF<DD> xNext[G];
    for (int g = 0; g < G; ++g)
        xNext[g] = hn::Zero(df);
    for (std::int32_t k0 = (n - 1) / L * L; k0 >= 0; k0 -= L) {
        const std::int32_t len = std::min(L, n - k0);
        const std::int32_t wLen = std::min(L, n - 1 - k0);
        std::int32_t j = len - 1;
        for (int g = 0; g < G; ++g) {
            if (wLen > 0)
                TileToLanes(wRow[g], k0, wLen, wTile[g]);
            if (k0 + j == n - 1) {
                xNext[g] = qPrev[g] * xPrev[g];
                put(mTile[g], j, xNext[g]);
            }
        }
        if (k0 + j == n - 1)
            --j;
        for (; j >= 0; --j) {
            const std::int32_t i = k0 + j;
            for (int g = 0; g < G; ++g) {
                xNext[g] = Narrow(d, (Wide(d, at(x[g], i)) - Wide(d, at(wTile[g], j)) * Wide(d, xNext[g])) *
                                         Wide(d, at(q[g], i)));
                put(mTile[g], j, xNext[g]);
            }
        }
        for (int g = 0; g < G; ++g)
            if (g * L < count)
                LanesToTile(mTile[g], k0, len, rows[g], oRow[g]);
    }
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
template <class Value>
HWY_INLINE void StripRow(float* strips, std::int32_t rows, std::int32_t W, std::int32_t k, Value value)
{
    const hn::ScalableTag<float> df;
    constexpr std::int32_t NF = std::int32_t(hn::MaxLanes(hn::ScalableTag<float>()));
    static_assert(kStrip % NF == 0);
    const std::size_t stripSize = std::size_t(rows) * kStrip;
    float* out = strips + std::size_t(k) * kStrip;
    std::int32_t x = 0;
    for (; x + kStrip <= W; x += kStrip, out += stripSize) {
        if (reinterpret_cast<std::uintptr_t>(out) % 64 == 0) {
            for (std::int32_t j = 0; j < kStrip; j += NF)
                hn::Stream(value(df, x + j), df, out + j);
        } else {
            for (std::int32_t j = 0; j < kStrip; j += NF)
                hn::StoreU(value(df, x + j), df, out + j);
        }
    }
    if (x < W) {
        const std::int32_t count = W - x;
        const hn::CappedTag<float, 1> d1;
        for (int l = 0; l < kStrip; ++l)
            hn::StoreU(value(d1, x + std::min(l, count - 1)), d1, out + l);
    }
}

// ---------------------------------------------------------------------------
// The fused step: the structure tensor, the diffusion tensor, the mixed term
// and the couplings of a grid row are formed one after the other while its
// rows are in cache, and each block of rows is solved as soon as its mixed
// term is complete. The j11, j22, j12 and tensor values exist only as the
// three grid rows in use, the plane extended by 1 not at all; M goes to the
// column solves in strip order (MS), next to the column couplings (CW).

// Grid rows of the tensor in use at once: a row of pixels needs three.
constexpr int kTensorRows = 3;

// Floats of one thread's scratch for FusedRows, in order: the tensor ring
// (d11 and d22), a row of zeros, then on whole cache lines the lines of the
// row solves, the block's couplings and the block's rows of M.
std::size_t FusedScratch(std::int32_t W)
{
    const std::size_t gw = std::size_t(W) + 2;
    return (kTensorRows * 2 + 1) * gw + 16 + kGroups * LineScratch(W) + 2 * kRowBlock * RowStride(W);
}

// Doubles of one thread's scratch for FusedRows: the structure rows, then
// the tensor ring's d12, widened, as only the mixed term reads it.
std::size_t FusedWideScratch(std::int32_t W)
{
    return StructureTensorScratch(W) + kTensorRows * (std::size_t(W) + 2);
}

// Rows y0 .. y1 - 1 of the step. y0 starts a block of kRowBlock rows.
void FusedRows(const StepArgs& s, std::int32_t y0, std::int32_t y1, float* scratch, double* wide)
{
    const std::int32_t W = s.W, H = s.H;
    const std::size_t gw = std::size_t(W) + 2;
    const DiffusionParameters& params = s.params;
    StructureRows rows(s.current, W, *s.mapP, *s.mapQ, wide);
    const std::size_t pw = rows.pw;
    // Grid rows of the tensor: d11 and d22 as floats, [grid row % 3][d11, d22][gw];
    // d12 widened, [grid row % 3][gw], as only the mixed term reads it.
    float* ring = scratch;
    double* ring12 = wide + StructureTensorScratch(W);
    float* zeros = ring + kTensorRows * 2 * gw;
    float* solve = zeros + gw + (64 - reinterpret_cast<std::uintptr_t>(zeros + gw) % 64) % 64 / sizeof(float);
    float* wRows = solve + kGroups * LineScratch(W);
    const std::size_t stride = RowStride(W);
    float* mRows = wRows + kRowBlock * stride;
    auto tensorRow = [&](std::int32_t r, int c) { return ring + (std::size_t(r % kTensorRows) * 2 + c) * gw; };
    auto tensorRow12 = [&](std::int32_t r) { return ring12 + std::size_t(r % kTensorRows) * gw; };
    // Without space control the weight is 1 and the planes are not read.
    std::fill_n(zeros, gw, 0.0f);

    std::int32_t blockStart = y0;
    // Pixel row y needs the tensor of grid rows y .. y + 2.
    for (std::int32_t r = y0; r <= y1 + 1; ++r) {
        const GridRow cur = params.spaceControl ? GridRow(s.current, W, *s.mapU, r) : GridRow{zeros, 0.0f, 0.0f};
        const GridRow orig = params.spaceControl ? GridRow(s.original, W, *s.mapU, r) : GridRow{zeros, 0.0f, 0.0f};
        const double* e[3];
        rows.ERowsFor(r, e);
        float* d11 = tensorRow(r, 0);
        double* d12 = tensorRow12(r);
        float* d22 = tensorRow(r, 1);
        auto point = [&](auto d, std::int32_t i, auto c, auto o) HWY_ATTR {
            const auto j11 = SmoothAt(d, e[0] + i, e[1] + i, e[2] + i);
            const auto j22 = SmoothAt(d, e[0] + pw + i, e[1] + pw + i, e[2] + pw + i);
            const auto j12 = SmoothAt(d, e[0] + 2 * pw + i, e[1] + 2 * pw + i, e[2] + 2 * pw + i);
            VF<decltype(d)> e11, e12, e22;
            DiffusionAt(d, j11, j22, j12, c, o, params, e11, e12, e22);
            StoreF(d, d11 + i, e11);
            hn::StoreU(Wide(d, e12), d, d12 + i); // d21 is the same value
            StoreF(d, d22 + i, e22);
        };
        // The corner cells, and between them the points over the source row.
        const D1 d1;
        const FloatOf<D1> df1;
        point(d1, 0, hn::Set(df1, cur.left), hn::Set(df1, orig.left));
        std::int32_t i = 1;
        for (; i + L <= W + 1; i += L)
            point(DD(), i, LoadF(DD(), cur.row + (i - 1)), LoadF(DD(), orig.row + (i - 1)));
        for (; i <= W; ++i)
            point(d1, i, LoadF(d1, cur.row + (i - 1)), LoadF(d1, orig.row + (i - 1)));
        point(d1, W + 1, hn::Set(df1, cur.right), hn::Set(df1, orig.right));
        if (r < y0 + 2)
            continue;

        const std::int32_t y = r - 2;
        // Row Y of u extended by 1 is row Y + 1 of u extended by 2 without
        // its first cell: the same source row and the same corner rows, for
        // every height. So the mixed term reads the rows the structure
        // tensor has widened, and the plane extended by 1 is never built.
        const double* pu = rows.PRow(y + 1) + 1;
        const double* pc = rows.PRow(y + 2) + 1;
        const double* pd = rows.PRow(y + 3) + 1;
        const double* up12 = tensorRow12(y);
        const double* mid12 = tensorRow12(y + 1);
        const double* down12 = tensorRow12(y + 2);
        float* m = mRows + std::size_t(y - blockStart) * stride;
        ForEachInRow(W, [&](auto d, std::int32_t x) HWY_ATTR {
            const std::size_t X = std::size_t(x) + 1;
            StoreF(d, m + x,
                   MixedAt(d, pu, pc, pd, X, s.a, hn::LoadU(d, mid12 + X + 1), hn::LoadU(d, mid12 + X - 1),
                           hn::LoadU(d, down12 + X), hn::LoadU(d, up12 + X)));
        });
        StripRow(s.MS, H, W, y, [&](auto df, std::int32_t x) HWY_ATTR { return hn::LoadU(df, m + x); });
        const float* mid11 = tensorRow(y + 1, 0) + 1;
        CouplingSums(
            W - 1, [&](auto d, std::int32_t k) HWY_ATTR { return LoadF(d, mid11 + k); },
            wRows + std::size_t(y - blockStart) * stride);
        if (y + 1 < H) {
            const float* mid22 = tensorRow(y + 1, 1) + 1;
            const float* down22 = tensorRow(y + 2, 1) + 1;
            StripRow(s.CW, H - 1, W, y, [&](auto df, std::int32_t x) HWY_ATTR {
                return hn::LoadU(df, mid22 + x) + hn::LoadU(df, down22 + x); // float sum
            });
        }
        if (y + 1 - blockStart == kRowBlock || y + 1 == y1) {
            SolveRowBlock(s, blockStart, y + 1 - blockStart, mRows, stride, wRows, stride, solve);
            blockStart = y + 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Column solves, in bands of kBandStrips strips of kStrip columns, read from
// the strip-order planes in place: the couplings CW and the mixed term MS.
constexpr std::int32_t kBandStrips = 4;
constexpr std::int32_t kBand = kBandStrips * kStrip;

std::size_t ColumnScratch(std::int32_t n) { return 2 * std::size_t(n) * kBand; }

// The Thomas algorithm on G lane groups of columns. All four arrays hold
// their lanes in strip order (kStrip floats from row to row): weight and rhs
// the couplings and the right-hand sides, x and q receive the forward values
// and reciprocal pivots, then x the solution.
template <int G>
void SolveColumnGroups(std::int32_t n, float c, const float* const* weight, const float* const* rhs, float* const* x,
                       float* const* q)
{
    const DD d;
    const FloatOf<DD> df;
    auto at = [&](const float* p, std::int32_t k) HWY_ATTR { return hn::LoadU(df, p + std::size_t(k) * kStrip); };
    auto put = [&](float* p, std::int32_t k, VF<DD> v) HWY_ATTR { hn::StoreU(v, df, p + std::size_t(k) * kStrip); };
    const auto cv = hn::Set(d, double(c));
    const auto cf = hn::Set(df, c);

    VF<DD> qPrev[G], xPrev[G];
    for (int g = 0; g < G; ++g) {
        // diag(0) = c - w(0), or c alone for a single unknown.
        if (n > 1)
            qPrev[g] = hn::Set(df, 1.0f) / (cf - at(weight[g], 0));
        else
            qPrev[g] = hn::Set(df, 1.0f) / cf;
        put(q[g], 0, qPrev[g]);
        xPrev[g] = at(rhs[g], 0);
        put(x[g], 0, xPrev[g]);
    }
    for (std::int32_t i = 1; i < n; ++i) {
        for (int g = 0; g < G; ++g) {
            const auto wPrev = at(weight[g], i - 1); // A(i, i - 1) = A(i - 1, i)
            const auto diag = i < n - 1 ? InteriorDiagonal(cv, wPrev, at(weight[g], i)) : cf - wPrev; // A(i, i)
            const auto m = wPrev * qPrev[g]; // stored multiplier
            const auto wm = Wide(d, m);
            qPrev[g] = Narrow(d, hn::Set(d, 1.0) / (Wide(d, diag) - wm * Wide(d, wPrev)));
            xPrev[g] = Narrow(d, Wide(d, at(rhs[g], i)) - wm * Wide(d, xPrev[g]));
            put(q[g], i, qPrev[g]);
            put(x[g], i, xPrev[g]);
        }
    }
    VF<DD> xNext[G];
    for (int g = 0; g < G; ++g) {
        xNext[g] = qPrev[g] * xPrev[g];
        put(x[g], n - 1, xNext[g]);
    }
    for (std::int32_t j = n - 2; j >= 0; --j) {
        for (int g = 0; g < G; ++g) {
            xNext[g] =
                Narrow(d, (Wide(d, at(x[g], j)) - Wide(d, at(weight[g], j)) * Wide(d, xNext[g])) * Wide(d, at(q[g], j)));
            put(x[g], j, xNext[g]);
        }
    }
}

// Band `band`: columns band * kBand onward. The results are added to O and
// scaled, O = float(float(O + v) * scale), the plain step's two roundings,
// row by row across the whole band, so that each row of O is visited once
// per band and the solutions are read a whole line at a time. scratch is
// 64-byte aligned: the solutions and pivots of each strip, in strip order.
void ColumnBand(const StepArgs& s, std::int32_t band, float* scratch)
{
    const std::int32_t n = s.H;
    const std::size_t W = std::size_t(s.W);
    const std::int32_t x0 = band * kBand;
    const std::int32_t strips = std::min<std::int32_t>(kBandStrips, (s.W - x0 + kStrip - 1) / kStrip);
    const std::int32_t groups = strips * (kStrip / L);
    const std::int32_t firstStrip = band * kBandStrips;
    const std::size_t stripRows = std::size_t(n) * kStrip;
    // Group g: columns x0 + g * L onward, lanes (g * L) % kStrip onward of strip g * L / kStrip.
    auto offset = [&](std::int32_t g) { return std::size_t((g * L) % kStrip); };
    auto stripOf = [&](std::int32_t g) { return std::size_t(g * L / kStrip); };
    auto xOf = [&](std::int32_t g) { return scratch + stripOf(g) * 2 * stripRows + offset(g); };

    std::int32_t g = 0;
    auto solve = [&](auto count) HWY_ATTR {
        constexpr int G = decltype(count)::value;
        const float* w[G];
        const float* r[G];
        float* xs[G];
        float* qs[G];
        for (int k = 0; k < G; ++k) {
            const std::size_t strip = std::size_t(firstStrip) + stripOf(g + k);
            w[k] = s.CW + strip * std::size_t(n - 1) * kStrip + offset(g + k);
            r[k] = s.MS + strip * stripRows + offset(g + k);
            xs[k] = xOf(g + k);
            qs[k] = xs[k] + stripRows;
        }
        SolveColumnGroups<G>(n, s.c, w, r, xs, qs);
        g += G;
    };
    while (groups - g >= kGroups)
        solve(std::integral_constant<int, kGroups>());
    while (groups - g >= 2)
        solve(std::integral_constant<int, 2>());
    while (groups - g >= 1)
        solve(std::integral_constant<int, 1>());

    const hn::ScalableTag<float> df;
    constexpr std::int32_t NF = std::int32_t(hn::MaxLanes(hn::ScalableTag<float>()));
    const auto scale = hn::Set(df, s.scale);
    for (std::int32_t k = 0; k < n; ++k) {
        float* o = s.output + std::size_t(k) * W;
        for (std::int32_t b = 0; b < strips; ++b) {
            const float* v = scratch + std::size_t(b) * 2 * stripRows + std::size_t(k) * kStrip;
            const std::int32_t xs = x0 + b * kStrip;
            std::int32_t l = 0;
            for (; l + NF <= kStrip && xs + l + NF <= s.W; l += NF)
                hn::StoreU((hn::LoadU(df, o + xs + l) + hn::Load(df, v + l)) * scale, df, o + xs + l);
            for (; l < kStrip && xs + l < s.W; ++l)
                o[xs + l] = (o[xs + l] + v[l]) * s.scale; // two float operations, each rounded as the plain step does
        }
    }
}

void StreamingDone() { hwy::FlushStream(); }

// ---------------------------------------------------------------------------
// Display buffer: red, green, blue of each pixel divided by 255, interleaved.
// float(double(x) / 255.0) is the float quotient x / 255.0f: a single
// operation on two floats rounds the same in either precision.
void FillDisplayRows(const float* red, const float* green, const float* blue, std::int32_t width, std::int32_t j0,
                     std::int32_t j1, float* display)
{
    // 128-bit groups: Highway's three-way interleave of wider vectors costs
    // more than it saves.
    const hn::CappedTag<float, 4> df;
    const std::int32_t N = std::int32_t(hn::Lanes(df));
    const auto q = hn::Set(df, 255.0f);
    for (std::int32_t j = j0; j < j1; ++j) {
        const std::size_t row = std::size_t(j) * std::size_t(width);
        const float* r = red + row;
        const float* g = green + row;
        const float* b = blue + row;
        float* out = display + 3 * row;
        std::int32_t k = 0;
        for (; k + N <= width; k += N)
            hn::StoreInterleaved3(hn::LoadU(df, r + k) / q, hn::LoadU(df, g + k) / q, hn::LoadU(df, b + k) / q, df,
                                  out + 3 * k);
        for (; k < width; ++k) {
            out[3 * k] = r[k] / 255.0f;
            out[3 * k + 1] = g[k] / 255.0f;
            out[3 * k + 2] = b[k] / 255.0f;
        }
    }
}

} // namespace

const KernelTable* Table()
{
    static constexpr KernelTable table{kRowBlock, kBand,         FusedScratch, FusedWideScratch, ColumnScratch,
                                       FusedRows, StreamingDone, ColumnBand,   FillDisplayRows};
    return &table;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace sorvane::kernels {

RowMap MakeRowMap(std::int32_t height, std::int32_t margin)
{
    const std::int32_t t = margin, b = margin, H = height;
    RowMap map;
    map.interior.assign(std::size_t(H + t + b), 0);
    map.corner.assign(std::size_t(H + t + b), -1);
    for (std::int32_t y = 0; y < H; ++y) {
        map.interior[std::size_t(t + y)] = y;
        map.corner[std::size_t(t + y)] = y; // side margins repeat the row's end pixels
    }
    for (std::int32_t k = 1; k <= t; ++k)
        map.interior[std::size_t(t - k)] = 0;
    for (std::int32_t k = 1; k <= b; ++k)
        map.interior[std::size_t(t + H - 1 + k)] = H - 1;
    for (std::int32_t k = 1; k <= t; ++k)
        map.corner[std::size_t(t - k)] = map.corner[std::size_t(t + k)];
    for (std::int32_t k = 1; k <= b; ++k)
        map.corner[std::size_t(t + H - 1 + k)] = map.corner[std::size_t(t + H - 1 - k)];
    return map;
}

HWY_EXPORT(Table);

std::vector<std::int64_t> AvailableTargets()
{
    std::vector<std::int64_t> targets;
    // Lower bits are better targets.
    for (std::int64_t bits = HWY_TARGETS & hwy::SupportedTargets(); bits != 0; bits &= bits - 1)
        targets.push_back(bits & -bits);
    return targets;
}

const KernelTable& KernelsFor(std::int64_t target)
{
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
    (void)target;
    return *HWY_DISPATCH_TABLE(Table)[0]();
#else
    // The entry HWY_DYNAMIC_DISPATCH would take if `target` were the best
    // the processor had, chosen here for this engine alone.
    const std::size_t index = (target & (HWY_SCALAR | HWY_EMU128)) != 0
                                  ? HWY_MAX_DYNAMIC_TARGETS + 1
                                  : hwy::Num0BitsBelowLS1Bit_Nonzero64(std::uint64_t(HWY_CHOSEN_TARGET_SHIFT(target)));
    return *HWY_DISPATCH_TABLE(Table)[index]();
#endif
}

} // namespace sorvane::kernels
#endif // HWY_ONCE
