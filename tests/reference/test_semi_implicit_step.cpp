#include "FilterTestSupport.h"

#include "reference/BorderExtension.h"
#include "reference/DiffusionTensor.h"
#include "reference/SemiImplicitStep.h"
#include "reference/StructureTensor.h"
#include "reference/Tridiagonal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace sorvane;
using sorvane::test::Bits;
using sorvane::test::ConstantPlane;
using sorvane::test::FillTensor;
using sorvane::test::MakePlane;
using sorvane::test::Scrambled;
using sorvane::test::WideRange;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

FloatPlane ScrambledPlane(std::int32_t w, std::int32_t h, std::uint32_t seed)
{
    return MakePlane(w, h,
                     [=](std::int32_t x, std::int32_t y) { return Scrambled(seed + std::uint32_t(x + 1000 * y)); });
}

// A tensor for a w x h picture with non-negative diagonal entries (so that
// every pivot stays negative) and arbitrary off-diagonal ones.
void ScrambledTensor(TensorField& t, std::int32_t w, std::int32_t h, std::uint32_t seed)
{
    FillTensor(t, w + 2, h + 2, [=](std::int32_t x, std::int32_t y) {
        const std::uint32_t k = seed + 4u * std::uint32_t(x + 100 * y);
        const float d12 = Scrambled(k + 1);
        return TensorElement{std::fabs(Scrambled(k)), d12, d12, std::fabs(Scrambled(k + 2))};
    });
}

// The matrix of one line: couplings w(k) between neighbours, the diagonal c
// minus the couplings present (a lone unknown gets c alone).
FloatPlane LineMatrix(float c, const std::vector<float>& w)
{
    const std::int32_t n = std::int32_t(w.size()) + 1;
    FloatPlane a;
    a.Resize(n, n);
    std::fill_n(a.data.get(), a.count(), kNaN); // never read by the solver
    for (std::int32_t k = 0; k + 1 < n; ++k) {
        a.at(k + 1, k) = w[std::size_t(k)];
        a.at(k, k + 1) = w[std::size_t(k)];
    }
    for (std::int32_t k = 0; k < n; ++k) {
        double couplings = 0.0; // the two stored couplings summed in double, not rounded
        if (k > 0 && k < n - 1)
            couplings = double(w[std::size_t(k - 1)]) + double(w[std::size_t(k)]);
        else if (k > 0)
            couplings = double(w[std::size_t(k - 1)]);
        else if (k < n - 1)
            couplings = double(w[std::size_t(k)]);
        a.at(k, k) = static_cast<float>(double(c) - couplings);
    }
    return a;
}

} // namespace

TEST(SemiImplicitStep, ConstantPlaneStaysConstantWhateverTheTensor)
{
    struct Case {
        std::int32_t w, h;
        float tau;
    };
    const Case cases[] = {{2, 2, 2.0f}, {5, 3, 0.3f}, {3, 7, 17.0f}, {9, 8, 2.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << " x " << k.h << ", tau " << k.tau);
        FilterWorkspace ws;
        ws.parameters.timeStep = k.tau;
        ScrambledTensor(ws.tensor, k.w, k.h, 7u);
        const float value = 123.25f;
        FloatPlane out;
        SemiImplicitStep(out, ConstantPlane(k.w, k.h, value), ws);
        ASSERT_EQ(out.width, k.w);
        ASSERT_EQ(out.height, k.h);
        for (std::size_t i = 0; i < out.count(); ++i)
            ASSERT_NEAR(out.data[i], value, 2e-4f * value) << "element " << i;
    }
}

