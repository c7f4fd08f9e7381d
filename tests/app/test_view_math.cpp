// The view's placement arithmetic and colour words.

#include "ViewMath.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sorvane {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay outside the unnamed namespace below, where that lookup would not reach it.
void PrintTo(const Point32& p, std::ostream* os)
{
    *os << "(" << p.x << ", " << p.y << ")";
}

namespace {

TEST(RasterPosition, CentresClampsAndStaysInsideTheViewport)
{
    const struct {
        Rect32 client;
        std::int32_t w, h;
        // x counts from the left and y up from the bottom of the client area. For 100 x 50 in 400
        // x 300, x is (399 - 100) / 2 = 149 and y is (299 + 50) / 2 + 1 = 175, both divisions
        // truncating. x goes no lower than 1 and y no higher than the client height less 1.
        Point32 expected;
    } cases[] = {
        {{0, 0, 400, 300}, 100, 50, {149, 175}},
        {{0, 0, 400, 300}, 395, 10, {2, 155}}, // just fits
        {{0, 0, 400, 300}, 396, 10, {1, 155}}, // wider: from column 1
        {{0, 0, 400, 300}, 1000, 10, {1, 155}},
        {{0, 0, 400, 300}, 10, 296, {194, 298}},
        {{0, 0, 400, 300}, 10, 297, {194, 299}}, // taller: from the top row
        {{0, 0, 400, 300}, 10, 5000, {194, 299}},
        {{0, 0, 400, 0}, 10, 10, {194, -1}},  // no client height: outside the viewport
        {{0, 0, 400, 300}, 0, 0, {199, 150}}, // nothing loaded
        {{0, 0, 401, 301}, 100, 51, {150, 176}},
        {{0, 0, 1, 1}, 1, 1, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.client.right << "x" << c.client.bottom << " picture " << c.w << "x"
                                        << c.h);
        EXPECT_EQ(ComputeRasterPosition(c.client, c.w, c.h), c.expected);
    }
}

TEST(ContextMenuPosition, AddsTheEdgeWidthToTheWindowOrigin)
{
    const struct {
        Rect32 window;
        Rect32 client;
        Point32 click;
        // Window origin plus edge plus click, the edge being half the difference of the window and
        // client sizes: (404 - 400) / 2 = 2 gives 100 + 2 + 10 = 112. A difference of 3 gives an
        // edge of 1.
        Point32 expected;
    } cases[] = {
        {{100, 200, 504, 504}, {0, 0, 400, 300}, {10, 20}, {112, 222}}, // 2-pixel edge
        {{0, 0, 400, 300}, {0, 0, 400, 300}, {5, 6}, {5, 6}},           // no edge
        {{-50, -40, 350, 260}, {0, 0, 396, 296}, {0, 0}, {-48, -38}},
        {{10, 10, 413, 313}, {0, 0, 400, 300}, {1, 1}, {12, 12}}, // odd difference truncates
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContextMenuPosition(c.window, c.client, c.click), c.expected);
}

TEST(PictureLayout, AtOneHundredPercentAFittingPictureLiesWhereTheRasterPositionPutsIt)
{
    // Every size that fits, in both parities, against the legacy arithmetic.
    const Rect32 client{0, 0, 400, 300};
    for (std::int32_t w : {1, 2, 100, 101, 398, 399})
        for (std::int32_t h : {1, 50, 51, 298, 299}) {
            const Point32 raster = ComputeRasterPosition(client, w, h);
            // The scroll of 17 and 23 asked for here must have no effect, since a fitting picture
            // has nowhere to scroll.
            const PictureLayout layout = LayoutPicture(client, w, h, 1.0, 17, 23);
            EXPECT_EQ(layout.left, raster.x) << w << "x" << h;
            // The layout counts down from the top and the raster position up from the bottom: 300
            // - 175 = 125 for a height of 50.
            EXPECT_EQ(layout.top, client.bottom - raster.y) << w << "x" << h;
            EXPECT_EQ(layout.scrollMaxX, 0);
            EXPECT_EQ(layout.scrollMaxY, 0);
        }
}

// The range is the drawn size plus two margin pixels less the client size: 1000 + 2 - 400 = 602.
// The left edge is 1 less the scroll, so at 602 it lies at -601 and the picture ends at column
// 399, one pixel short of the client's edge.
TEST(PictureLayout, ALargerPictureScrollsBetweenOnePixelMarginsAndClamps)
{
    const Rect32 client{0, 0, 400, 300};
    const struct {
        std::int32_t w, h;
        double zoom;
        std::int32_t scrollX, scrollY;
        PictureLayout expected;
    } cases[] = {
        // Unscrolled: the legacy place, one pixel in from the left and the top.
        {1000, 800, 1.0, 0, 0, {1, 1, 1000, 800, 602, 502, 0, 0}},
        {1000, 800, 1.0, 602, 502, {-601, -501, 1000, 800, 602, 502, 602, 502}}, // far edges one pixel in
        {1000, 800, 1.0, 9999, -5, {-601, 1, 1000, 800, 602, 502, 602, 0}},      // clamped
        {400, 100, 1.0, 1, 0, {0, 100, 400, 100, 2, 0, 1, 0}},                   // only across
        {100, 50, 4.0, 50, 0, {-1, 50, 400, 200, 2, 0, 2, 0}},                   // zoomed: 400 x 200
        {1000, 800, 0.25, 0, 0, {74, 50, 250, 200, 0, 0, 0, 0}},                 // reduced: centred
        {0, 0, 1.0, 5, 5, {199, 150, 0, 0, 0, 0, 0, 0}},                         // nothing loaded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.zoom);
        const PictureLayout got = LayoutPicture(client, c.w, c.h, c.zoom, c.scrollX, c.scrollY);
        EXPECT_EQ(got.left, c.expected.left);
        EXPECT_EQ(got.top, c.expected.top);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.scrollMaxX, c.expected.scrollMaxX);
        EXPECT_EQ(got.scrollMaxY, c.expected.scrollMaxY);
        EXPECT_EQ(got.scrollX, c.expected.scrollX);
        EXPECT_EQ(got.scrollY, c.expected.scrollY);
    }
}

