// The column pass of a filter step: the column solves, a band of columns at a time.
// Compiled once per instruction-set target (foreach_target.h).

#include "filter/kernels/KernelTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/kernels/ColumnPass.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include "filter/kernels/Lanes-inl.h"
#include "filter/kernels/ThomasSweep-inl.h"

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

// Column solves, in bands of kBandStrips strips of kStrip columns, read from
// the strip-order planes in place: the couplings CW and the mixed term MS.
constexpr std::int32_t kBandStrips = 4;
constexpr std::int32_t kBand = kBandStrips * kStrip;

std::size_t ColumnScratch(std::int32_t n)
{
    return 2 * std::size_t(n) * kBand;
}

// The lines of a column solve for ThomasSweep: G lane groups of columns,
// read and written in place in strip order (kStrip floats from row to row):
// weight and rhs the couplings and the right-hand sides, x and q the forward
// values and reciprocal pivots, then x the solution.
template <int G>
struct ColumnLines {
    const float* weight[G];
    const float* rhs[G];
    float* x[G];
    float* q[G];

    static VF<DD> At(const float* p, std::int32_t k) { return hn::LoadU(FloatOf<DD>(), p + std::size_t(k) * kStrip); }
    static void Put(float* p, std::int32_t k, VF<DD> v) { hn::StoreU(v, FloatOf<DD>(), p + std::size_t(k) * kStrip); }

    void Enter(std::int32_t, std::int32_t) {}
    VF<DD> Weight(int g, std::int32_t i, std::int32_t) const { return At(weight[g], i); }
    VF<DD> Rhs(int g, std::int32_t i, std::int32_t) const { return At(rhs[g], i); }
    void Forward(int g, std::int32_t i, VF<DD> xi, VF<DD> qi, VF<DD>)
    {
        Put(q[g], i, qi);
        Put(x[g], i, xi);
    }
    VF<DD> X(int g, std::int32_t i) const { return At(x[g], i); }
    VF<DD> Q(int g, std::int32_t i) const { return At(q[g], i); }
    VF<DD> BackWeight(int g, std::int32_t i) const { return At(weight[g], i); }
    void EnterBack(std::int32_t, std::int32_t) {}
    void Solution(int g, std::int32_t i, std::int32_t, VF<DD> v) { Put(x[g], i, v); }
    void LeaveBack(std::int32_t, std::int32_t) {}
};

// ColumnLines whose back substitution adds each solution to O and scales it
// at once, O = float(float(O + v) * scale), instead of keeping it for a pass
// of its own; for lane groups wholly inside the picture. out[g] is the
// group's first column of O's row 0; low, high and bad gather the range.
template <int G>
struct ColumnLinesToOutput : ColumnLines<G> {
    float* out[G];
    std::size_t W;
    std::int32_t ahead; // rows of O asked for ahead of the update
    VF<DD> scale, low, high, bad;

    // Written out so that it is compiled for the target like the rest: an
    // implicit one is not, and cannot construct the vectors (aarch64).
    ColumnLinesToOutput() {}

    void Solution(int g, std::int32_t i, std::int32_t, VF<DD> v)
    {
        const FloatOf<DD> df;
        float* o = out[g] + std::size_t(i) * W;
        if (i >= ahead)
            hwy::Prefetch(o - std::size_t(ahead) * W);
        const auto r = (hn::LoadU(df, o) + v) * scale;
        hn::StoreU(r, df, o);
        low = hn::Min(low, r);
        high = hn::Max(high, r);
        bad = bad + (r - r);
    }
};

// Rows of O the update below asks for ahead of use: a band's row is a few
// lines 16 KB or more from the row before, too far apart for the hardware
// prefetchers to follow in time.
constexpr std::int32_t kAhead = 8;

HWY_INLINE void PrefetchBandRow(const StepArgs& s, std::int32_t k, std::int32_t x0, std::int32_t strips)
{
    if (k >= s.H)
        return;
    const float* o = s.output + std::size_t(k) * std::size_t(s.W) + x0;
    for (std::int32_t b = 0; b < strips; ++b)
        hwy::Prefetch(o + b * kStrip);
}

