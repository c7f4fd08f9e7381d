// Refining a mask along the picture's edges, on pictures with a known edge:
// a rough stroke is pulled onto the edge and feathered without crossing it.
#include "state/MaskRefine.h"

#include "FailingAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "TestThreads.h"

namespace sorvane {
namespace {

struct EdgePicture {
    // Grey 50 left of column 60, 200 from it on (or 50 everywhere when
    // flat), noise of +-5; the mask 1 up to column `maskEnd`.
    explicit EdgePicture(int maskEnd, bool flat = false, std::int32_t width = 120, std::int32_t height = 40)
        : w(width), h(height)
    {
        for (FloatPlane* p : {&r, &g, &b, &mask})
            p->Resize(w, h);
        unsigned seed = 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                const float noise = float((seed >> 8) % 11) - 5.0f;
                const float v = (flat || x < kEdge ? 50.0f : 200.0f) + noise;
                r.at(x, y) = g.at(x, y) = b.at(x, y) = v;
                mask.at(x, y) = x < maskEnd ? 1.0f : 0.0f;
            }
        guide = LuminanceGuide(r, g, b);
    }
    // Pixels of mask past the edge (leak) and missing before it (short),
    // per row, on average.
    double Leak(const FloatPlane& m) const { return Sum(m, kEdge, w) / h; }
    double Short(const FloatPlane& m) const { return (double(kEdge) * h - Sum(m, 0, kEdge)) / h; }
    double Sum(const FloatPlane& m, int x0, int x1) const
    {
        double sum = 0.0;
        for (int y = 0; y < h; ++y)
            for (int x = x0; x < x1; ++x)
                sum += m.at(x, y);
        return sum;
    }
    static constexpr int kEdge = 60;
    std::int32_t w, h;
    FloatPlane r, g, b, mask, guide;
};

// A sky over a horizon: a soft gradient with a little noise above, textured
// ground below, the horizon at row 60 give or take 4 along the width; the
// mask a rough stroke over the sky that crosses the horizon by `over`
// pixels, give or take 3.
struct Horizon {
    explicit Horizon(int over)
    {
        for (FloatPlane* p : {&r, &g, &b, &mask})
            p->Resize(w, h);
        unsigned seed = 3;
        const auto next = [&seed](int range) {
            seed = seed * 1103515245u + 12345u;
            return int((seed >> 8) % unsigned(2 * range + 1)) - range;
        };
        for (int x = 0; x < w; ++x) {
            line[x] = 60 + int(std::lround(4.0 * std::sin(x / 15.0)));
            reach[x] = line[x] + over + int(std::lround(3.0 * std::sin(x / 7.0 + 1.0)));
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool sky = y < line[x];
                const float v = sky ? 225.0f - 0.5f * float(y) + float(next(4)) : 80.0f + float(next(15));
                r.at(x, y) = sky ? v - 30.0f : v;
                g.at(x, y) = sky ? v - 10.0f : v + 5.0f;
                b.at(x, y) = sky ? v + 10.0f : v - 20.0f;
                mask.at(x, y) = y < reach[x] ? 1.0f : 0.0f;
            }
        guide = LuminanceGuide(r, g, b);
    }
    // Pixels of mask below the horizon and of sky missing above it, per
    // column on average.
    double Leak(const FloatPlane& m) const
    {
        double sum = 0.0;
        for (int x = 0; x < w; ++x)
            for (int y = line[x]; y < h; ++y)
                sum += m.at(x, y);
        return sum / w;
    }
    double Short(const FloatPlane& m) const
    {
        double sum = 0.0;
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < line[x]; ++y)
                sum += 1.0 - m.at(x, y);
        return sum / w;
    }
    static constexpr int w = 160, h = 120;
    int line[w], reach[w];
    FloatPlane r, g, b, mask, guide;
};

FloatPlane Flat(FloatPlane::Size size, float value)
{
    FloatPlane plane;
    plane.Resize(size);
    for (std::size_t i = 0; i < plane.count(); ++i)
        plane.data[i] = value;
    return plane;
}

void ExpectInUnitRange(const FloatPlane& m)
{
    for (std::size_t i = 0; i < m.count(); ++i)
        ASSERT_TRUE(m.data[i] >= 0.0f && m.data[i] <= 1.0f) << "sample " << i << " is " << m.data[i];
}

