// L x L tiles of floats between rows and lanes, for the row solves.
// Included once per instruction-set target (foreach_target.h) by the kernel
// files that use it; its toggled guard lets each target see it anew.
#if defined(SORVANE_FILTER_KERNELS_TRANSPOSE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVANE_FILTER_KERNELS_TRANSPOSE_INL_H_
#undef SORVANE_FILTER_KERNELS_TRANSPOSE_INL_H_
#else
#define SORVANE_FILTER_KERNELS_TRANSPOSE_INL_H_
#endif

#include "filter/kernels/Lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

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
HWY_INLINE void LanesToTile(const float* in, std::int32_t k0, std::int32_t len, std::int32_t count, float* const* rows)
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

} // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#endif // SORVANE_FILTER_KERNELS_TRANSPOSE_INL_H_
