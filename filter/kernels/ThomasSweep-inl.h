// The Thomas sweep, written once for the row solves and the column solves.
// Included once per instruction-set target (foreach_target.h) by the kernel
// files that use it; its toggled guard lets each target see it anew.
#if defined(SORVANE_FILTER_KERNELS_THOMAS_SWEEP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVANE_FILTER_KERNELS_THOMAS_SWEEP_INL_H_
#undef SORVANE_FILTER_KERNELS_THOMAS_SWEEP_INL_H_
#else
#define SORVANE_FILTER_KERNELS_THOMAS_SWEEP_INL_H_
#endif

#include "filter/kernels/Lanes-inl.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

// An interior diagonal entry, c - (w(k - 1) + w(k)): the two stored couplings
// added in double and c minus that sum rounded once, as the matrix stores it.
HWY_INLINE VF<DD> InteriorDiagonal(VD<DD> c, VF<DD> wBefore, VF<DD> wAfter)
{
    const DD d;
    return Narrow(d, c - (Wide(d, wBefore) + Wide(d, wAfter)));
}

// The Thomas algorithm on G lane groups at once, one line per lane, each
// lane in its own line's order of operations: the matrix of a line of n
// unknowns has c - (w(k - 1) + w(k)) on the diagonal (c - w(0) and
// c - w(n - 2) at the ends, c alone for a single unknown) and the couplings
// w(k) beside it. Each step's division of one group waits on that group's
// previous step, so several groups keep the divider busy.
//
// `lines` says where the numbers are. The sweep visits the unknowns in
// chunks of L, so that the row solves can move an L x L tile between rows
// and lanes per chunk; the column solves read their strips in place.
//   Enter(k0, len) / EnterBack(k0, len): a chunk begins (forward / back);
//   Weight(g, i, j), Rhs(g, i, j): w(i) and the right-hand side of unknown
//     i = k0 + j of group g (w(i) only for i < n - 1);
//   Forward(g, i, x, q, w), X(g, i), Q(g, i), BackWeight(g, i): the forward
//     values and the reciprocal pivots, and w(i) again for back
//     substitution (0 at the last unknown);
//   Solution(g, i, j, v), LeaveBack(k0, len): the solution, a chunk done.
template <int G, class Lines>
HWY_INLINE void ThomasSweep(std::int32_t n, float c, Lines& lines)
{
    const DD d;
    const FloatOf<DD> df;
    const auto cv = hn::Set(d, double(c));
    const auto cf = hn::Set(df, c);

    // Forward elimination. wPrev is w(i - 1) = A(i, i - 1) = A(i - 1, i).
    VF<DD> qPrev[G], xPrev[G], wPrev[G];
    for (int g = 0; g < G; ++g)
        qPrev[g] = xPrev[g] = wPrev[g] = hn::Zero(df);
    for (std::int32_t k0 = 0; k0 < n; k0 += L) {
        const std::int32_t len = std::min(L, n - k0);
        lines.Enter(k0, len);
        std::int32_t j = 0;
        if (k0 == 0) {
            for (int g = 0; g < G; ++g) {
                // diag(0) = c - w(0), or c alone for a single unknown.
                if (n > 1) {
                    wPrev[g] = lines.Weight(g, 0, 0);
                    qPrev[g] = hn::Set(df, 1.0f) / (cf - wPrev[g]);
                } else {
                    qPrev[g] = hn::Set(df, 1.0f) / cf;
                }
                xPrev[g] = lines.Rhs(g, 0, 0);
                lines.Forward(g, 0, xPrev[g], qPrev[g], wPrev[g]);
            }
            j = 1;
        }
        for (; j < len; ++j) {
            const std::int32_t i = k0 + j;
            const bool last = i == n - 1;
            for (int g = 0; g < G; ++g) {
                const auto w = last ? hn::Zero(df) : lines.Weight(g, i, j);
                const auto diag = last ? cf - wPrev[g] : InteriorDiagonal(cv, wPrev[g], w); // A(i, i)
                const auto m = wPrev[g] * qPrev[g];                                         // stored multiplier
                const auto wm = Wide(d, m);
                qPrev[g] = Narrow(d, hn::Set(d, 1.0) / (Wide(d, diag) - wm * Wide(d, wPrev[g])));
                xPrev[g] = Narrow(d, Wide(d, lines.Rhs(g, i, j)) - wm * Wide(d, xPrev[g]));
                lines.Forward(g, i, xPrev[g], qPrev[g], w);
                wPrev[g] = w;
            }
        }
    }

    // Back substitution, chunk by chunk from the end.
    VF<DD> xNext[G];
    for (int g = 0; g < G; ++g)
        xNext[g] = hn::Zero(df);
    for (std::int32_t k0 = (n - 1) / L * L; k0 >= 0; k0 -= L) {
        const std::int32_t len = std::min(L, n - k0);
        lines.EnterBack(k0, len);
        std::int32_t j = len - 1;
        if (k0 + j == n - 1) {
            for (int g = 0; g < G; ++g) {
                xNext[g] = qPrev[g] * xPrev[g];
                lines.Solution(g, n - 1, j, xNext[g]);
            }
            --j;
        }
        for (; j >= 0; --j) {
            const std::int32_t i = k0 + j;
            for (int g = 0; g < G; ++g) {
                xNext[g] = Narrow(d, (Wide(d, lines.X(g, i)) - Wide(d, lines.BackWeight(g, i)) * Wide(d, xNext[g])) *
                                         Wide(d, lines.Q(g, i)));
                lines.Solution(g, i, j, xNext[g]);
            }
        }
        lines.LeaveBack(k0, len);
    }
}

} // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#endif // SORVANE_FILTER_KERNELS_THOMAS_SWEEP_INL_H_