TEST(MaskRefine, AStrokeThatMissesTheEdgeEndsOnItWhereFeatheringAloneLeaks)
{
    const struct {
        int maskEnd, radius, feather;
    } rows[] = {
        {70, 12, 3}, // 10 pixels over the edge
        {66, 12, 3}, // 6 over
        {52, 12, 3}, // 8 short: pulled out to the edge
        {70, 24, 6}, // 10 over, a larger brush
        {70, 12, 0}, // pulled, not feathered
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "mask to " << row.maskEnd << ", radius " << row.radius << ", feather " << row.feather);
        const EdgePicture picture(row.maskEnd);
        const EdgeRefine how{row.radius, row.feather, 1e-3};
        const FloatPlane refined = RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, how);
        ExpectInUnitRange(refined);
        EXPECT_LT(picture.Leak(refined), 0.8);
        EXPECT_LT(picture.Short(refined), 1.0);
        EXPECT_GT(refined.at(EdgePicture::kEdge - 4, 20), 0.9f);
        EXPECT_LT(refined.at(EdgePicture::kEdge + 3, 20), 0.1f);
        // The guided filter alone, and a plain feather (the same filter on a
        // flat guide), leave the stroke where it was.
        const FloatPlane flat = Flat(picture.mask.size(), 0.5f);
        for (const FloatPlane* guide : {&picture.guide, &flat}) {
            const FloatPlane feathered = GuidedFilter(*guide, picture.mask, row.radius, 1e-3);
            EXPECT_GT(std::fabs(picture.Leak(feathered) - picture.Short(feathered)), 5.0);
        }
    }
}

TEST(MaskRefine, ARoughStrokeOverTheSkyStopsNearTheHorizon)
{
    // 8 pixels over the textured ground on average: a brush of radius 12
    // or more takes it back to about 1.5, where feathering alone, plain or
    // guided, leaves all of it.
    const Horizon picture(8);
    ASSERT_NEAR(picture.Leak(picture.mask), 8.0, 0.1);
    const FloatPlane flat = Flat(picture.mask.size(), 0.5f);
    for (int radius : {12, 16, 24}) {
        SCOPED_TRACE(::testing::Message() << "radius " << radius);
        const int feather = std::max(1, radius / 4);
        const FloatPlane refined =
            RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, EdgeRefine{radius, feather, 1e-3});
        ExpectInUnitRange(refined);
        EXPECT_LT(picture.Leak(refined), 2.0);
        EXPECT_LT(picture.Short(refined), 0.8);
        for (const FloatPlane* guide : {&picture.guide, &flat})
            EXPECT_GT(picture.Leak(GuidedFilter(*guide, picture.mask, feather, 1e-3)), 8.0);
    }
}

TEST(MaskRefine, FeatheringKeepsTheEdgesStepAndSoftensAStrokesEndInAFlatArea)
{
    // A mask that ends on the edge: a plain feather spreads it over the edge,
    // the guided one keeps it there.
    const EdgePicture onEdge(EdgePicture::kEdge);
    const FloatPlane flat = Flat(onEdge.mask.size(), 0.5f);
    const FloatPlane guided = GuidedFilter(onEdge.guide, onEdge.mask, 8, 1e-3);
    const FloatPlane plain = GuidedFilter(flat, onEdge.mask, 8, 1e-3);
    ExpectInUnitRange(guided);
    EXPECT_LT(onEdge.Leak(guided), 0.3);
    EXPECT_LT(onEdge.Short(guided), 0.3);
    EXPECT_GT(onEdge.Leak(plain), 2.0);
    // On a flat picture the mask's end is softened where it was.
    const EdgePicture flatPicture(70, true);
    const FloatPlane soft =
        RefineMaskByEdges(flatPicture.mask, flatPicture.r, flatPicture.g, flatPicture.b, EdgeRefine{12, 4, 1e-3});
    EXPECT_NEAR(flatPicture.Sum(soft, 0, flatPicture.w) / flatPicture.h, 70.0, 0.5);
    int between = 0;
    for (int x = 0; x < flatPicture.w; ++x)
        between += soft.at(x, 20) > 0.1f && soft.at(x, 20) < 0.9f;
    EXPECT_GE(between, 4) << "a soft edge, not a step";
}

