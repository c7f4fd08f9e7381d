// The view's placement arithmetic and colour words.

#include "ViewMath.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sorvane {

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
        Point32 expected;
    } cases[] = {
        {{0, 0, 400, 300}, 100, 50, {149, 175}},
        {{0, 0, 400, 300}, 395, 10, {2, 155}},   // just fits
        {{0, 0, 400, 300}, 396, 10, {1, 155}},   // wider: from column 1
        {{0, 0, 400, 300}, 1000, 10, {1, 155}},
        {{0, 0, 400, 300}, 10, 296, {194, 298}},
        {{0, 0, 400, 300}, 10, 297, {194, 299}}, // taller: from the top row
        {{0, 0, 400, 300}, 10, 5000, {194, 299}},
        {{0, 0, 400, 0}, 10, 10, {194, -1}},     // no client height: outside the viewport
        {{0, 0, 400, 300}, 0, 0, {199, 150}},    // nothing loaded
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
        Point32 expected;
    } cases[] = {
        {{100, 200, 504, 504}, {0, 0, 400, 300}, {10, 20}, {112, 222}}, // 2-pixel edge
        {{0, 0, 400, 300}, {0, 0, 400, 300}, {5, 6}, {5, 6}},           // no edge
        {{-50, -40, 350, 260}, {0, 0, 396, 296}, {0, 0}, {-48, -38}},
        {{10, 10, 413, 313}, {0, 0, 400, 300}, {1, 1}, {12, 12}},       // odd difference truncates
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContextMenuPosition(c.window, c.client, c.click), c.expected);
}

TEST(ColorWord, RedIsTheLowByte)
{
    EXPECT_EQ(RgbFromColorWord(0xDDF5FF), (Rgb8{255, 245, 221}));
    EXPECT_EQ(RgbFromColorWord(0xFF123456), (Rgb8{0x56, 0x34, 0x12})); // top byte ignored
    EXPECT_EQ(ColorWordFromRgb({255, 245, 221}), 0xDDF5FFu);
    EXPECT_EQ(ColorWordFromRgb({1, 2, 3}), 0x030201u);
}

TEST(ColorWord, ClearComponentIsTheByteOver255RoundedToFloat)
{
    EXPECT_EQ(ColorComponent(255), 1.0f);
    EXPECT_EQ(ColorComponent(0), 0.0f);
    EXPECT_EQ(ColorComponent(245), static_cast<float>(245.0 / 255.0));
    EXPECT_EQ(ColorComponent(221), static_cast<float>(221.0 / 255.0));
}

} // namespace
} // namespace sorvane
