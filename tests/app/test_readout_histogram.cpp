// The pixel readout's arithmetic and texts, and the histogram's counts.

#include "Histogram.h"
#include "PixelReadout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvane {
namespace {

// Fills the plane in storage order. There must be no more than w * h samples, as the index is not
// checked; with fewer, the rest stay as Resize left them.
FloatPlane Plane(std::int32_t w, std::int32_t h, std::initializer_list<float> samples)
{
    FloatPlane plane;
    plane.Resize(w, h);
    std::size_t i = 0;
    for (const float s : samples)
        plane.data[i++] = s;
    return plane;
}

// The expected pixels follow from the centre of the screen pixel under the pointer. At half size,
// x 8 is screen column 1 of 5, and 1.5 * 10 / 5 = 3. At 32 times, y 43 is row 32, and 32.5 / 32
// falls in picture row 1.
TEST(PixelReadout, PointerLandsOnThePixelDrawnUnderIt)
{
    // A 10 x 5 picture at 1/2, 1, 3 and 32 times, placed at (7, 11).
    const struct {
        double zoomWidth; // scaled width; the height scales alike
        QPointF at;
        std::optional<Point32> pixel;
    } rows[] = {
        {10, {7, 11}, Point32{0, 0}},
        {10, {16, 15}, Point32{9, 4}},
        {10, {6, 11}, std::nullopt},  // the column left of the picture
        {10, {17, 11}, std::nullopt}, // right of it
        {10, {7, 16}, std::nullopt},  // below it
        {30, {7 + 2, 11 + 2}, Point32{0, 0}},
        {30, {7 + 3, 11 + 5}, Point32{1, 1}},
        {30, {7 + 29, 11 + 14}, Point32{9, 4}},
        {320, {7 + 31, 11 + 32}, Point32{0, 1}},
        {320, {7 + 32 * 9 + 31.9, 11 + 32 * 4 + 31.9}, Point32{9, 4}},
        {5, {7, 11}, Point32{1, 1}}, // one screen pixel for two picture pixels: its centre decides
        {5, {8, 12}, Point32{3, 3}},
        {5, {11, 12}, Point32{9, 3}},
        {5, {11, 13}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.zoomWidth << " at " << row.at.x() << "," << row.at.y());
        PictureLayout layout;
        layout.left = 7;
        layout.top = 11;
        layout.width = std::int32_t(row.zoomWidth);
        // The width is a double, and the cast cuts the height off: 5 / 2 = 2.5 becomes 2 rows.
        // That is why y 13, two rows below the top at 11, is already outside.
        layout.height = std::int32_t(row.zoomWidth / 2);
        EXPECT_EQ(PicturePixelAt(layout, 10, 5, row.at), row.pixel);
    }
    // A picture scrolled left of the view: its columns count from its own left edge.
    PictureLayout scrolled;
    scrolled.left = -95;
    scrolled.top = 0;
    scrolled.width = 400;
    scrolled.height = 200;
    // The pointer is 1 + 95 = 96 columns into a picture drawn 4 times as large, and 96.5 / 4 lies
    // in column 24.
    EXPECT_EQ(PicturePixelAt(scrolled, 100, 50, {1, 0}), (Point32{24, 0}));
    EXPECT_EQ(PicturePixelAt(PictureLayout{}, 0, 0, {0, 0}), std::nullopt);
}

TEST(PixelReadout, TextGivesBothStagesToOneDecimal)
{
    // The trailing underscore is needed because "or" is a reserved word in C++.
    const FloatPlane or_ = Plane(2, 1, {255, 0}), og = Plane(2, 1, {128, 1}), ob = Plane(2, 1, {0, 2});
    // These samples sit where formatting could go wrong: 250.46 rounds up to 250.5, -0.04 must
    // lose its minus sign, 255.99 becomes 256.0 without being capped, and NaN is spelled out.
    const FloatPlane cr = Plane(2, 1, {250.46f, -0.04f}), cg = Plane(2, 1, {130.05f, 255.99f}),
                     cb = Plane(2, 1, {2, std::numeric_limits<float>::quiet_NaN()});
    const FloatPlane* original[3] = {&or_, &og, &ob};
    const FloatPlane* current[3] = {&cr, &cg, &cb};
    EXPECT_EQ(ReadoutText({0, 0}, original, current),
              QStringLiteral("x 0, y 0   Original 255.0 128.0 0.0   Current 250.5 130.1 2.0"));
    EXPECT_EQ(ReadoutText({1, 0}, original, current),
              QStringLiteral("x 1, y 0   Original 0.0 1.0 2.0   Current 0.0 256.0 NaN"));
    // Column 2 and row 1 are each the first one outside a 2 x 1 plane; the text is then empty.
    EXPECT_EQ(ReadoutText({2, 0}, original, current), QString());
    EXPECT_EQ(ReadoutText({0, 1}, original, current), QString());
    const FloatPlane empty;
    const FloatPlane* none[3] = {&empty, &empty, &empty};
    EXPECT_EQ(ReadoutText({0, 0}, none, current), QString());
}

TEST(Histogram, CountsEachPlaneByTheByteItIsDrawnWith)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Samples at the rounding edges, beyond 0..255 and NaN, as DisplayByte draws them.
    const FloatPlane red = Plane(3, 2, {0, 0.49f, 0.51f, 254.4f, 300, -3});
    const FloatPlane green = Plane(3, 2, {nan, 128, 128, 128, 127.6f, 1});
    const FloatPlane blue = Plane(3, 2, {255, 255, 255, 255, 255, 255});
    // The first index is the plane, red, green, blue, and the second the byte. Samples are rounded
    // to the nearest byte and held within 0 to 255, with NaN counted as 0.
    const Histogram h = ComputeHistogram(red, green, blue);
    EXPECT_EQ(h.counts[0][0], 3u);   // 0, 0.49 and -3
    EXPECT_EQ(h.counts[0][1], 1u);   // 0.51
    EXPECT_EQ(h.counts[0][254], 1u); // 254.4
    EXPECT_EQ(h.counts[0][255], 1u); // 300
    EXPECT_EQ(h.counts[1][0], 1u);   // NaN
    EXPECT_EQ(h.counts[1][128], 4u); // 127.6 among them
    EXPECT_EQ(h.counts[1][1], 1u);
    EXPECT_EQ(h.counts[2][255], 6u);
    for (const auto& plane : h.counts) {
        // The sum proves that no sample is dropped or counted twice, out-of-range values and NaN
        // included.
        std::uint32_t total = 0;
        for (const std::uint32_t c : plane)
            total += c;
        EXPECT_EQ(total, 6u);
    }
    // Planes of different sizes, or none: nothing to show.
    EXPECT_TRUE(ComputeHistogram(red, green, Plane(2, 3, {})).empty());
    // The 2 x 3 plane in the check above also has six samples, so it is the shape that must match,
    // not just the count.
    EXPECT_TRUE(ComputeHistogram(FloatPlane(), FloatPlane(), FloatPlane()).empty());
}

// BinColumns returns the first and last column, both inclusive. From 256 columns up, every bin
// must start right after the one before it; at 256 this leaves exactly one column each. At 100
// bins have to share columns, so only first <= last is asked.
TEST(Histogram, BinsCoverTheWidthWithoutGapsOrOverlap)
{
    for (const int width : {100, 256, 300, 1000}) {
        SCOPED_TRACE(width);
        int next = 0;
        for (int bin = 0; bin < 256; ++bin) {
            const auto [first, last] = CHistogramWidget::BinColumns(bin, width);
            EXPECT_LE(first, last);
            if (width >= 256) {
                EXPECT_EQ(first, next);
                next = last + 1;
            }
        }
        // After the last bin, next is one past its last column, so equality means the bins reach
        // the right edge and do not run over it.
        if (width >= 256) {
            EXPECT_EQ(next, width);
        }
    }
}

} // namespace
} // namespace sorvane