TEST(MaskRefine, PartsOfTheMaskWhollyOnOrOffStayExactly)
{
    const EdgePicture picture(20);
    for (float value : {0.0f, 1.0f}) {
        const FloatPlane whole = Flat(picture.mask.size(), value);
        const FloatPlane refined = RefineMaskByEdges(whole, picture.r, picture.g, picture.b, EdgeRefine{});
        for (std::size_t i = 0; i < refined.count(); ++i)
            ASSERT_EQ(refined.data[i], value) << i;
    }
    // Far from the mask's edge, edge in the picture or not.
    const FloatPlane refined = RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, EdgeRefine{8, 2, 1e-3});
    for (int y = 0; y < picture.h; ++y) {
        EXPECT_EQ(refined.at(5, y), 1.0f);
        EXPECT_EQ(refined.at(40, y), 0.0f);
        EXPECT_EQ(refined.at(EdgePicture::kEdge, y), 0.0f);
        EXPECT_EQ(refined.at(100, y), 0.0f);
    }
}

TEST(MaskRefine, AStrokesFarEndInAFlatAreaLeavesNoHoleInside)
{
    // A stroke over columns 45 to 105 on a clean edge at 100, refined with
    // the brush's radius of 30: the windows that hold a sliver of the flat
    // area beyond its left end must not pull the stroke's own dark pixels out.
    FloatPlane grey, mask;
    grey.Resize(200, 60);
    mask.Resize(200, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 200; ++x) {
            grey.at(x, y) = x < 100 ? 50.0f : 200.0f;
            mask.at(x, y) = x >= 45 && x <= 105 ? 1.0f : 0.0f;
        }
    const FloatPlane refined = RefineMaskByEdges(mask, grey, grey, grey, EdgeRefine{30, 7, 1e-3});
    for (int x = 60; x < 100; ++x)
        EXPECT_GT(refined.at(x, 30), 0.92f) << "column " << x;
    for (int x = 100; x < 200; ++x)
        EXPECT_LT(refined.at(x, 30), 0.02f) << "column " << x;
}

TEST(MaskRefine, ANaNInThePictureOrTheMaskStaysWhereItIs)
{
    // A float picture can hold a NaN; added to a running sum it would spoil
    // every window after it.
    const EdgePicture clean(66, false, 120, 200);
    const EdgeRefine how{8, 2, 1e-3};
    const FloatPlane expected = RefineMaskByEdges(clean.mask, clean.r, clean.g, clean.b, how);
    EdgePicture spoilt(66, false, 120, 200);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    spoilt.r.at(64, 10) = nan;
    spoilt.mask.at(30, 12) = nan;
    const FloatPlane refined = RefineMaskByEdges(spoilt.mask, spoilt.r, spoilt.g, spoilt.b, how);
    ExpectInUnitRange(refined);
    ExpectInUnitRange(GuidedFilter(clean.guide, spoilt.mask, 4, 1e-3));
    for (int y = 40; y < spoilt.h; ++y)
        for (int x = 0; x < spoilt.w; ++x)
            ASSERT_NEAR(refined.at(x, y), expected.at(x, y), 1e-6) << x << ", " << y;
}

// The filters written out window by window, in double.
double WindowMean(const std::vector<double>& v, int w, int h, int x, int y, int r)
{
    double sum = 0.0;
    int count = 0;
    for (int yy = std::max(y - r, 0); yy <= std::min(y + r, h - 1); ++yy)
        for (int xx = std::max(x - r, 0); xx <= std::min(x + r, w - 1); ++xx, ++count)
            sum += v[std::size_t(yy) * std::size_t(w) + std::size_t(xx)];
    return sum / count;
}

std::vector<double> PlainGuided(const FloatPlane& guide, const FloatPlane& p, int r, double eps)
{
    const int w = p.width, h = p.height;
    const std::size_t n = p.count();
    std::vector<double> I(n), P(n), II(n), IP(n), a(n), b(n), q(n);
    for (std::size_t i = 0; i < n; ++i) {
        I[i] = guide.data[i];
        P[i] = p.data[i];
        II[i] = I[i] * I[i];
        IP[i] = I[i] * P[i];
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double mI = WindowMean(I, w, h, x, y, r), mP = WindowMean(P, w, h, x, y, r);
            const double var = WindowMean(II, w, h, x, y, r) - mI * mI;
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            a[i] = (WindowMean(IP, w, h, x, y, r) - mI * mP) / (var + eps);
            b[i] = mP - a[i] * mI;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            q[i] = std::clamp(WindowMean(a, w, h, x, y, r) * I[i] + WindowMean(b, w, h, x, y, r), 0.0, 1.0);
        }
    return q;
}

