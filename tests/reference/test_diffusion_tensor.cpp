/*
 * Checks ComputeDiffusionTensor, which turns the planes j11, j22 and j12 and the drift between the
 * current and the original picture into a 2 x 2 tensor at each grid point. Most tests go through
 * Evaluate, which feeds in uniform planes so that one point stands for the whole grid, and then
 * ExpectTensor, which compares bit patterns. Expected values therefore have to round to float at
 * the same places as the stage does. The last two tests call the stage directly, to see the weight
 * vary across the grid and the tensor follow the size of the structure-tensor planes.
 */
#include "FilterTestSupport.h"

#include "reference/DiffusionTensor.h"
#include "reference/StructureTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace sorvane;
using sorvane::test::Bits;
using sorvane::test::ConstantPlane;
using sorvane::test::MakePlane;

namespace {

using Params = FilterParameters;

// Inputs of one grid point. The sum j11 + j22 is the contrast g of the formulas, and original and
// current matter through their difference, the drift.
struct Point {
    float j11, j22, j12;
    float original, current;
};

// Runs the stage on a constant 3 x 3 picture (whose border of 1 is constant
// too) with a 5 x 5 structure-tensor grid holding the same values everywhere,
// and returns the centre element after checking that every grid point agrees.
TensorElement Evaluate(const Params& p, const Point& pt)
{
    FilterWorkspace ws;
    ws.parameters = p;
    ws.j11 = ConstantPlane(5, 5, pt.j11);
    ws.j22 = ConstantPlane(5, 5, pt.j22);
    ws.j12 = ConstantPlane(5, 5, pt.j12);
    // The grid is one pixel larger than the picture on each side, so a 3 x 3 picture goes with 5 x
    // 5 structure-tensor planes.
    ComputeDiffusionTensor(ConstantPlane(3, 3, pt.original), ws, ConstantPlane(3, 3, pt.current));
    EXPECT_EQ(ws.tensor.width, 5);
    EXPECT_EQ(ws.tensor.height, 5);
    const TensorElement centre = ws.tensor.at(2, 2);
    for (std::int32_t y = 0; y < 5; ++y)
        for (std::int32_t x = 0; x < 5; ++x) {
            const TensorElement& e = ws.tensor.at(x, y);
            EXPECT_EQ(Bits(e.d11), Bits(centre.d11));
            EXPECT_EQ(Bits(e.d12), Bits(centre.d12));
            EXPECT_EQ(Bits(e.d21), Bits(centre.d21));
            EXPECT_EQ(Bits(e.d22), Bits(centre.d22));
        }
    return centre;
}

// Compares bits, so 0 and -0 are different results and the sign of a zero d12 has to be written
// into the expected value. d21 is held to the same value as d12 because the tensor is symmetric.
void ExpectTensor(const TensorElement& got, float d11, float d12, float d22)
{
    EXPECT_EQ(Bits(got.d11), Bits(d11)) << "d11 " << got.d11 << " expected " << d11;
    EXPECT_EQ(Bits(got.d12), Bits(d12)) << "d12 " << got.d12 << " expected " << d12;
    EXPECT_EQ(Bits(got.d21), Bits(d12)) << "d21 " << got.d21 << " expected " << d12;
    EXPECT_EQ(Bits(got.d22), Bits(d22)) << "d22 " << got.d22 << " expected " << d22;
}

// Marks the one place where an expected value, worked out in double, is rounded to float.
float F(double v)
{
    return static_cast<float>(v);
}

} // namespace

