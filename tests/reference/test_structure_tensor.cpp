#include "FilterTestSupport.h"

#include "reference/BorderExtension.h"
#include "reference/StructureTensor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

using namespace sorvane;
using sorvane::test::Bits;
using sorvane::test::ConstantPlane;
using sorvane::test::MakePlane;
using sorvane::test::Scrambled;
using sorvane::test::WideRange;

namespace {

using Stencil = bool (*)(const FloatPlane&, const PlaneRegion&, FloatPlane&);

struct NamedStencil {
    const char* name;
    Stencil fn;
};

const std::array<NamedStencil, 3> kStencils = {{
    {"DerivativeX", DerivativeX},
    {"DerivativeY", DerivativeY},
    {"SmoothBinomial3x3", SmoothBinomial3x3},
}};

void ExpectAllZero(const FloatPlane& p, const char* name)
{
    for (std::int32_t y = 0; y < p.height; ++y)
        for (std::int32_t x = 0; x < p.width; ++x)
            ASSERT_EQ(Bits(p.at(x, y)), 0u) << name << " at (" << x << ", " << y << ") is " << p.at(x, y);
}

} // namespace

// From three rows up the border of 2 is constant too. Lower planes get zero
// corner cells from the border extension, so their ring is not flat.
TEST(StructureTensor, ConstantPlaneGivesZeroTensorIncludingTheRing)
{
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{1, 3}, {1, 4}, {5, 3}, {6, 4}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        FilterWorkspace ws;
        ComputeStructureTensor(ConstantPlane(w, h, 37.3f), ws);
        for (const FloatPlane* p : {&ws.j11, &ws.j22, &ws.j12}) {
            EXPECT_EQ(p->width, w + 2);
            EXPECT_EQ(p->height, h + 2);
        }
        ExpectAllZero(ws.j11, "j11");
        ExpectAllZero(ws.j22, "j22");
        ExpectAllZero(ws.j12, "j12");
    }
}

// A step from a to b between columns c - 1 and c (or rows, when transposed):
// Ix = d/2 on grid columns c and c + 1 before smoothing; after smoothing j11 is
// d^2/16 on grid columns c - 1 and c + 2 and 3 d^2/16 on c and c + 1.
TEST(StructureTensor, StepEdgeGivesTheBinomialSpreadOfTheSquaredDerivative)
{
    struct Case {
        std::int32_t c;
        float a, b;
        float outer, inner; // expected d^2/16 and 3 d^2/16
    };
    const Case cases[] = {
        {4, 0.0f, 10.0f, 6.25f, 18.75f},
        {3, 7.0f, 3.0f, 1.0f, 3.0f}, // falling step, d = -4
        {5, 0.0f, 10.0f, 6.25f, 18.75f},
        {2, 0.0f, 10.0f, 6.25f, 18.75f}, // vertical only: as near the left edge as allowed
        {6, 0.0f, 10.0f, 6.25f, 18.75f}, // and as near the right edge (W - 2)
    };
    const std::int32_t W = 8, H = 5;
    for (bool vertical : {true, false}) {
        for (const Case& k : cases) {
            // The corner blocks mirror rows 1 and 2 about the edge row: a
            // horizontal step nearer than that reaches them and bends the ring.
            if (!vertical && (k.c < 3 || k.c > W - 3))
                continue;
            SCOPED_TRACE(testing::Message() << (vertical ? "vertical" : "horizontal") << " step at " << k.c << ", "
                                            << k.a << " -> " << k.b);
            const std::int32_t w = vertical ? W : H, h = vertical ? H : W;
            const FloatPlane u =
                MakePlane(w, h, [&](std::int32_t x, std::int32_t y) { return (vertical ? x : y) < k.c ? k.a : k.b; });

            // Derivatives before smoothing, on the same padded plane the stage uses.
            FloatPlane padded, ix, iy;
            ExtendBorders(BorderSpec::Uniform(2), u, padded);
            const PlaneRegion R{1, 1, w + 2, h + 2};
            ASSERT_TRUE(DerivativeX(padded, R, ix));
            ASSERT_TRUE(DerivativeY(padded, R, iy));
            const FloatPlane& across = vertical ? ix : iy;
            const FloatPlane& along = vertical ? iy : ix;
            const float half = (k.b - k.a) / 2.0f;
            for (std::int32_t y = 0; y < h + 2; ++y)
                for (std::int32_t x = 0; x < w + 2; ++x) {
                    const std::int32_t g = vertical ? x : y;
                    const float expected = (g == k.c || g == k.c + 1) ? half : 0.0f;
                    ASSERT_EQ(across.at(x, y), expected) << "derivative across the edge at (" << x << ", " << y << ")";
                    ASSERT_EQ(along.at(x, y), 0.0f) << "derivative along the edge at (" << x << ", " << y << ")";
                }

            FilterWorkspace ws;
            ComputeStructureTensor(u, ws);
            const FloatPlane& jAcross = vertical ? ws.j11 : ws.j22;
            const FloatPlane& jAlong = vertical ? ws.j22 : ws.j11;
            for (std::int32_t y = 0; y < h + 2; ++y)
                for (std::int32_t x = 0; x < w + 2; ++x) {
                    const std::int32_t g = vertical ? x : y;
                    float expected = 0.0f;
                    if (g == k.c - 1 || g == k.c + 2)
                        expected = k.outer;
                    else if (g == k.c || g == k.c + 1)
                        expected = k.inner;
                    ASSERT_EQ(jAcross.at(x, y), expected) << "at grid (" << x << ", " << y << ")";
                    ASSERT_EQ(jAlong.at(x, y), 0.0f) << "at grid (" << x << ", " << y << ")";
                    ASSERT_EQ(ws.j12.at(x, y), 0.0f) << "at grid (" << x << ", " << y << ")";
                }
        }
    }
}