TEST(MaskRefine, GuidedFilterMatchesTheWindowByWindowFormOnAnyShape)
{
    const struct {
        std::int32_t w, h;
        int radius;
    } shapes[] = {{1, 9, 2}, {9, 1, 2}, {1, 1, 3}, {7, 5, 1}, {13, 6, 40}, {17, 150, 2}, {31, 23, 4}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h << ", radius " << s.radius);
        FloatPlane guide, p;
        guide.Resize(s.w, s.h);
        p.Resize(s.w, s.h);
        unsigned seed = 7;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                seed = seed * 1103515245u + 12345u;
                guide.at(x, y) = float((x > s.w / 2 ? 0.7 : 0.2) + double((seed >> 8) % 100) / 1000.0);
                p.at(x, y) = float((seed >> 12) % 5) / 4.0f;
            }
        const FloatPlane fast = GuidedFilter(guide, p, s.radius, 1e-3);
        const std::vector<double> plain = PlainGuided(guide, p, s.radius, 1e-3);
        ASSERT_EQ(fast.count(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
            ASSERT_NEAR(fast.data[i], plain[i], 2e-5)
                << "pixel " << i % std::size_t(s.w) << ", " << i / std::size_t(s.w);
    }
}

TEST(MaskRefine, TheResultDoesNotDependOnTheThreadCount)
{
    // Tall enough for many bands of rows.
    const EdgePicture picture(66, false, 90, 700);
    const EdgeRefine how{5, 2, 1e-3};
    const FloatPlane alone = RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, how);
    for (int threads : testing::AllowedThreadCounts({1, 3, 8})) {
        FilterEngine engine(threads);
        const FloatPlane spread = RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, how, &engine);
        ASSERT_EQ(spread.count(), alone.count());
        for (std::size_t i = 0; i < alone.count(); ++i)
            ASSERT_EQ(spread.data[i], alone.data[i]) << threads << " threads, sample " << i;
    }
}

TEST(MaskRefine, AnAllocationThatFailsComesOutAsBadAlloc)
{
    // On the calling thread alone, and with the engine's threads (where the
    // calling thread's own allocations are the ones counted): whenever one
    // fails, std::bad_alloc comes out, never a mask.
    const EdgePicture picture(66, false, 90, 300);
    FilterEngine engine(testing::MostTestThreads(2));
    for (FilterEngine* spread : {static_cast<FilterEngine*>(nullptr), &engine}) {
        std::int64_t count = 0;
        {
            testalloc::Injector counting;
            RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, EdgeRefine{}, spread);
            count = counting.Count();
        }
        ASSERT_GT(count, 4);
        for (std::int64_t k = 0; k < count; ++k) {
            testalloc::Injector inject;
            inject.FailAt(k);
            bool threw = false;
            try {
                RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, EdgeRefine{}, spread);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            EXPECT_EQ(threw, inject.Failed()) << "allocation " << k << (spread ? " with the engine" : "");
        }
    }
}

TEST(MaskRefine, BadArgumentsAreRefused)
{
    const EdgePicture picture(66);
    FloatPlane other;
    other.Resize(10, 10);
    EXPECT_THROW(RefineMaskByEdges(other, picture.r, picture.g, picture.b, EdgeRefine{}), std::invalid_argument);
    EXPECT_THROW(GuidedFilter(picture.guide, other, 4, 1e-3), std::invalid_argument);
    EXPECT_THROW(LuminanceGuide(picture.r, other, picture.b), std::invalid_argument);
    for (double eps : {0.0, -1e-3, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(GuidedFilter(picture.guide, picture.mask, 4, eps), std::invalid_argument) << eps;
        EXPECT_THROW(PullMaskToEdges(picture.mask, picture.guide, 4, eps), std::invalid_argument) << eps;
    }
    for (float sample : {std::numeric_limits<float>::quiet_NaN(), 1.5f, -0.1f}) {
        FloatPlane guide;
        guide.CopyFrom(picture.guide);
        guide.at(3, 4) = sample;
        EXPECT_THROW(GuidedFilter(guide, picture.mask, 4, 1e-3), std::invalid_argument) << sample;
        EXPECT_THROW(PullMaskToEdges(picture.mask, guide, 4, 1e-3), std::invalid_argument) << sample;
    }
    EXPECT_TRUE(RefineMaskByEdges(FloatPlane(), FloatPlane(), FloatPlane(), FloatPlane(), EdgeRefine{}).empty());
}

} // namespace
} // namespace sorvane