TEST(DiffusionTensor, EdgeCasesOfWeightContrastAndFlatPoints)
{
    const float s = kDefaultSensitivity;
    const double S = double(s);
    // Two steps above 1 are needed. With one step the sum would be 2 + 2^-23, halfway between two
    // floats, and would round to even, back to 2, which is not above the isotropy.
    const float nextTwo = std::nextafter(std::nextafter(1.0f, 2.0f), 2.0f); // g = 2 + 2^-22 > 2
    const float gAboveIso = F(1.0 + double(nextTwo));
    Params off;
    off.spaceControl = false;
    Params iso8 = off;
    iso8.isotropy = 8.0f;
    Params iso0 = off;
    iso0.isotropy = 0.0f;
    Params isoNeg = off;
    isoNeg.isotropy = -1.0f;
    Params thr0;
    thr0.threshold = 0.0f;
    Params thrNeg;
    thrNeg.threshold = -5.0f;

    const float lambda1Iso8 = F(0.75 * S); // 1 - 16/64
    struct Case {
        const char* what;
        // Written as {}, a case keeps the defaults: space control on, threshold 30 and isotropy 2.
        Params params;
        Point point;
        float d11, d12, d22;
    };
    // A drift of 3 against a threshold of 30 gives the weight 1 - 3/30 = 0.9, which is rounded to
    // float before it is multiplied by the sensitivity. For j11 = 0, j22 = 4 and isotropy 8, g is
    // 4, so d11 = 4 * s / 4 = s and d22 is lambda1 = 0.75 s.
    const Case cases[] = {
        // Flat points get twice s*w on the diagonal.
        {"flat, space control off ignores drift", off, {0, 0, 0, 0.0f, 100.0f}, 2.0f * s, 0.0f, 2.0f * s},
        {"flat, current equals original", {}, {0, 0, 0, 50.0f, 50.0f}, 2.0f * s, 0.0f, 2.0f * s},
        {"flat, drift 3 of 30",
         {},
         {0, 0, 0, 10.0f, 13.0f},
         F(2.0 * S * double(F(1.0 - 3.0 / 30.0))),
         0.0f,
         F(2.0 * S * double(F(1.0 - 3.0 / 30.0)))},
        // Space control stops everything at or beyond the threshold.
        {"threshold 0", thr0, {1.0f, 2.0f, 0.5f, 7.0f, 7.0f}, 0.0f, 0.0f, 0.0f},
        {"threshold 0, flat", thr0, {0, 0, 0, 7.0f, 7.0f}, 0.0f, 0.0f, 0.0f},
        {"negative threshold", thrNeg, {1.0f, 2.0f, 0.5f, 7.0f, 7.0f}, 0.0f, 0.0f, 0.0f},
        {"drift exactly the threshold", {}, {1.0f, 2.0f, 0.5f, 10.0f, 40.0f}, 0.0f, 0.0f, 0.0f},
        {"drift exactly the threshold, downwards", {}, {0, 0, 0, 10.0f, -20.0f}, 0.0f, 0.0f, 0.0f},
        // j11 = 0 alone is not flat: d11 = lambda2, d22 = lambda1.
        {"j11 = 0, j22 = 4", iso8, {0.0f, 4.0f, 1.0f, 0, 0}, s, F((double(lambda1Iso8) - S) * 1.0 / 4.0), lambda1Iso8},
        // Just above the isotropy bound nothing diffuses across the edge.
        {"g just above isotropy",
         off,
         {1.0f, nextTwo, 0.5f, 0, 0},
         F(double(nextTwo) * S / double(gAboveIso)),
         F((-S * 0.5) / double(gAboveIso)),
         F(S * 1.0 / double(gAboveIso))},
        // No isotropy bound: lambda1 = 0 wherever g > 0.
        {"isotropy 0", iso0, {1.0f, 1.0f, 0.5f, 0, 0}, s / 2.0f, -s / 4.0f, s / 2.0f},
        {"isotropy -1", isoNeg, {1.0f, 1.0f, 0.5f, 0, 0}, s / 2.0f, -s / 4.0f, s / 2.0f},
        {"isotropy 0, tiny contrast", iso0, {1e-30f, 0.0f, 0.0f, 0, 0}, 0.0f, -0.0f, s}, // (0 - s) * 0 is -0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ExpectTensor(Evaluate(k.params, k.point), k.d11, k.d12, k.d22);
    }
}

// g equal to the isotropy takes the formula with the squared isotropy rounded
// to float. 1.1f squared is not a float, so lambda1 comes out small but not 0.
TEST(DiffusionTensor, ContrastEqualToIsotropyUsesTheRoundedSquare)
{
    Params p;
    p.spaceControl = false;
    p.isotropy = 1.1f;
    const float g = 1.1f;
    const double isoSq = double(static_cast<float>(double(g) * double(g)));
    // Guards the choice of 1.1f: if its square were a float, lambda1 would be exactly 0 and the
    // rounding of the square could not be seen.
    ASSERT_NE(isoSq, double(g) * double(g));
    const float lambda1 = static_cast<float>((1.0 - double(g) * double(g) / isoSq) * double(p.sensitivity));
    ASSERT_NE(lambda1, 0.0f);
    const float lambda2 = p.sensitivity;
    // With j22 = 0 the contrast equals j11, so dividing by g cancels and the diagonal is lambda1
    // and lambda2 themselves.
    const TensorElement t = Evaluate(p, {g, 0.0f, 0.3f, 0, 0});
    ExpectTensor(t, lambda1, F(((double(lambda1) - double(lambda2)) * double(0.3f)) / double(g)), lambda2);
}

