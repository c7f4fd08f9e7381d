// The display fill: the colour planes interleaved and divided by 255.
// Compiled once per instruction-set target (foreach_target.h).

#include "filter/kernels/KernelTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/kernels/DisplayFill.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include "filter/kernels/KernelTable.h"

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace sorvane::kernels {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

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

void DisplayFillKernels(KernelTable& table)
{
    table.fillDisplayRows = FillDisplayRows;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace sorvane::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "filter/kernels/TargetEntry.h"

namespace sorvane::kernels {

HWY_EXPORT(DisplayFillKernels);

void AddDisplayFill(KernelTable& table, std::int64_t target)
{
    TargetEntry(HWY_DISPATCH_TABLE(DisplayFillKernels), target)(table);
}

} // namespace sorvane::kernels
#endif // HWY_ONCE