// With D = 0 the lines decouple: each unknown is M / c, and the scaling gives
// M back, exactly when c and 1/c are powers of two.
TEST(SemiImplicitStep, ZeroTensorLeavesThePlaneUnchanged)
{
    struct Case {
        std::int32_t w, h;
        float tau;
        bool exact;
    };
    const Case cases[] = {{2, 2, 2.0f, true}, {6, 5, 2.0f, true}, {6, 5, 0.5f, true}, {7, 4, 0.3f, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << " x " << k.h << ", tau " << k.tau);
        FilterWorkspace ws;
        ws.parameters.timeStep = k.tau;
        FillTensor(ws.tensor, k.w + 2, k.h + 2, [](std::int32_t, std::int32_t) { return TensorElement{0, 0, 0, 0}; });
        const FloatPlane u = ScrambledPlane(k.w, k.h, 11u);
        FloatPlane out;
        SemiImplicitStep(out, u, ws);
        for (std::size_t i = 0; i < u.count(); ++i) {
            if (k.exact)
                ASSERT_EQ(Bits(out.data[i]), Bits(u.data[i])) << "element " << i;
            else
                ASSERT_NEAR(out.data[i], u.data[i], 1e-6f * std::fabs(u.data[i]) + 1e-9f) << "element " << i;
        }
    }
}

// The row and column systems take their couplings from d11 (rows) and d22
// (columns) of the picture's own pixels only; the ring of the tensor is
// filled with values that would show if it were read.
TEST(SemiImplicitStep, LineSystemsCoupleNeighboursWithSummedDiffusivities)
{
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{2, 3}, {3, 2}, {6, 4}, {2, 2}};
    for (auto [W, H] : sizes) {
        SCOPED_TRACE(testing::Message() << W << " x " << H);
        FilterWorkspace ws;
        ws.parameters.timeStep = 0.7f;
        ScrambledTensor(ws.tensor, W, H, 3u);
        for (std::int32_t y = 0; y < H + 2; ++y)
            for (std::int32_t x = 0; x < W + 2; ++x)
                if (x == 0 || y == 0 || x == W + 1 || y == H + 1)
                    ws.tensor.at(x, y) = TensorElement{1e6f, 0.0f, 0.0f, 1e6f};
        ws.mixedTerm = ScrambledPlane(W, H, 5u);
        const float c = static_cast<float>(-1.0 / double(ws.parameters.timeStep));
        const FloatPlane& M = ws.mixedTerm;

        FloatPlane out = ConstantPlane(W, H, kNaN);
        SolveRows(out, ws);
        for (std::int32_t y = 0; y < H; ++y) {
            std::vector<float> w;
            for (std::int32_t k = 0; k + 1 < W; ++k)
                w.push_back(static_cast<float>(double(ws.tensor.at(k + 1, y + 1).d11) +
                                               double(ws.tensor.at(k + 2, y + 1).d11)));
            FloatPlane rhs, solution;
            rhs.Resize(1, W);
            solution.Resize(1, W);
            for (std::int32_t k = 0; k < W; ++k)
                rhs.data[k] = M.at(k, y);
            SolveTridiagonal(LineMatrix(c, w), solution, rhs);
            for (std::int32_t k = 0; k < W; ++k)
                ASSERT_EQ(Bits(out.at(k, y)), Bits(solution.data[k])) << "row " << y << ", unknown " << k;
        }

        // The column pass adds its solution to what the plane holds.
        FloatPlane before = ScrambledPlane(W, H, 9u);
        out.CopyFrom(before);
        SolveColumns(out, ws);
        for (std::int32_t x = 0; x < W; ++x) {
            std::vector<float> w;
            for (std::int32_t k = 0; k + 1 < H; ++k)
                w.push_back(static_cast<float>(double(ws.tensor.at(x + 1, k + 1).d22) +
                                               double(ws.tensor.at(x + 1, k + 2).d22)));
            FloatPlane rhs, solution;
            rhs.Resize(1, H);
            solution.Resize(1, H);
            for (std::int32_t k = 0; k < H; ++k)
                rhs.data[k] = M.at(x, k);
            SolveTridiagonal(LineMatrix(c, w), solution, rhs);
            for (std::int32_t k = 0; k < H; ++k)
                ASSERT_EQ(Bits(out.at(x, k)),
                          Bits(static_cast<float>(double(before.at(x, k)) + double(solution.data[k]))))
                    << "column " << x << ", unknown " << k;
        }
    }
}