// Band `band`: columns band * kBand onward. The results are added to O and
// scaled, O = float(float(O + v) * scale), the plain step's two roundings:
// as the back substitutions find them, or for a band at the right edge row
// by row across the whole band afterwards. scratch is 64-byte aligned: the
// forward values (then, at the edge, the solutions) and pivots of each
// strip, in strip order.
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

    // A band whose lane groups all lie inside the picture updates O in its
    // back substitutions: the solutions never go through the scratch, and
    // the update needs no pass of its own. A band at the right edge keeps
    // them for the update below, which stores only the picture's columns.
    const bool inside = x0 + strips * kStrip <= s.W;
    const FloatOf<DD> dfl;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    auto lowL = hn::Set(dfl, kInf), highL = hn::Set(dfl, -kInf), badL = hn::Zero(dfl);
    std::int32_t g = 0;
    auto solve = [&](auto count) HWY_ATTR {
        constexpr int G = decltype(count)::value;
        auto place = [&](ColumnLines<G>& lines) {
            for (int k = 0; k < G; ++k) {
                const std::size_t strip = std::size_t(firstStrip) + stripOf(g + k);
                lines.weight[k] = s.CW + strip * std::size_t(n - 1) * kStrip + offset(g + k);
                lines.rhs[k] = s.MS + strip * stripRows + offset(g + k);
                lines.x[k] = xOf(g + k);
                lines.q[k] = lines.x[k] + stripRows;
            }
        };
        if (inside) {
            ColumnLinesToOutput<G> lines;
            place(lines);
            for (int k = 0; k < G; ++k)
                lines.out[k] = s.output + x0 + (g + k) * L;
            lines.W = W;
            lines.ahead = kAhead;
            lines.scale = hn::Set(dfl, s.scale);
            lines.low = lowL;
            lines.high = highL;
            lines.bad = badL;
            ThomasSweep<G>(n, s.c, lines);
            lowL = lines.low;
            highL = lines.high;
            badL = lines.bad;
        } else {
            ColumnLines<G> lines;
            place(lines);
            ThomasSweep<G>(n, s.c, lines);
        }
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
    // The range of what is written, taken from the registers on their way
    // to memory: the iteration's range without another pass over the plane.
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    auto lowV = hn::Set(df, kInfinity), highV = hn::Set(df, -kInfinity), badV = hn::Zero(df);
    // One lane at a time (the ends of rows, and the whole row on the scalar
    // target): an accumulator per column of the strip, so that no
    // comparison waits on the one before.
    float lowS[kStrip], highS[kStrip];
    std::uint32_t badS[kStrip];
    for (std::int32_t l = 0; l < kStrip; ++l) {
        lowS[l] = kInfinity;
        highS[l] = -kInfinity;
        badS[l] = 0;
    }
    const std::int32_t updateRows = inside ? 0 : n;
    for (std::int32_t k = 0; k < updateRows; ++k) {
        float* o = s.output + std::size_t(k) * W;
        PrefetchBandRow(s, k + kAhead, x0, strips);
        for (std::int32_t b = 0; b < strips; ++b) {
            const float* v = scratch + std::size_t(b) * 2 * stripRows + std::size_t(k) * kStrip;
            const std::int32_t xs = x0 + b * kStrip;
            std::int32_t l = 0;
            if constexpr (NF > 1) {
                for (; l + NF <= kStrip && xs + l + NF <= s.W; l += NF) {
                    const auto r = (hn::LoadU(df, o + xs + l) + hn::Load(df, v + l)) * scale;
                    hn::StoreU(r, df, o + xs + l);
                    lowV = hn::Min(lowV, r);
                    highV = hn::Max(highV, r);
                    badV = badV + (r - r);
                }
            }
            const auto lanes = [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t i = from; i < to; ++i) {
                    const float r =
                        (o[xs + i] + v[i]) * s.scale; // two float operations, each rounded as the plain step does
                    o[xs + i] = r;
                    lowS[i] = r < lowS[i] ? r : lowS[i];
                    highS[i] = r > highS[i] ? r : highS[i];
                    badS[i] |= std::uint32_t(r != r); // NaN; an infinity shows as the least or greatest
                }
            };
            // A whole strip in one loop of fixed length, which the compiler
            // can unroll and vectorise itself.
            if (l == 0 && xs + kStrip <= s.W)
                lanes(0, kStrip);
            else
                lanes(l, std::min(kStrip, s.W - xs));
        }
    }
    HWY_ALIGN float lows[NF], highs[NF], bads[NF];
    hn::Store(lowV, df, lows);
    hn::Store(highV, df, highs);
    hn::Store(badV, df, bads);
    float low = kInfinity, high = -kInfinity;
    bool bad = false;
    for (std::int32_t l = 0; l < NF; ++l) {
        low = lows[l] < low ? lows[l] : low;
        high = highs[l] > high ? highs[l] : high;
        bad = bad || bads[l] != 0.0f;
    }
    for (std::int32_t l = 0; l < kStrip; ++l) {
        low = lowS[l] < low ? lowS[l] : low;
        high = highS[l] > high ? highS[l] : high;
        bad = bad || badS[l] != 0;
    }
    constexpr std::int32_t NL = std::int32_t(hn::MaxLanes(FloatOf<DD>()));
    HWY_ALIGN float lowsL[NL], highsL[NL], badsL[NL];
    hn::Store(lowL, dfl, lowsL);
    hn::Store(highL, dfl, highsL);
    hn::Store(badL, dfl, badsL);
    for (std::int32_t l = 0; l < NL; ++l) {
        low = lowsL[l] < low ? lowsL[l] : low;
        high = highsL[l] > high ? highsL[l] : high;
        bad = bad || badsL[l] != 0.0f;
    }
    bad = bad || low == -kInfinity || high == kInfinity;
    float* range = s.ranges + std::size_t(band) * kRangeStride;
    range[0] = low;
    range[1] = high;
    range[2] = bad ? 1.0f : 0.0f;
}

} // namespace

void ColumnPassKernels(KernelTable& table)
{
    table.band = kBand;
    table.columnScratch = ColumnScratch;
    table.columnBand = ColumnBand;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "filter/kernels/TargetEntry.h"

namespace sorvane::kernels {

HWY_EXPORT(ColumnPassKernels);

void AddColumnPass(KernelTable& table, std::int64_t target)
{
    TargetEntry(HWY_DISPATCH_TABLE(ColumnPassKernels), target)(table);
}

} // namespace sorvane::kernels
#endif // HWY_ONCE
