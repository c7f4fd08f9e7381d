// The 8-bit picture the view uploads: bytes as OpenGL makes them, tiles and
// the reduced levels.

#include "DisplayImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace sorvane {
namespace {

TEST(DisplayByte, RoundsLikeOpenGLAndClamps)
{
    // The fraction is scaled by 255, so 0.3 / 255 gives 0 and 0.7 / 255 gives 1. NaN needs its own
    // row because each ordered comparison with it is false, and a plain clamp could let it
    // through.
    const struct {
        float fraction;
        int expected;
    } cases[] = {
        {0.0f, 0},
        {1.0f, 255},
        {-0.5f, 0},
        {7.0f, 255},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
        {0.5f, 128}, // 127.5 rounds to even
        {0.3f / 255.0f, 0},
        {0.7f / 255.0f, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayByte(c.fraction), c.expected) << c.fraction;
    // Every byte the display buffer can hold for a loaded picture comes back.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(DisplayByte(static_cast<float>(double(b) / 255.0)), b);
}

TEST(DisplayImage, TilesAndLevelsCoverThePicture)
{
    // 5 x 3 pixels, red = x * 50, green = y * 100, blue = 7, in tiles of 4.
    FloatPlane display;
    // The display buffer holds three samples a pixel, side by side, so 5 pixels need a width of
    // 15.
    display.Resize(15, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            // Stored as fractions of 1, unlike the colour planes further down, which hold 0 to
            // 255.
            display.at(3 * x, y) = static_cast<float>(x * 50 / 255.0);
            display.at(3 * x + 1, y) = static_cast<float>(y * 100 / 255.0);
            display.at(3 * x + 2, y) = static_cast<float>(7 / 255.0);
        }
    // Tiles of 4 cut the 5 x 3 picture into one of 4 x 3 and one of 1 x 3 at its right edge; the
    // last tile is not padded.
    const auto image = MakeDisplayImage(display, 4);
    ASSERT_EQ(image->width, 5);
    ASSERT_EQ(image->height, 3);
    ASSERT_EQ(image->tiles.size(), 2u);
    const DisplayTile& left = image->tiles[0];
    const DisplayTile& right = image->tiles[1];
    EXPECT_EQ(right.x, 4);
    EXPECT_EQ(right.y, 0);
    // Level sizes halve, rounded down, never below 1.
    ASSERT_EQ(left.levels.size(), 3u);
    // 4 x 3 becomes 2 x 1 and then 1 x 1, which makes the three levels.
    EXPECT_EQ(left.levels[1].width, 2);
    EXPECT_EQ(left.levels[1].height, 1);
    EXPECT_EQ(left.levels[2].width, 1);
    EXPECT_EQ(right.levels.size(), 2u); // 1 x 3, then 1 x 1
    // Levels are packed row by row, four bytes a pixel. In the 4 wide level the red of pixel (3,
    // 2) is at byte (2 * 4 + 3) * 4 = 44.
    const auto px = [](const DisplayLevel& level, int x, int y, int c) {
        return int(level.rgba[(std::size_t(y) * std::size_t(level.width) + std::size_t(x)) * 4 + std::size_t(c)]);
    };
    EXPECT_EQ(px(left.levels[0], 3, 2, 0), 150);
    EXPECT_EQ(px(left.levels[0], 3, 2, 1), 200);
    EXPECT_EQ(px(left.levels[0], 3, 2, 2), 7);
    // The buffer has no alpha, so the conversion fills in 255.
    EXPECT_EQ(px(left.levels[0], 3, 2, 3), 255);
    // Coordinates count from the tile's own corner: column 0 here is column 4 of the picture, so
    // the red is 4 * 50 = 200.
    EXPECT_EQ(px(right.levels[0], 0, 1, 0), 200);
    // The first reduced pixel averages the top-left 2 x 2 block: red (0+50+0+50)/4, green (0+0+100+100)/4.
    EXPECT_EQ(px(left.levels[1], 0, 0, 0), 25);
    EXPECT_EQ(px(left.levels[1], 0, 0, 1), 50);

    // From the colour planes the same bytes come out.
    FloatPlane r, g, b;
    r.Resize(5, 3);
    g.Resize(5, 3);
    b.Resize(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            r.at(x, y) = float(x * 50);
            g.at(x, y) = float(y * 100);
            b.at(x, y) = 7.0f;
        }
    const auto fromPlanes = MakeDisplayImage(r, g, b, 4);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t l = 0; l < image->tiles[t].levels.size(); ++l)
            EXPECT_EQ(fromPlanes->tiles[t].levels[l].rgba, image->tiles[t].levels[l].rgba) << t << " " << l;

    // A picture without pixels still gives an image object, one that reports itself empty, so the
    // result can be used without a null check.
    EXPECT_TRUE(MakeDisplayImage(FloatPlane{}, 4)->empty());
}

TEST(DisplayImage, PlanesGiveTheDisplayBuffersBytesForEverySampleAlsoWhenRefilled)
{
    // Wide enough for the sixteen-pixel blocks and a remainder; samples at and
    // beside every rounding edge, out of range and NaN.
    const int w = 37, h = 5;
    FloatPlane r, g, b, display;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(w, h);
    display.Resize(3 * w, h);
    // Values a float step or so from a half are here because a shortcut, such as adding 0.5 and
    // truncating, can round them to the wrong side.
    const float edges[] = {-3.0f,  -0.0f,      0.0f,   0.49999997f, 0.5f,         0.50000006f,
                           1.5f,   2.5f,       127.5f, 128.49998f,  254.5f,       254.50002f,
                           255.0f, 255.00002f, 300.0f, 1e30f,       std::nanf("")};
    int i = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (FloatPlane* p : {&r, &g, &b}) {
                // The red of each pixel takes the next of the 17 edges, which therefore drift
                // through the sixteen-pixel blocks; green and blue take plain values such as 5.25
                // for i = 5.
                const float v = (i % 3 == 0) ? edges[(i / 3) % std::size(edges)] : float(i % 256) + 0.25f * (i % 4);
                p->at(x, y) = v;
                const int c = p == &r ? 0 : p == &g ? 1 : 2;
                // Divides as double and narrows afterwards. Dividing in float could move a value
                // that lies beside a rounding edge.
                display.at(3 * x + c, y) = static_cast<float>(double(v) / 255.0);
                ++i;
            }
    const auto expected = MakeDisplayImage(display, 16);
    auto fromPlanes = MakeDisplayImage(r, g, b, 16);
    const auto same = [&](const DisplayImage& image) {
        ASSERT_EQ(image.tiles.size(), expected->tiles.size());
        for (std::size_t t = 0; t < image.tiles.size(); ++t)
            for (std::size_t l = 0; l < image.tiles[t].levels.size(); ++l)
                EXPECT_EQ(image.tiles[t].levels[l].rgba, expected->tiles[t].levels[l].rgba) << t << " " << l;
    };
    same(*fromPlanes);
    // Refilled in place from other planes, then from these again: no trace of the other.
    FloatPlane zero;
    zero.Resize(w, h);
    // Remembers the address, to show further down that the image handed in was reused and not
    // replaced.
    const DisplayImage* storage = fromPlanes.get();
    // Black in between: a byte that the next refill failed to write would stay 0 and differ.
    fromPlanes = MakeDisplayImage(zero, zero, zero, 16, std::move(fromPlanes));
    fromPlanes = MakeDisplayImage(r, g, b, 16, std::move(fromPlanes));
    EXPECT_EQ(fromPlanes.get(), storage);
    same(*fromPlanes);
}

TEST(DisplayImage, ARefilledRegionEqualsAFreshConversionInEveryLevel)
{
    // Odd sizes over several tiles, so that regions cross tile edges and
    // reduced levels lose a column or row.
    const std::int32_t w = 37, h = 29, tile = 16;
    FloatPlane display;
    display.Resize(3 * w, h);
    unsigned seed = 7;
    const auto next = [&seed] {
        // A fixed seed and wrapping unsigned arithmetic give the same samples on each run. The low
        // eight bits are dropped because they repeat soonest in this kind of generator.
        seed = seed * 1103515245u + 12345u;
        return float((seed >> 8) % 1000) / 999.0f;
    };
    for (std::size_t i = 0; i < display.count(); ++i)
        display.data[i] = next();
    // The ends x1 and y1 are exclusive. The regions cover a single pixel, the corner where four
    // tiles meet at 16, the picture's far corner, one larger than the picture and the last column
    // alone.
    struct Region {
        std::int32_t x0, y0, x1, y1;
    } regions[] = {{0, 0, 1, 1}, {3, 5, 9, 8}, {14, 14, 19, 18}, {30, 20, 37, 29}, {-5, -5, 60, 60}, {36, 0, 37, 29}};
    for (const Region& r : regions) {
        // Made before the samples change, so any level the refill misses still holds old bytes.
        auto image = MakeDisplayImage(display, tile);
        // The loops clamp because the buffer has no samples outside the picture, but the refill
        // below gets the region unclamped and has to cut it itself.
        for (std::int32_t y = std::max(r.y0, 0); y < std::min(r.y1, h); ++y)
            for (std::int32_t x = std::max(3 * r.x0, 0); x < std::min(3 * r.x1, 3 * w); ++x)
                display.at(x, y) = next();
        std::vector<std::size_t> touched;
        RefillDisplayRegion(*image, display, r.x0, r.y0, r.x1, r.y1, [&](std::size_t i) { touched.push_back(i); });
        const auto fresh = MakeDisplayImage(display, tile);
        ASSERT_EQ(image->tiles.size(), fresh->tiles.size());
        for (std::size_t t = 0; t < fresh->tiles.size(); ++t)
            for (std::size_t l = 0; l < fresh->tiles[t].levels.size(); ++l)
                ASSERT_TRUE(image->tiles[t].levels[l].rgba == fresh->tiles[t].levels[l].rgba)
                    << "region " << r.x0 << "," << r.y0 << " tile " << t << " level " << l;
        // The callback has to be called at least once, or the caller would not learn that
        // something changed.
        EXPECT_FALSE(touched.empty());
    }
}

TEST(DisplayImage, PlanesRefilledInARegionOrMadeFromRowsEqualAFreshConversion)
{
    // The window keeps no display buffer: a brush's region is refilled from
    // the output planes, and the mask's overlay is made from rows.
    const std::int32_t w = 37, h = 29, tile = 16;
    FloatPlane r, g, b, display;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(w, h);
    display.Resize(3 * w, h);
    unsigned seed = 11;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Reaches below 0 and above 255, so the clamping is tested along with the rounding.
        return float((seed >> 8) % 2600) / 10.0f - 2.0f; // -2 .. 258, with fractions
    };
    for (FloatPlane* p : {&r, &g, &b})
        for (std::size_t i = 0; i < p->count(); ++i)
            p->data[i] = next();
    const auto same = [](const DisplayImage& a, const DisplayImage& b, const char* what) {
        ASSERT_EQ(a.tiles.size(), b.tiles.size()) << what;
        for (std::size_t t = 0; t < a.tiles.size(); ++t)
            for (std::size_t l = 0; l < a.tiles[t].levels.size(); ++l)
                ASSERT_TRUE(a.tiles[t].levels[l].rgba == b.tiles[t].levels[l].rgba)
                    << what << " tile " << t << " level " << l;
    };
    struct Region {
        std::int32_t x0, y0, x1, y1;
    } regions[] = {{0, 0, 1, 1}, {14, 14, 19, 18}, {30, 20, 37, 29}, {-5, -5, 60, 60}};
    for (const Region& region : regions) {
        auto image = MakeDisplayImage(r, g, b, tile);
        for (std::int32_t y = std::max(region.y0, 0); y < std::min(region.y1, h); ++y)
            for (std::int32_t x = std::max(region.x0, 0); x < std::min(region.x1, w); ++x)
                for (FloatPlane* p : {&r, &g, &b})
                    p->at(x, y) = next();
        int touched = 0;
        // The region is given in pixels here as well, although each plane holds one sample a pixel
        // and the display buffer three.
        RefillDisplayRegion(*image, r, g, b, region.x0, region.y0, region.x1, region.y1,
                            [&](std::size_t) { ++touched; });
        same(*image, *MakeDisplayImage(r, g, b, tile), "refilled");
        EXPECT_GT(touched, 0);
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // How the fractions are rounded does not matter here, as both images compared below
            // are made from this same buffer.
            display.at(3 * x, y) = r.at(x, y) / 255.0f;
            display.at(3 * x + 1, y) = g.at(x, y) / 255.0f;
            display.at(3 * x + 2, y) = b.at(x, y) / 255.0f;
        }
    // The function is asked for count pixels of row y from column x0 and writes three samples for
    // each: x0 = 16 with count = 16 copies samples 48 to 95.
    const auto rows =
        MakeDisplayImage(w, h, tile, [&](std::int32_t x0, std::int32_t y, std::int32_t count, float* out) {
            std::copy(display.row(y) + 3 * x0, display.row(y) + 3 * (x0 + count), out);
        });
    same(*rows, *MakeDisplayImage(display, tile), "from rows");
}

} // namespace
} // namespace sorvane