// Two unknowns: both diagonals c - w(0), both off-diagonals w(0), written out.
TEST(SemiImplicitStep, TwoPixelWideRowIsTheTwoByTwoSystem)
{
    FilterWorkspace ws;
    ws.parameters.timeStep = 1.0f; // c = -1
    FillTensor(ws.tensor, 4, 3, [](std::int32_t x, std::int32_t) {
        return TensorElement{x == 1 ? 0.25f : (x == 2 ? 0.75f : 50.0f), 0, 0, 0};
    });
    ws.mixedTerm = MakePlane(2, 1, [](std::int32_t x, std::int32_t) { return x == 0 ? 3.0f : -1.0f; });
    // [[-2, 1], [1, -2]] v = (3, -1)  gives  v = (-5/3, -1/3).
    FloatPlane out;
    out.Resize(2, 1);
    SolveRows(out, ws);
    EXPECT_NEAR(out.at(0, 0), -5.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(out.at(1, 0), -1.0f / 3.0f, 1e-6f);
}

// An interior diagonal is c - (w(k - 1) + w(k)) rounded once, on the store.
// Why these values: 1 + 0x1.1p-23 is no float, rounding it first lands
// -1 - sum exactly on a tie (-2 - 2^-23) that goes to -2; rounded once it is
// -0x1.000002p+1.
TEST(SemiImplicitStep, InteriorDiagonalIsRoundedOnce)
{
    const float w0 = 1.0f, w1 = 0x1.1p-23f;
    const float once = -0x1.000002p+1f, twice = -2.0f;
    ASSERT_EQ(static_cast<float>(-1.0 - (double(w0) + double(w1))), once);
    ASSERT_EQ(static_cast<float>(-1.0 - double(static_cast<float>(double(w0) + double(w1)))), twice);

    // Row 0 of a 3 x 1 picture: d11 = w0, 0, w1 gives the couplings w0, w1.
    FilterWorkspace ws;
    ws.parameters.timeStep = 1.0f; // c = -1
    FillTensor(ws.tensor, 5, 3, [&](std::int32_t x, std::int32_t) {
        return TensorElement{x == 1 ? w0 : (x == 3 ? w1 : 0.0f), 0, 0, 0};
    });
    ws.mixedTerm = MakePlane(3, 1, [](std::int32_t x, std::int32_t) { return x == 1 ? 1.0f : 0.0f; });
    FloatPlane rows;
    rows.Resize(3, 1);
    SolveRows(rows, ws);

    auto solve = [&](float diagonal) {
        FloatPlane a, rhs, solution;
        a.Resize(3, 3);
        a.at(0, 0) = static_cast<float>(-1.0 - double(w0));
        a.at(1, 0) = a.at(0, 1) = w0;
        a.at(1, 1) = diagonal;
        a.at(2, 1) = a.at(1, 2) = w1;
        a.at(2, 2) = static_cast<float>(-1.0 - double(w1));
        rhs.Resize(1, 3);
        std::copy_n(ws.mixedTerm.data.get(), 3, rhs.data.get());
        solution.Resize(1, 3);
        SolveTridiagonal(a, solution, rhs);
        return solution;
    };
    const FloatPlane expected = solve(once);
    const FloatPlane roundedTwice = solve(twice);
    ASSERT_NE(Bits(expected.data[1]), Bits(roundedTwice.data[1])) << "the case no longer tells the readings apart";
    for (std::int32_t k = 0; k < 3; ++k)
        EXPECT_EQ(Bits(rows.data[k]), Bits(expected.data[k])) << "unknown " << k;

    // The columns pass, turned by a quarter: a 1 x 3 picture, d22 = w0, 0, w1.
    FilterWorkspace cs;
    cs.parameters.timeStep = 1.0f;
    FillTensor(cs.tensor, 3, 5, [&](std::int32_t, std::int32_t y) {
        return TensorElement{0, 0, 0, y == 1 ? w0 : (y == 3 ? w1 : 0.0f)};
    });
    cs.mixedTerm = MakePlane(1, 3, [](std::int32_t, std::int32_t y) { return y == 1 ? 1.0f : 0.0f; });
    FloatPlane columns = ConstantPlane(1, 3, 0.0f);
    SolveColumns(columns, cs);
    for (std::int32_t k = 0; k < 3; ++k)
        EXPECT_EQ(Bits(columns.data[k]), Bits(expected.data[k])) << "column unknown " << k;
}

// P is u extended by one pixel; its corner P(0, 0) mirrors the left margin
// of the second row, so it holds u(0, 1), not u(0, 0).
TEST(SemiImplicitStep, MixedTermStencilAndCorner)
{
    struct Entry {
        std::int32_t X, Y;
        float d12, d21;
    };
    struct Case {
        const char* what;
        float tau;
        std::vector<Entry> entries; // all other tensor entries are 0
        std::int32_t x, y;
        float expected;
    };
    // u(x, y) = 1 + x + 3y on 3 x 3.
    const Case cases[] = {
        // t4 = (P(2,0) - P(0,0)) d12(1,0) = (u(1,0) - u(0,1)) = -2; M = 2 * 1 + 1.
        {"top-left, y-difference of d12", 4.0f, {{1, 0, 1.0f, 100.0f}}, 0, 0, 3.0f},
        // t2 = (P(0,2) - P(0,0)) d21(0,1) = u(0,1) - u(0,1) = 0.
        {"top-left, x-difference of d21", 4.0f, {{0, 1, 100.0f, 1.0f}}, 0, 0, 1.0f},
        // t1 = 6 * 1, t2 = 6 * 2, t3 = 2 * 3, t4 = 2 * 4: ((6 - 12) + 6 - 8) * 0.5 + 5.
        {"interior, all four terms",
         2.0f,
         {{3, 2, 100.0f, 1.0f}, {1, 2, 100.0f, 2.0f}, {2, 3, 3.0f, 100.0f}, {2, 1, 4.0f, 100.0f}},
         1,
         1,
         1.0f},
    };
    const FloatPlane u = MakePlane(3, 3, [](std::int32_t x, std::int32_t y) { return float(1 + x + 3 * y); });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FilterWorkspace ws;
        ws.parameters.timeStep = k.tau;
        FillTensor(ws.tensor, 5, 5, [](std::int32_t, std::int32_t) { return TensorElement{0, 0, 0, 0}; });
        for (const Entry& e : k.entries) {
            ws.tensor.at(e.X, e.Y).d12 = e.d12;
            ws.tensor.at(e.X, e.Y).d21 = e.d21;
        }
        FloatPlane out;
        SemiImplicitStep(out, u, ws);
        ASSERT_EQ(ws.mixedTerm.width, 3);
        ASSERT_EQ(ws.mixedTerm.height, 3);
        EXPECT_EQ(ws.mixedTerm.at(k.x, k.y), k.expected);
    }
}

