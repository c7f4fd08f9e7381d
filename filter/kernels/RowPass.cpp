// The row pass of a filter step: tensors, mixed term and row solves, fused.
// Compiled once per instruction-set target (foreach_target.h).

#include "filter/kernels/KernelTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/kernels/RowPass.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include "filter/kernels/DiffusionTensor-inl.h"
#include "filter/kernels/Lanes-inl.h"
#include "filter/kernels/RowSolve-inl.h"
#include "filter/kernels/StructureTensor-inl.h"

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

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

// ---------------------------------------------------------------------------
// The fused step: the structure tensor, the diffusion tensor, the mixed term
// and the couplings of a grid row are formed one after the other while its
// rows are in cache, and each block of rows is solved as soon as its mixed
// term is complete. The j11, j22, j12 and tensor values exist only as the
// three grid rows in use, the plane extended by 1 not at all; M goes to the
// column solves in strip order (MS), next to the column couplings (CW).

// Grid rows of the tensor in use at once: a row of pixels needs three.
constexpr int kTensorRows = 3;

// Whether the diffusion tensors of a grid row are formed in a loop of their
// own, after the smoothing and the weights of the whole row: with little
// else between them, more of their divisions are in flight at once. It pays
// at AVX2 and below (4 to 5 % of an iteration); at AVX-512 the one loop is
// faster (1 to 2 %), its divisions already overlapping the smoothing.
constexpr bool kTensorLoopApart = HWY_TARGET != HWY_AVX3;

// Columns of pixels per tile of the row pass: the rows of P and E and the
// tensor rows a tile works on stay in L1 from one grid row to the next. A
// whole number of strips. It pays at AVX2 (5 to 7 % of an iteration); at
// AVX-512 and on the fallback the whole row in one tile is as fast or
// faster.
constexpr std::int32_t kTileColumns = HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 ? 512 : (1 << 30);
static_assert(kTileColumns % kStrip == 0);

std::int32_t Tiles(std::int32_t W)
{
    // (not W + kTileColumns - 1, which may overflow)
    return W / kTileColumns + (W % kTileColumns != 0 ? 1 : 0);
}

// Elements between the rows a tile keeps: its columns and the few beyond
// its edges that it reads, on whole cache lines.
std::size_t TileStride(std::int32_t W)
{
    return RowStride(std::min(W, kTileColumns) + 8);
}

// Floats of a tile's tensor ring (d11 and d22) and row of zeros.
std::size_t RingFloats(std::int32_t W)
{
    return (kTensorRows * 2 + 1) * TileStride(W);
}

// Doubles of a tile's structure rows and widened d12 ring.
std::size_t WideTile(std::int32_t W)
{
    return StructureTensorScratch(TileStride(W)) + kTensorRows * TileStride(W);
}

// Floats of one thread's scratch for FusedRows, in order: per tile the
// tensor ring and a row of zeros, then on whole cache lines the lines of the
// row solves, the block's couplings and the block's rows of M, then (with
// kTensorLoopApart) the smoothed grid row (j11, j22, j12) and its weights.
// The scratch starts on a cache line.
std::size_t FusedScratch(std::int32_t W)
{
    return std::size_t(Tiles(W)) * RingFloats(W) + kGroups * LineScratch(W) + 2 * kRowBlock * RowStride(W) +
           (kTensorLoopApart ? 4 * RowStride(W + 2) : 0);
}

// Doubles of one thread's scratch for FusedRows: per tile the structure
// rows, then the tensor ring's d12, widened, as only the mixed term reads it.
std::size_t FusedWideScratch(std::int32_t W)
{
    return std::size_t(Tiles(W)) * WideTile(W);
}

