// The structure tensor: Sobel derivatives, their products, binomial smoothing.
// Included once per instruction-set target (foreach_target.h) by the kernel
// files that use it; its toggled guard lets each target see it anew.
#if defined(SORVANE_FILTER_KERNELS_STRUCTURE_TENSOR_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVANE_FILTER_KERNELS_STRUCTURE_TENSOR_INL_H_
#undef SORVANE_FILTER_KERNELS_STRUCTURE_TENSOR_INL_H_
#else
#define SORVANE_FILTER_KERNELS_STRUCTURE_TENSOR_INL_H_
#endif

#include "filter/kernels/Lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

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

// Doubles of scratch for StructureRows: the widened P and E rows, each
// `stride` apart (at least the width of the window kept).
std::size_t StructureTensorScratch(std::size_t stride)
{
    return kCacheSlots * stride + 3 * 3 * stride;
}

// The structure tensor of grid rows in increasing order, from a few widened
// rows of P and E kept in one thread's scratch. The grid is (W + 2) x (H + 2).
// P is u extended by 2 (rows by mapP), Q the three products of the
// derivatives on the grid, E each product extended by 1 (rows by mapQ). P
// and E exist only as the few rows in use, Q only inside E.
//
// The rows may be kept for a window of columns only: E columns
// eLo .. eHi - 1, and the P columns they are made from, `stride` apart in
// the scratch. Columns outside the window are neither computed nor read;
// the rows handed out are indexed by the column of the whole row.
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
    std::int32_t eLo, eHi; // E columns kept
    std::int32_t pLo, pHi; // P columns kept
    std::size_t stride;    // between rows in the scratch, and between E's products

    StructureRows(const float* u_, std::int32_t W_, const RowMap& mapP_, const RowMap& mapQ_, double* scratch,
                  std::int32_t eLo_, std::int32_t eHi_, std::size_t stride_)
        : u(u_), W(W_), mapP(mapP_), mapQ(mapQ_), gw(W_ + 2), pw(std::size_t(W_) + 4), eLo(eLo_), eHi(eHi_),
          pLo(std::max(eLo_ - 1, 0)), pHi(std::min(eHi_ + 1, W_ + 4)), stride(stride_)
    {
        pRows.base = scratch;
        pRows.slotSize = stride;
        eRing = pRows.base + kCacheSlots * stride;
    }

    // Row p of P, widened: two corner cells each side of the source row.
    const double* PRow(std::int32_t p)
    {
        bool fill;
        double* row = pRows.Find(p, fill) - pLo;
        if (fill) {
            const std::int32_t from = mapP.interior[std::size_t(p)];
            const std::int32_t corner = mapP.corner[std::size_t(p)];
            const float* cornerRow = corner >= 0 ? u + std::size_t(corner) * std::size_t(W) : nullptr;
            const double left = cornerRow ? double(cornerRow[0]) : 0.0;
            const double right = cornerRow ? double(cornerRow[W - 1]) : 0.0;
            // The corner cells in the window: columns 0 and 1, pw - 2 and pw - 1.
            for (std::int32_t c = pLo; c < std::min(pHi, 2); ++c)
                row[c] = left;
            for (std::int32_t c = std::max(pLo, std::int32_t(pw) - 2); c < pHi; ++c)
                row[c] = right;
            // Source columns of the window: P column c is u column c - 2.
            const std::int32_t c0 = std::max(pLo, 2) - 2, c1 = std::min(pHi, W + 2) - 2;
            WidenRow(u + std::size_t(from) * std::size_t(W) + c0, c1 - c0, row + 2 + c0);
            // The rows come in increasing order: the next one is asked for
            // from memory while this one is worked on.
            if (std::size_t(p) + 1 < mapP.interior.size())
                PrefetchRow(u + std::size_t(mapP.interior[std::size_t(p) + 1]) * std::size_t(W) + c0, c1 - c0);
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
    // double (product c at c * stride): the products of grid row `from` between
    // the corner cells, which are the end products of grid row `corner` (or 0).
    const double* ERow(std::int32_t e)
    {
        const int slot = e % 3;
        double* row = eRing + std::size_t(slot) * 3 * stride - eLo;
        if (eTag[slot] != e) {
            eTag[slot] = e;
            const std::int32_t from = mapQ.interior[std::size_t(e)];
            const std::int32_t corner = mapQ.corner[std::size_t(e)];
            const double* p[3];
            PRowsFor(from, p);
            // Locals rather than members: the vector stores may alias any
            // memory, and would make the compiler read pw again after each.
            const double* const p0 = p[0];
            const double* const p1 = p[1];
            const double* const p2 = p[2];
            double* const out[3] = {row + 1, row + stride + 1, row + 2 * stride + 1};
            // E column i + 1 is the product of grid point i.
            const std::int32_t g0 = std::max(eLo - 1, 0), g1 = std::min(eHi - 1, gw);
            ForEachInRange(g0, g1, [p0, p1, p2, out](auto d, std::int32_t i) HWY_ATTR {
                const double* const q[3] = {p0, p1, p2};
                Products(d, q, i, [&](int c, auto v) HWY_ATTR { hn::StoreU(Wide(d, v), d, out[c] + i); });
            });
            const bool first = eLo == 0, last = eHi == std::int32_t(pw);
            for (int c = 0; c < 3; ++c) {
                if (first)
                    row[c * stride] = 0.0;
                if (last)
                    row[c * stride + pw - 1] = 0.0;
            }
            if (corner == from) {
                for (int c = 0; c < 3; ++c) {
                    if (first)
                        row[c * stride] = row[c * stride + 1];
                    if (last)
                        row[c * stride + pw - 1] = row[c * stride + pw - 2];
                }
            } else if (corner >= 0 && (first || last)) {
                const D1 d1;
                PRowsFor(corner, p);
                if (first)
                    Products(d1, p, 0, [&](int c, auto v) HWY_ATTR { hn::StoreU(Wide(d1, v), d1, row + c * stride); });
                if (last)
                    Products(d1, p, gw - 1,
                             [&](int c, auto v) HWY_ATTR { hn::StoreU(Wide(d1, v), d1, row + c * stride + pw - 1); });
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

} // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#endif // SORVANE_FILTER_KERNELS_STRUCTURE_TENSOR_INL_H_
