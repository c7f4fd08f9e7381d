/*
 * Builds small tridiagonal systems as float planes, runs them through SolveTridiagonal and checks
 * the solutions. Matrix and Column turn flat row-by-row vectors into planes, and Solve sizes the
 * result before making the call. The tests compare against known solutions, fill the cells outside
 * the band with junk that must not change a single bit, and confirm that a zero pivot shows up
 * only as non-finite output.
 */
#include "FilterTestSupport.h"

#include "reference/Tridiagonal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace sorvane;
using sorvane::test::Bits;
using sorvane::test::Scrambled;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Dense N x N matrix plane with the three central diagonals taken from
// rows (given row by row, N x N) and everything else set to offBand.
FloatPlane Matrix(std::int32_t n, const std::vector<float>& dense, float offBand)
{
    FloatPlane a;
    a.Resize(n, n);
    // i is the row and j the column, while at() takes x first, hence at(j, i): equation i lies
    // along plane row i.
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j)
            a.at(j, i) = std::abs(i - j) <= 1 ? dense[std::size_t(i * n + j)] : offBand;
    return a;
}

FloatPlane Column(const std::vector<float>& v)
{
    FloatPlane p;
    p.Resize(1, std::int32_t(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
        p.data[i] = v[i];
    return p;
}

FloatPlane Solve(const FloatPlane& a, const FloatPlane& d)
{
    FloatPlane x;
    x.Resize(1, d.height);
    SolveTridiagonal(a, x, d);
    return x;
}

} // namespace

// Systems whose every pivot, multiplier and solution value is exact in float.
TEST(Tridiagonal, SolvesExactSystems)
{
    struct Case {
        const char* what;
        std::int32_t n;
        std::vector<float> a, d, x;
    };
    // The three-unknown case by elimination: the pivots are -1, then -1.5 + 0.5 = -1, then -2.5 +
    // 0.5 = -2. Back substitution gives -8 / -2 = 4, then -2 / -1 = 2, then -1 / -1 = 1.
    const Case cases[] = {
        {"one unknown", 1, {-4.0f}, {2.0f}, {-0.5f}},
        {"two unknowns", 2, {-3.0f, 1.0f, 1.0f, -3.0f}, {1.0f, 1.0f}, {-0.5f, -0.5f}},
        // Unsymmetric, so that upper and lower diagonals cannot be confused.
        {"three unknowns",
         3,
         {-1.0f, 0.5f, 0.0f, 1.0f, -1.5f, 0.5f, 0.0f, 1.0f, -2.5f},
         {0.0f, 0.0f, -8.0f},
         {1.0f, 2.0f, 4.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const FloatPlane x = Solve(Matrix(k.n, k.a, 0.0f), Column(k.d));
        ASSERT_EQ(x.width, 1);
        ASSERT_EQ(x.height, k.n);
        for (std::int32_t i = 0; i < k.n; ++i)
            EXPECT_EQ(x.data[i], k.x[std::size_t(i)]) << "x(" << i << ")";
    }
}

TEST(Tridiagonal, EntriesOffTheThreeDiagonalsAreIgnored)
{
    const std::int32_t n = 7;
    std::vector<float> dense(std::size_t(n * n), 0.0f);
    std::vector<float> rhs(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        // The diagonal is at least 3 in magnitude, while the off-diagonals of a row sum to at most
        // 1.4 (row 5: 0.9 + 0.5), so no pivot comes near zero.
        dense[std::size_t(i * n + i)] = -3.0f - std::fabs(Scrambled(std::uint32_t(i)));
        if (i + 1 < n) {
            dense[std::size_t(i * n + i + 1)] = 0.4f + 0.1f * float(i);    // upper
            dense[std::size_t((i + 1) * n + i)] = 0.7f - 0.05f * float(i); // lower
        }
        rhs[std::size_t(i)] = Scrambled(std::uint32_t(50 + i));
    }
    const FloatPlane clean = Solve(Matrix(n, dense, 0.0f), Column(rhs));
    // NaN and infinity expose even a read that is multiplied by zero; the finite values would
    // shift the result instead.
    for (float junk : {kNaN, std::numeric_limits<float>::infinity(), 1e30f, -7.0f}) {
        SCOPED_TRACE(testing::Message() << "off-band " << junk);
        const FloatPlane x = Solve(Matrix(n, dense, junk), Column(rhs));
        for (std::int32_t i = 0; i < n; ++i)
            EXPECT_EQ(Bits(x.data[i]), Bits(clean.data[i])) << "x(" << i << ")";
    }
    // And the solution does solve the system.
    for (std::int32_t i = 0; i < n; ++i) {
        // Summed in double so that the check adds little rounding of its own. The clamped j range
        // gives the first and last equations two terms.
        double r = -double(rhs[std::size_t(i)]);
        for (std::int32_t j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); ++j)
            r += double(dense[std::size_t(i * n + j)]) * double(clean.data[j]);
        EXPECT_NEAR(r, 0.0, 1e-5) << "residual of equation " << i;
    }
}

TEST(Tridiagonal, ZeroPivotGivesNonFiniteValuesSilently)
{
    struct Case {
        const char* what;
        std::int32_t n;
        std::vector<float> a, d;
    };
    // The second system is solvable (x = 4, 1), but only by exchanging rows; eliminating in the
    // given order divides by the zero pivot.
    const Case cases[] = {
        {"one unknown", 1, {0.0f}, {1.0f}},
        {"zero first pivot", 2, {0.0f, 1.0f, 1.0f, -3.0f}, {1.0f, 1.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const FloatPlane x = Solve(Matrix(k.n, k.a, 0.0f), Column(k.d));
        bool anyNonFinite = false;
        for (std::int32_t i = 0; i < k.n; ++i)
            anyNonFinite = anyNonFinite || !std::isfinite(x.data[i]);
        EXPECT_TRUE(anyNonFinite);
        EXPECT_FALSE(std::isfinite(x.data[0]));
    }
}