TEST(Zoom, LadderStepsFitAndAnchoring)
{
    // Up and down the ladder, from steps and from between them.
    const struct {
        double from;
        int direction;
        // Between steps the next one in the direction is taken: 3.0 goes down to 2.0. A zoom
        // within rounding of a step counts as that step, so 0.9995 goes up to 2.0 and not to 1.0.
        // Past either end a step further out changes nothing.
        double to;
    } steps[] = {
        {1.0, 1, 2.0},       {1.0, -1, 2.0 / 3}, {2.0 / 3, -1, 0.5},       {0.5, -1, 1.0 / 3},
        {1.0 / 3, -1, 0.25}, {0.25, 1, 1.0 / 3}, {16.0, 1, 32.0},          {32.0, 1, 32.0},
        {0.3, 1, 1.0 / 3},   {0.3, -1, 0.25},    {1.0 / 32, -1, 1.0 / 32}, {0.01, -1, 0.01},
        {0.01, 1, 1.0 / 32}, {3.0, -1, 2.0},     {0.9995, 1, 2.0},
    };
    for (const auto& s : steps)
        EXPECT_DOUBLE_EQ(NextZoomStep(s.from, s.direction), s.to) << s.from << " " << s.direction;

    const Rect32 client{0, 0, 400, 300};
    EXPECT_EQ(FitZoom(client, 100, 50), 1.0) << "never enlarges";
    const double fit = FitZoom(client, 4000, 3000);
    // The smaller ratio wins: 399 / 4000 is 0.09975 and 299 / 3000 is 0.09967, so the height
    // decides.
    EXPECT_NEAR(fit, 299.0 / 3000.0, 1e-12);
    const PictureLayout fitted = LayoutPicture(client, 4000, 3000, fit, 0, 0);
    EXPECT_LE(fitted.width, 399);
    EXPECT_EQ(fitted.height, 299);
    EXPECT_EQ(fitted.scrollMaxX + fitted.scrollMaxY, 0);

    // Keeping picture point 500 under client x 120 at 200 % of a 1000-wide picture.
    const std::int32_t scroll = AnchoredScroll(500.0, 120, 1000, 2000, 400);
    // Point 500 is drawn 1000 pixels into the picture, so the left edge must be at 120 - 1000 =
    // -880, a scroll of 881, well inside the range of 1602.
    const PictureLayout anchored = LayoutPicture(client, 1000, 10, 2.0, scroll, 0);
    EXPECT_EQ(anchored.left + 500 * 2, 120);
    EXPECT_EQ(AnchoredScroll(500.0, 120, 1000, 300, 400), 0) << "a fitting picture does not scroll";
    // Putting point 0 under x 399 would take a negative scroll, which becomes 0.
    EXPECT_EQ(AnchoredScroll(0.0, 399, 1000, 2000, 400), 0) << "clamped";
}

TEST(ColorWord, RedIsTheLowByte)
{
    // Read from the low byte up, 0xDDF5FF is FF, F5, DD: red 255, green 245, blue 221.
    EXPECT_EQ(RgbFromColorWord(0xDDF5FF), (Rgb8{255, 245, 221}));
    EXPECT_EQ(RgbFromColorWord(0xFF123456), (Rgb8{0x56, 0x34, 0x12})); // top byte ignored
    EXPECT_EQ(ColorWordFromRgb({255, 245, 221}), 0xDDF5FFu);
    EXPECT_EQ(ColorWordFromRgb({1, 2, 3}), 0x030201u);
}

TEST(ColorWord, ClearComponentIsTheByteOver255RoundedToFloat)
{
    EXPECT_EQ(ColorComponent(255), 1.0f);
    EXPECT_EQ(ColorComponent(0), 0.0f);
    // The division is done in double and rounded once; exact equality holds only if the function
    // rounds the same way.
    EXPECT_EQ(ColorComponent(245), static_cast<float>(245.0 / 255.0));
    EXPECT_EQ(ColorComponent(221), static_cast<float>(221.0 / 255.0));
}

} // namespace
} // namespace sorvane