// Every intermediate named as a float is rounded; the rest stays double.
TEST(DiffusionTensor, GeneralPointsMatchTheFormulaBitForBit)
{
    // Recomputes one tensor from the formula. It has no branch for flat points and divides by g,
    // so a point passed to it needs j11 + j22 different from 0.
    auto reference = [](const Params& p, const Point& pt) {
        float w = 1.0f;
        if (p.spaceControl) {
            const float diff = static_cast<float>(double(pt.current) - double(pt.original));
            const float a = std::fabs(diff);
            // The >= gives weight 0 at a drift equal to the threshold. It also catches a threshold
            // of 0 or below before the division, since the absolute drift is never negative.
            w = a >= p.threshold ? 0.0f : static_cast<float>(1.0 - double(a) / double(p.threshold));
        }
        const double s = p.sensitivity;
        const float isoSq = static_cast<float>(double(p.isotropy) * double(p.isotropy));
        const float g = static_cast<float>(double(pt.j11) + double(pt.j22));
        // The product s * w stays in double here, whereas l2 below rounds the same product to
        // float. Sharing one variable between the two could change the last bit. The comparison is
        // strict, so g equal to the isotropy still takes the formula.
        const float l1 =
            p.isotropy < g ? 0.0f : static_cast<float>((1.0 - double(g) * double(g) / double(isoSq)) * (s * double(w)));
        const float l2 = static_cast<float>(s * double(w));
        TensorElement e;
        e.d11 = static_cast<float>((double(pt.j11) * double(l1) + double(pt.j22) * double(l2)) / double(g));
        e.d12 = static_cast<float>(((double(l1) - double(l2)) * double(pt.j12)) / double(g));
        e.d21 = e.d12;
        e.d22 = static_cast<float>((double(l2) * double(pt.j11) + double(l1) * double(pt.j22)) / double(g));
        return e;
    };
    struct Case {
        Params params;
        Point point;
    };
    const Case cases[] = {
        {{0.9f, 6.0f, 30.0f, true}, {3.7f, 1.3f, -0.6f, 100.0f, 107.25f}},
        {{1.7f, 2.0f, 12.5f, true}, {0.01f, 0.02f, 0.013f, 3.0f, -4.1f}},
        {{0.3f, 0.7f, 30.0f, false}, {0.123f, 0.456f, 0.2f, 0.0f, 99.0f}},
        {{2.9f, 1000.0f, 0.37f, true}, {17.0f, 0.0001f, -1.3f, 200.1f, 200.0f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "j11 " << k.point.j11 << ", j22 " << k.point.j22);
        const TensorElement want = reference(k.params, k.point);
        ExpectTensor(Evaluate(k.params, k.point), want.d11, want.d12, want.d22);
    }
}

// The weight is taken per grid point from both planes extended by one pixel:
// the ring beside a drifted pixel stops as well.
TEST(DiffusionTensor, SpaceControlWeightFollowsEachGridPoint)
{
    FilterWorkspace ws;
    ws.j11 = ConstantPlane(4, 5, 0.0f);
    ws.j22 = ConstantPlane(4, 5, 0.0f);
    ws.j12 = ConstantPlane(4, 5, 0.0f);
    const FloatPlane original = ConstantPlane(2, 3, 0.0f);
    // The left pixel column does not drift and the right one drifts by 50, beyond the default
    // threshold of 30. Grid columns 0 and 1 come from the left pixels and keep weight 1, while
    // columns 2 and 3 come from the right pixels and get weight 0.
    const FloatPlane current = MakePlane(2, 3, [](std::int32_t x, std::int32_t) { return x == 0 ? 0.0f : 50.0f; });
    ComputeDiffusionTensor(original, ws, current);
    const float flat = 2.0f * kDefaultSensitivity;
    for (std::int32_t y = 0; y < 5; ++y)
        for (std::int32_t x = 0; x < 4; ++x) {
            SCOPED_TRACE(testing::Message() << "grid (" << x << ", " << y << ")");
            ExpectTensor(ws.tensor.at(x, y), x <= 1 ? flat : 0.0f, 0.0f, x <= 1 ? flat : 0.0f);
        }
}

TEST(DiffusionTensor, TensorTakesTheSizeOfTheStructureTensorGrid)
{
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{1, 1}, {7, 5}, {2, 9}};
    FilterWorkspace ws;
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        const FloatPlane u = MakePlane(w, h, [](std::int32_t x, std::int32_t y) { return float(x * x + 3 * y); });
        // Must run first, because it fills the j planes whose size and values the next call reads.
        // Passing u as both original and current makes the drift 0.
        ComputeStructureTensor(u, ws);
        ComputeDiffusionTensor(u, ws, u);
        EXPECT_EQ(ws.tensor.height, h + 2);
        EXPECT_EQ(ws.tensor.width, w + 2);
        // Stops the test before the loop below would index through a null pointer.
        ASSERT_NE(ws.tensor.data, nullptr);
        for (std::int32_t y = 0; y < h + 2; ++y)
            for (std::int32_t x = 0; x < w + 2; ++x)
                EXPECT_EQ(Bits(ws.tensor.at(x, y).d12), Bits(ws.tensor.at(x, y).d21));
    }
}