TEST(StructureTensor, OnePixelPlaneGivesThreeByThreeResults)
{
    FilterWorkspace ws;
    ComputeStructureTensor(ConstantPlane(1, 1, 200.0f), ws);
    for (const FloatPlane* p : {&ws.j11, &ws.j22, &ws.j12}) {
        EXPECT_EQ(p->width, 3);
        EXPECT_EQ(p->height, 3);
        EXPECT_NE(p->data, nullptr);
    }
}

TEST(StructureTensor, RepeatedCallIsBitIdenticalAndKeepsResultStorage)
{
    const FloatPlane u =
        MakePlane(9, 6, [](std::int32_t x, std::int32_t y) { return Scrambled(std::uint32_t(x + 9 * y)); });
    FilterWorkspace ws;
    ComputeStructureTensor(u, ws);
    FloatPlane first11, first22, first12;
    first11.CopyFrom(ws.j11);
    first22.CopyFrom(ws.j22);
    first12.CopyFrom(ws.j12);
    const float* storage[] = {ws.j11.data.get(), ws.j22.data.get(), ws.j12.data.get()};

    ComputeStructureTensor(u, ws);
    EXPECT_EQ(ws.j11.data.get(), storage[0]);
    EXPECT_EQ(ws.j22.data.get(), storage[1]);
    EXPECT_EQ(ws.j12.data.get(), storage[2]);
    const std::pair<const FloatPlane*, const FloatPlane*> pairs[] = {
        {&first11, &ws.j11}, {&first22, &ws.j22}, {&first12, &ws.j12}};
    for (auto [before, after] : pairs)
        for (std::size_t i = 0; i < before->count(); ++i)
            ASSERT_EQ(Bits(before->data[i]), Bits(after->data[i])) << "element " << i;
}