// The four products are combined as ((t1 - t2) + t3) - t4, scaled by the
// float-rounded 0.25 tau and added to the centre, then rounded once. Values of
// widely different magnitude make any other grouping round differently.
TEST(SemiImplicitStep, MixedTermMatchesTheFormulaBitForBit)
{
    const std::int32_t W = 6, H = 5;
    FilterWorkspace ws;
    ws.parameters.timeStep = 37.3f;
    FillTensor(ws.tensor, W + 2, H + 2, [](std::int32_t x, std::int32_t y) {
        const std::uint32_t k = 4u * std::uint32_t(x + 50 * y);
        return TensorElement{WideRange(k), WideRange(k + 1), WideRange(k + 2), WideRange(k + 3)};
    });
    FloatPlane u =
        MakePlane(W, H, [](std::int32_t x, std::int32_t y) { return WideRange(std::uint32_t(7000 + x + 10 * y)); });
    // At pixel (1, 1) make t1 = -t3 huge: equal differences (u(2, 0) = u(0, 2))
    // times opposite huge entries, so t2 loses bits in t1 - t2 before t3 cancels.
    u.at(2, 0) = u.at(0, 2);
    ws.tensor.at(3, 2).d21 = std::ldexp(1.0f, 40);
    ws.tensor.at(2, 3).d12 = -std::ldexp(1.0f, 40);
    ExtendBorders(BorderSpec::Uniform(1), u, ws.paddedInput);
    ComputeMixedTerm(ws);
    ASSERT_EQ(ws.mixedTerm.width, W);
    ASSERT_EQ(ws.mixedTerm.height, H);

    const FloatPlane& P = ws.paddedInput;
    const TensorField& T = ws.tensor;
    const double a = double(static_cast<float>(0.25 * double(ws.parameters.timeStep)));
    auto p = [&](std::int32_t X, std::int32_t Y) { return double(P.at(X, Y)); };
    for (std::int32_t y = 0; y < H; ++y)
        for (std::int32_t x = 0; x < W; ++x) {
            const std::int32_t X = x + 1, Y = y + 1;
            const double t1 = (p(X + 1, Y + 1) - p(X + 1, Y - 1)) * double(T.at(X + 1, Y).d21);
            const double t2 = (p(X - 1, Y + 1) - p(X - 1, Y - 1)) * double(T.at(X - 1, Y).d21);
            const double t3 = (p(X + 1, Y + 1) - p(X - 1, Y + 1)) * double(T.at(X, Y + 1).d12);
            const double t4 = (p(X + 1, Y - 1) - p(X - 1, Y - 1)) * double(T.at(X, Y - 1).d12);
            const float expected = static_cast<float>((((t1 - t2) + t3) - t4) * a + p(X, Y));
            ASSERT_EQ(Bits(ws.mixedTerm.at(x, y)), Bits(expected)) << "pixel (" << x << ", " << y << ")";
        }
}

