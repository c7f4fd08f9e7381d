/*
 * Solves a tridiagonal system by one elimination sweep down and one substitution sweep up, with
 * solution holding the modified right-hand side in between. N has to be at least 1 and every pivot
 * non-zero.
 */
#include "reference/Tridiagonal.h"

#include <memory>

namespace sorvane {

void SolveTridiagonal(const FloatPlane& matrix, FloatPlane& solution, const FloatPlane& rhs)
{
    const std::int32_t N = matrix.width;
    auto A = [&](std::int32_t i, std::int32_t j) { return double(matrix.data[std::size_t(j) + std::size_t(i) * N]); };
    const float* d = rhs.data.get();
    float* x = solution.data.get();

    auto m = std::make_unique_for_overwrite<float[]>(std::size_t(N)); // multipliers
    auto q = std::make_unique_for_overwrite<float[]>(std::size_t(N)); // reciprocal pivots

    // Forward sweep; every stored value is rounded to float and reused as such.
    q[0] = static_cast<float>(1.0 / A(0, 0));
    x[0] = d[0];
    for (std::int32_t i = 1; i < N; ++i) {
        // For matrix rows (2, 1) and (1, 2) with rhs (4, 5), m[1] is 0.5, the second pivot 1.5 and
        // x[1] becomes 3; substitution then gives x = (1, 2).
        m[i] = static_cast<float>(A(i, i - 1) * double(q[i - 1]));
        q[i] = static_cast<float>(1.0 / (A(i, i) - double(m[i]) * A(i - 1, i)));
        x[i] = static_cast<float>(double(d[i]) - double(m[i]) * double(x[i - 1]));
    }
    // Back substitution.
    x[N - 1] = static_cast<float>(double(q[N - 1]) * double(x[N - 1]));
    for (std::int32_t j = N - 2; j >= 0; --j)
        x[j] = static_cast<float>((double(x[j]) - A(j, j + 1) * double(x[j + 1])) * double(q[j]));
}

} // namespace sorvane