// Rows y0 .. y1 - 1 of the step. y0 starts a block of kRowBlock rows.
// Each block runs tile by tile: a tile's tensor rows, mixed term and
// couplings for the block's rows, then the next tile, then the row solves of
// the whole block. A tile keeps its own rows of P, E and the tensor (its
// columns and the few of the next tile it reads, so that it never waits on
// that tile), and picks up where it left off in the block before.
void FusedRows(const StepArgs& s, std::int32_t y0, std::int32_t y1, float* scratch, double* wide)
{
    const std::int32_t W = s.W;
    const std::int32_t tiles = Tiles(W);
    // Copies, not references into s: the vector stores may alias any memory
    // the arguments point to, and would make the compiler read them again
    // after each store.
    const DiffusionParameters paramsCopy = s.params;
    const double aCopy = s.a;
    float* solve = scratch + std::size_t(tiles) * RingFloats(W);
    float* wRows = solve + kGroups * LineScratch(W);
    const std::size_t stride = RowStride(W);
    float* mRows = wRows + kRowBlock * stride;
    const std::size_t gridStride = RowStride(W + 2);
    float* sj11Row = mRows + kRowBlock * stride;
    float* sj22Row = sj11Row + gridStride;
    float* sj12Row = sj22Row + gridStride;
    float* swRow = sj12Row + gridStride;
    const std::size_t wideTile = WideTile(W);
    const std::size_t ts = TileStride(W);

    struct Tile {
        std::int32_t x0, x1, g0, g1; // pixel columns, grid points
        StructureRows rows;
        float* ring;    // d11 and d22 as floats, [grid row % 3][d11, d22][TileStride], then zeros
        double* ring12; // d12 widened, [grid row % 3][TileStride], as only the mixed term reads it
    };
    std::vector<Tile> tileState;
    tileState.reserve(std::size_t(tiles));
    for (std::int32_t t = 0; t < tiles; ++t) {
        const std::int32_t x0 = t * kTileColumns, x1 = x0 + std::min(kTileColumns, W - x0);
        const std::int32_t g0 = x0, g1 = std::min(x1 + 2, W + 2);
        double* tileWide = wide + std::size_t(t) * wideTile;
        tileState.push_back(Tile{
            x0, x1, g0, g1, StructureRows(s.current, W, *s.mapP, *s.mapQ, tileWide, g0, std::min(g1 + 2, W + 4), ts),
            scratch + std::size_t(t) * RingFloats(W), tileWide + StructureTensorScratch(ts)});
    }

    // Grid row r of tile `tile`: its tensor; then, from the third grid row
    // on, pixel row r - 2's mixed term and couplings.
    auto gridRow = [&](Tile& tile, std::int32_t r) {
        // Locals again, not the captured references: this body need not be
        // inlined, and through the closure each store would make the
        // compiler read them again.
        const DiffusionParameters params = paramsCopy;
        const double a = aCopy;
        float* const sj11 = sj11Row;
        float* const sj22 = sj22Row;
        float* const sj12 = sj12Row;
        float* const sw = swRow;
        const std::int32_t W = s.W, H = s.H;
        StructureRows& rows = tile.rows;
        const std::size_t pw = rows.stride; // between E's products
        const std::int32_t x0 = tile.x0, x1 = tile.x1, g0 = tile.g0, g1 = tile.g1;
        float* ring = tile.ring;
        double* ring12 = tile.ring12;
        // Indexed by grid point, of which the tile keeps g0 .. g1 - 1; the
        // zeros stand in for the source row's columns g0 - 1 .. g1 - 2.
        const std::size_t ts = TileStride(W);
        const float* zeros = ring + kTensorRows * 2 * ts - std::max(g0 - 1, 0);
        auto tensorRow = [&](std::int32_t k, int c) { return ring + (std::size_t(k % kTensorRows) * 2 + c) * ts - g0; };
        auto tensorRow12 = [&](std::int32_t k) { return ring12 + std::size_t(k % kTensorRows) * ts - g0; };
        const GridRow cur = params.spaceControl ? GridRow(s.current, W, *s.mapU, r) : GridRow{zeros, 0.0f, 0.0f};
        const GridRow orig = params.spaceControl ? GridRow(s.original, W, *s.mapU, r) : GridRow{zeros, 0.0f, 0.0f};
        if (params.spaceControl && std::size_t(r) + 1 < s.mapU->interior.size())
            PrefetchRow(s.original + std::size_t(s.mapU->interior[std::size_t(r) + 1]) * std::size_t(W) + x0, x1 - x0);
        const double* e[3];
        rows.ERowsFor(r, e);
        float* d11 = tensorRow(r, 0);
        double* d12 = tensorRow12(r);
        float* d22 = tensorRow(r, 1);
        auto tensor = [&](auto d, std::int32_t i, auto j11, auto j22, auto j12, auto w) HWY_ATTR {
            VF<decltype(d)> e11, e12, e22;
            DiffusionAt(d, j11, j22, j12, w, params, e11, e12, e22);
            StoreF(d, d11 + i, e11);
            hn::StoreU(Wide(d, e12), d, d12 + i); // d21 is the same value
            StoreF(d, d22 + i, e22);
        };
        auto point = [&](auto d, std::int32_t i, auto c, auto o) HWY_ATTR {
            const auto j11 = SmoothAt(d, e[0] + i, e[1] + i, e[2] + i);
            const auto j22 = SmoothAt(d, e[0] + pw + i, e[1] + pw + i, e[2] + pw + i);
            const auto j12 = SmoothAt(d, e[0] + 2 * pw + i, e[1] + 2 * pw + i, e[2] + 2 * pw + i);
            const auto w = WeightAt(d, c, o, params);
            if constexpr (kTensorLoopApart) {
                StoreF(d, sj11 + i, j11);
                StoreF(d, sj22 + i, j22);
                StoreF(d, sj12 + i, j12);
                StoreF(d, sw + i, w);
            } else {
                tensor(d, i, j11, j22, j12, w);
            }
        };
        // The corner cells, and between them the points over the source row.
        const D1 d1;
        const FloatOf<D1> df1;
        if (g0 == 0)
            point(d1, 0, hn::Set(df1, cur.left), hn::Set(df1, orig.left));
        std::int32_t i = std::max(g0, 1);
        const std::int32_t iEnd = std::min(g1, W + 1);
        for (; i + L <= iEnd; i += L)
            point(DD(), i, LoadF(DD(), cur.row + (i - 1)), LoadF(DD(), orig.row + (i - 1)));
        for (; i < iEnd; ++i)
            point(d1, i, LoadF(d1, cur.row + (i - 1)), LoadF(d1, orig.row + (i - 1)));
        if (g1 == W + 2)
            point(d1, W + 1, hn::Set(df1, cur.right), hn::Set(df1, orig.right));
        if constexpr (kTensorLoopApart) {
            ForEachInRange(g0, g1, [&](auto d, std::int32_t k) HWY_ATTR {
                tensor(d, k, LoadF(d, sj11 + k), LoadF(d, sj22 + k), LoadF(d, sj12 + k), LoadF(d, sw + k));
            });
        }
        if (r < y0 + 2)
            return;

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
        const std::int32_t blockStart = y0 + (y - y0) / kRowBlock * kRowBlock;
        float* m = mRows + std::size_t(y - blockStart) * stride;
        ForEachInRange(x0, x1, [&](auto d, std::int32_t x) HWY_ATTR {
            const std::size_t X = std::size_t(x) + 1;
            StoreF(d, m + x,
                   MixedAt(d, pu, pc, pd, X, a, hn::LoadU(d, mid12 + X + 1), hn::LoadU(d, mid12 + X - 1),
                           hn::LoadU(d, down12 + X), hn::LoadU(d, up12 + X)));
        });
        StripRow(
            s.MS, H, W, y, [&](auto df, std::int32_t x) HWY_ATTR { return hn::LoadU(df, m + x); }, x0, x1);
        const float* mid11 = tensorRow(y + 1, 0) + 1;
        float* wRow = wRows + std::size_t(y - blockStart) * stride;
        ForEachInRange(x0, std::min(x1, W - 1), [&](auto d, std::int32_t k) HWY_ATTR {
            StoreF(d, wRow + k, LoadF(d, mid11 + k) + LoadF(d, mid11 + k + 1));
        });
        if (y + 1 < H) {
            const float* mid22 = tensorRow(y + 1, 1) + 1;
            const float* down22 = tensorRow(y + 2, 1) + 1;
            StripRow(
                s.CW, H - 1, W, y,
                [&](auto df, std::int32_t x) HWY_ATTR {
                    return hn::LoadU(df, mid22 + x) + hn::LoadU(df, down22 + x); // float sum
                },
                x0, x1);
        }
    };

    for (Tile& tile : tileState)
        std::fill_n(tile.ring + kTensorRows * 2 * ts, ts, 0.0f);
    for (std::int32_t blockStart = y0; blockStart < y1; blockStart += kRowBlock) {
        const std::int32_t blockEnd = std::min(y1, blockStart + kRowBlock);
        // Pixel row y needs the tensor of grid rows y .. y + 2.
        const std::int32_t rFrom = blockStart == y0 ? y0 : blockStart + 2;
        for (Tile& tile : tileState)
            for (std::int32_t r = rFrom; r <= blockEnd + 1; ++r)
                gridRow(tile, r);
        SolveRowBlock(s, blockStart, blockEnd - blockStart, mRows, stride, wRows, stride, solve);
    }
}

void StreamingDone()
{
    hwy::FlushStream();
}

} // namespace

void RowPassKernels(KernelTable& table)
{
    table.target = HWY_TARGET;
    table.rowBlock = kRowBlock;
    table.fusedScratch = FusedScratch;
    table.fusedWideScratch = FusedWideScratch;
    table.fusedRows = FusedRows;
    table.streamingDone = StreamingDone;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "filter/kernels/TargetEntry.h"

namespace sorvane::kernels {

HWY_EXPORT(RowPassKernels);

void AddRowPass(KernelTable& table, std::int64_t target)
{
    TargetEntry(HWY_DISPATCH_TABLE(RowPassKernels), target)(table);
}

} // namespace sorvane::kernels
#endif // HWY_ONCE