// Rows first, then columns added, then one scaling by -0.5 / tau.
TEST(SemiImplicitStep, RowsThenColumnsThenOneScaling)
{
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{6, 5}, {2, 7}, {8, 2}};
    for (auto [W, H] : sizes) {
        SCOPED_TRACE(testing::Message() << W << " x " << H);
        const FloatPlane u = MakePlane(W, H, [](std::int32_t x, std::int32_t y) {
            return 40.0f * float((x * 7 + y * 3) % 5) + Scrambled(std::uint32_t(x + 31 * y));
        });
        FilterWorkspace ws;
        ws.parameters.timeStep = 0.7f;
        ComputeStructureTensor(u, ws);
        ComputeDiffusionTensor(u, ws, u);

        FloatPlane stepped;
        SemiImplicitStep(stepped, u, ws);

        ExtendBorders(BorderSpec::Uniform(1), u, ws.paddedInput);
        ComputeMixedTerm(ws);
        FloatPlane rows = ConstantPlane(W, H, kNaN); // the rows pass overwrites every element
        SolveRows(rows, ws);
        FloatPlane columns = ConstantPlane(W, H, 0.0f);
        SolveColumns(columns, ws);
        FloatPlane byHand;
        byHand.CopyFrom(rows);
        SolveColumns(byHand, ws);
        for (std::size_t i = 0; i < u.count(); ++i)
            ASSERT_EQ(Bits(byHand.data[i]), Bits(static_cast<float>(double(rows.data[i]) + double(columns.data[i]))))
                << "element " << i;
        byHand.Scale(static_cast<float>(-0.5 / double(ws.parameters.timeStep)));

        for (std::size_t i = 0; i < u.count(); ++i)
            ASSERT_EQ(Bits(stepped.data[i]), Bits(byHand.data[i])) << "element " << i;
    }
}

// A line of one unknown has no couplings: its pass returns -tau * M exactly,
// so with no diffusion in the other direction the picture is unchanged.
TEST(SemiImplicitStep, LinesOfOneUnknownLeaveThePictureUnchanged)
{
    struct Case {
        std::int32_t w, h;
        float d11, d22;
    };
    const Case cases[] = {{1, 5, 5.0f, 0.0f}, {5, 1, 0.0f, 5.0f}, {1, 1, 5.0f, 5.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << " x " << k.h);
        FilterWorkspace ws;
        ws.parameters.timeStep = 2.0f;
        FillTensor(ws.tensor, k.w + 2, k.h + 2, [&](std::int32_t, std::int32_t) {
            return TensorElement{k.d11, 0, 0, k.d22};
        });
        const FloatPlane u = ScrambledPlane(k.w, k.h, 21u);
        FloatPlane out;
        SemiImplicitStep(out, u, ws);
        ASSERT_EQ(out.width, k.w);
        ASSERT_EQ(out.height, k.h);
        for (std::size_t i = 0; i < u.count(); ++i)
            EXPECT_EQ(Bits(out.data[i]), Bits(u.data[i])) << "element " << i;
    }
}