// The terms of each stencil are summed in a fixed order. Each source puts
// huge values that cancel within the stencil beside small ones with full
// mantissas: the small terms added while the partial sum is huge lose bits, so
// any other order gives a different float.
TEST(StructureTensor, StencilsSumTheirTermsInTheStatedOrder)
{
    const float L = std::ldexp(1.0f, 40);
    using Formula = double (*)(double, double, double, double, double, double, double, double, double);
    using Source = float (*)(std::int32_t, std::int32_t, float);
    struct Case {
        NamedStencil stencil;
        Source source;
        Formula formula; // arguments NW, N, NE, W, C, E, SW, S, SE
    };
    const Case cases[] = {
        {kStencils[0], // huge odd rows: W and E cancel, or NE/NW and SW/SE
         [](std::int32_t x, std::int32_t y, float big) {
             return y % 2 ? big : WideRange(std::uint32_t(x + 7 * y + 100));
         },
         [](double NW, double, double NE, double W, double, double E, double SW, double, double SE) {
             return (((((NE - NW) - 2.0 * W) + 2.0 * E) - SW) + SE) * 0.125;
         }},
        {kStencils[1], // huge odd columns: the corners cancel across the centre row
         [](std::int32_t x, std::int32_t y, float big) {
             return x % 2 ? big : WideRange(std::uint32_t(x + 7 * y + 100));
         },
         [](double NW, double N, double NE, double, double, double, double SW, double S, double SE) {
             const double t = (2.0 * N + NW) + NE;
             return (((SW - t) + 2.0 * S) + SE) * 0.125;
         }},
        {kStencils[2], // +big and -big in alternate odd columns cancel along each row
         [](std::int32_t x, std::int32_t y, float big) {
             return x % 4 == 1 ? big : (x % 4 == 3 ? -big : WideRange(std::uint32_t(x + 7 * y + 100)));
         },
         [](double NW, double N, double NE, double W, double C, double E, double SW, double S, double SE) {
             return ((((((((2.0 * N + NW) + NE) + 2.0 * W) + 4.0 * C) + 2.0 * E) + SW) + 2.0 * S) + SE) * 0.0625;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stencil.name);
        const FloatPlane src = MakePlane(9, 7, [&](std::int32_t x, std::int32_t y) { return k.source(x, y, L); });
        const PlaneRegion region{1, 1, 7, 5};
        auto v = [&](std::int32_t x, std::int32_t y) { return double(src.at(x, y)); };
        FloatPlane out;
        ASSERT_TRUE(k.stencil.fn(src, region, out));
        ASSERT_EQ(out.width, region.width);
        ASSERT_EQ(out.height, region.height);
        for (std::int32_t j = 0; j < region.height; ++j)
            for (std::int32_t i = 0; i < region.width; ++i) {
                const std::int32_t x = region.x + i, y = region.y + j;
                const float expected =
                    static_cast<float>(k.formula(v(x - 1, y - 1), v(x, y - 1), v(x + 1, y - 1), v(x - 1, y), v(x, y),
                                                 v(x + 1, y), v(x - 1, y + 1), v(x, y + 1), v(x + 1, y + 1)));
                ASSERT_EQ(Bits(out.at(i, j)), Bits(expected)) << "output (" << i << ", " << j << ")";
            }
    }
}

TEST(StructureTensor, StencilRegionMustLeaveOnePixelOfSourceAllRound)
{
    const FloatPlane src = ConstantPlane(6, 5, 1.0f);
    struct Case {
        const char* what;
        PlaneRegion region;
        bool fits;
    };
    const Case cases[] = {
        {"x = 0", {0, 1, 4, 3}, false},
        {"y = 0", {1, 0, 4, 3}, false},
        {"one pixel too wide", {1, 1, 5, 3}, false},
        {"one pixel too tall", {1, 1, 4, 4}, false},
        {"shifted one too far right", {2, 1, 4, 3}, false},
        {"largest region", {1, 1, 4, 3}, true},
        {"snug at the far corner", {2, 2, 3, 2}, true},
    };
    for (const NamedStencil& s : kStencils)
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << s.name << ", " << k.what);
            FloatPlane out = MakePlane(2, 2, [](std::int32_t x, std::int32_t y) { return float(-1 - x - 2 * y); });
            const float* storage = out.data.get();
            EXPECT_EQ(s.fn(src, k.region, out), k.fits);
            if (k.fits) {
                EXPECT_EQ(out.width, k.region.width);
                EXPECT_EQ(out.height, k.region.height);
            } else {
                EXPECT_EQ(out.data.get(), storage);
                ASSERT_EQ(out.width, 2);
                ASSERT_EQ(out.height, 2);
                for (std::int32_t y = 0; y < 2; ++y)
                    for (std::int32_t x = 0; x < 2; ++x)
                        EXPECT_EQ(out.at(x, y), float(-1 - x - 2 * y));
            }
        }
}
