/*
 * Builds an enlarged copy of a plane in a fixed sequence of passes. Once the source samples are in
 * place, the later passes read the destination alone: top rows, side columns, bottom rows, then
 * corners. The corner passes copy side margins that the column pass has written, so they have to
 * stay last.
 */
#include "reference/BorderExtension.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace sorvane {

void ExtendBorders(const BorderSpec& margins, const FloatPlane& source, FloatPlane& destination)
{
    const std::int32_t l = margins.left, t = margins.top, r = margins.right, b = margins.bottom;
    const std::int32_t W = source.width, H = source.height;
    FloatPlane& D = destination;

    // A size that int32 cannot hold is storage that cannot be obtained.
    if (std::int64_t(W) + l + r > INT32_MAX || std::int64_t(H) + t + b > INT32_MAX) {
        D.Resize(0, 0);
        throw std::bad_alloc();
    }
    D.Resize(W + l + r, H + t + b);
    // The zeros can survive in the result. With H = 1 and margins of 1, the top corners copy row
    // 2, whose own corners are not written yet, and the bottom corners then copy row 0, so all
    // four stay 0.
    std::fill_n(D.data.get(), D.count(), 0.0f);

    auto copyRun = [&](std::int32_t toRow, std::int32_t fromRow, std::int32_t col, std::int32_t n) {
        if (n > 0)
            std::memmove(D.row(toRow) + col, D.row(fromRow) + col, std::size_t(n) * sizeof(float));
    };

    for (std::int32_t y = 0; y < H; ++y)
        std::memcpy(D.row(t + y) + l, source.row(y), std::size_t(W) * sizeof(float));
    for (std::int32_t k = 1; k <= t; ++k)
        copyRun(t - k, t, l, W);
    for (std::int32_t y = t; y < t + H; ++y) {
        float* row = D.row(y);
        std::fill_n(row, l, row[l]);
        std::fill_n(row + l + W, r, row[l + W - 1]);
    }
    for (std::int32_t k = 1; k <= b; ++k)
        copyRun(t + H - 1 + k, t + H - 1, l, W);

    // Corners mirror the side margins about the first and last interior rows,
    // each step reading what the earlier ones left.
    for (std::int32_t k = 1; k <= t; ++k)
        copyRun(t - k, t + k, 0, l);
    for (std::int32_t k = 1; k <= t; ++k)
        copyRun(t - k, t + k, l + W, r);
    for (std::int32_t k = 1; k <= b; ++k)
        copyRun(t + H - 1 + k, t + H - 1 - k, 0, l);
    for (std::int32_t k = 1; k <= b; ++k)
        copyRun(t + H - 1 + k, t + H - 1 - k, l + W, r);
}

} // namespace sorvane
