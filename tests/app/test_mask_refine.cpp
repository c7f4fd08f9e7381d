// Edge-aware refinement of a mask, on a picture with a known edge: a rough
// stroke that overshoots the edge is pulled back onto it.
#include "MaskRefine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

struct EdgePicture {
    // Dark left of column 60, bright from it on, with a little noise; the
    // mask 1 up to column `maskEnd`.
    EdgePicture(int maskEnd, bool flat = false)
    {
        for (FloatPlane* p : {&r, &g, &b, &mask})
            p->Resize(w, h);
        unsigned seed = 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                const float noise = float((seed >> 8) % 11) - 5.0f;
                const float v = (flat || x < 60 ? 50.0f : 200.0f) + noise;
                r.at(x, y) = g.at(x, y) = b.at(x, y) = v;
                mask.at(x, y) = x < maskEnd ? 1.0f : 0.0f;
            }
    }
    // Mean distance from the true mask (1 left of the edge) over columns 40 to 89.
    double Error(const FloatPlane& m) const
    {
        double sum = 0.0;
        int count = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 40; x < 90; ++x, ++count)
                sum += std::fabs(m.at(x, y) - (x < 60 ? 1.0 : 0.0));
        return sum / count;
    }
    static constexpr int w = 120, h = 40;
    FloatPlane r, g, b, mask;
};

TEST(MaskRefine, AStrokeOvershootingAnEdgeStopsAtItWithinTheRadius)
{
    const struct {
        int maskEnd, radius;
        double maxErrorAfter;
    } rows[] = {
        {70, 12, 0.02}, // 10 pixels over: error 0.2 before
        {66, 12, 0.02}, // 6 over
        {52, 12, 0.03}, // 8 short: pulled out to the edge
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "mask to " << row.maskEnd << ", radius " << row.radius);
        const EdgePicture picture(row.maskEnd);
        const FloatPlane refined = RefineMaskByEdges(picture.mask, picture.r, picture.g, picture.b, row.radius);
        EXPECT_GT(picture.Error(picture.mask), 0.1);
        EXPECT_LT(picture.Error(refined), row.maxErrorAfter);
        EXPECT_GT(refined.at(50, 20), 0.97f);
        EXPECT_LT(refined.at(64, 20), 0.05f);
        for (std::size_t i = 0; i < refined.count(); ++i)
            ASSERT_TRUE(refined.data[i] >= 0.0f && refined.data[i] <= 1.0f);
    }
}

TEST(MaskRefine, WithoutAnEdgeOrAwayFromTheStrokeTheMaskStays)
{
    // A flat picture: the mask's own edge stays where it was.
    const EdgePicture flat(70, true);
    const FloatPlane same = RefineMaskByEdges(flat.mask, flat.r, flat.g, flat.b, 12);
    for (int x = 0; x < EdgePicture::w; ++x)
        EXPECT_NEAR(same.at(x, 20), flat.mask.at(x, 20), 0.05) << x;
    // Far from the mask's edge nothing changes, edge in the picture or not.
    const EdgePicture edge(20);
    const FloatPlane refined = RefineMaskByEdges(edge.mask, edge.r, edge.g, edge.b, 8);
    EXPECT_EQ(refined.at(5, 20), 1.0f);
    EXPECT_EQ(refined.at(60, 20), 0.0f);
    EXPECT_EQ(refined.at(100, 20), 0.0f);
}

} // namespace
} // namespace sorvane
