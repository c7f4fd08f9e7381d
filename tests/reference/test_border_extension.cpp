/*
 * Compares ExtendBorders, which copies a plane into a larger one with margins on its four sides,
 * against planes written out by hand. A shared table holds source, margins and expected result for
 * each case, and the tests run it with an empty destination and with one already sized and filled
 * with stale values. Two further tests cover a destination of the wrong size and margins that push
 * a dimension past a 32-bit integer. ExpectPlane does the comparing and prints both planes when
 * they differ.
 */
#include "reference/BorderExtension.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// Values are given row by row, so element i lands at x = i % width, y = i / width. There must be
// no more than width * height of them, since the loop runs over the list and not over the plane.
FloatPlane MakePlane(std::int32_t width, std::int32_t height, const std::vector<float>& values)
{
    FloatPlane p;
    p.Resize(width, height);
    for (std::size_t i = 0; i < values.size(); ++i)
        p.data[i] = values[i];
    return p;
}

// Truncates each value to an integer, so 1.5 prints as 1. The text is for reading a failure, not
// for judging equality.
std::string Dump(const FloatPlane& p)
{
    std::string s;
    for (std::int32_t y = 0; y < p.height; ++y) {
        for (std::int32_t x = 0; x < p.width; ++x)
            s += std::to_string(int(p.at(x, y))) + (x + 1 < p.width ? " " : "");
        s += "\n";
    }
    return s;
}

// The asserts on size come first because they return from this function, which keeps the loop from
// reading past the end of a smaller plane. Comparison is by value: a leftover NaN fails, while -0
// and 0 count as equal.
void ExpectPlane(const FloatPlane& actual, std::int32_t width, std::int32_t height, const std::vector<float>& expected)
{
    ASSERT_EQ(actual.width, width);
    ASSERT_EQ(actual.height, height);
    ASSERT_EQ(expected.size(), actual.count());
    bool same = true;
    for (std::size_t i = 0; i < expected.size(); ++i)
        same = same && actual.data[i] == expected[i];
    EXPECT_TRUE(same) << "got\n" << Dump(actual) << "expected\n" << Dump(MakePlane(width, height, expected));
}

struct BorderCase {
    const char* name;
    // Listed as left, top, right, bottom: {1, 2, 0, 1} turns a 2 x 3 source into 3 x 6, with the
    // source starting at column 1, row 2.
    BorderSpec margins;
    std::int32_t sourceWidth, sourceHeight;
    std::vector<float> source;
    std::int32_t width, height;
    std::vector<float> expected;
};

// Expected planes worked out by hand from the copy order: interior, top,
// sides, bottom, then the corner blocks mirrored about the first and last
// source rows, reading whatever the earlier steps left (zeros included).
const std::vector<BorderCase>& Cases()
{
    // In the two-row case with margin 2 the source fills rows 2 and 3. Row 0 mirrors row 4 about
    // row 2 and finds zeros there, while row 5 later mirrors row 1 about row 3 and finds the
    // corners 3 and 4 already written.
    static const std::vector<BorderCase> cases = {
        {"single pixel, margin 1: corners stay zero",
         BorderSpec::Uniform(1),
         1,
         1,
         {7},
         3,
         3,
         {0, 7, 0, 7, 7, 7, 0, 7, 0}},
        {"3x3, margin 1: corners from the second and second-to-last rows",
         BorderSpec::Uniform(1),
         3,
         3,
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         5,
         5,
         {4, 1, 2, 3, 6, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7, 7, 8, 9, 9, 4, 7, 8, 9, 6}},
        {"two rows, margin 2: outer top corner row mirrors the still-zero bottom corners",
         BorderSpec::Uniform(2),
         2,
         2,
         {1, 2, 3, 4},
         6,
         6,
         {0, 0, 1, 2, 0, 0, 3, 3, 1, 2, 4, 4, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 1, 1, 3, 4, 2, 2, 3, 3, 3, 4, 4, 4}},
        {"one row, margin 1: every corner zero",
         BorderSpec::Uniform(1),
         2,
         1,
         {5, 6},
         4,
         3,
         {0, 5, 6, 0, 5, 5, 6, 6, 0, 5, 6, 0}},
        {"one row, margin 2: every corner zero", BorderSpec::Uniform(2), 3, 1, {5, 6, 7}, 7, 5, {0, 0, 5, 6, 7, 0, 0,
                                                                                                 0, 0, 5, 6, 7, 0, 0,
                                                                                                 5, 5, 5, 6, 7, 7, 7,
                                                                                                 0, 0, 5, 6, 7, 0, 0,
                                                                                                 0, 0, 5, 6, 7, 0, 0}},
        {"unequal margins keep each side apart",
         BorderSpec{1, 2, 0, 1},
         2,
         3,
         {1, 2, 3, 4, 5, 6},
         3,
         6,
         {5, 1, 2, 3, 1, 2, 1, 1, 2, 3, 3, 4, 5, 5, 6, 3, 5, 6}},
        {"zero margins: exact copy",
         BorderSpec::Uniform(0),
         3,
         2,
         {1.5f, -2, 3, 4, 5, 255},
         3,
         2,
         {1.5f, -2, 3, 4, 5, 255}},
    };
    return cases;
}

TEST(ExtendBorders, IntoEmptyDestination)
{
    for (const BorderCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const FloatPlane source = MakePlane(c.sourceWidth, c.sourceHeight, c.source);
        FloatPlane destination;
        ExtendBorders(c.margins, source, destination);
        ExpectPlane(destination, c.width, c.height, c.expected);
    }
}

// A destination kept from an earlier call holds stale values everywhere,
// the corners included; they must not survive.
TEST(ExtendBorders, ReusedDestinationKeepsStorageAndLosesOldContents)
{
    for (const BorderCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const FloatPlane source = MakePlane(c.sourceWidth, c.sourceHeight, c.source);
        FloatPlane destination;
        destination.Resize(c.width, c.height);
        // NaN and 99 alternate, so an element that is never written differs from its expected
        // value.
        for (std::size_t i = 0; i < destination.count(); ++i)
            destination.data[i] = (i % 2) ? 99.0f : std::numeric_limits<float>::quiet_NaN();
        const float* storage = destination.data.get();
        ExtendBorders(c.margins, source, destination);
        ExpectPlane(destination, c.width, c.height, c.expected);
        EXPECT_EQ(destination.data.get(), storage);
    }
}

TEST(ExtendBorders, DestinationOfAnotherSizeIsResized)
{
    // This is the 3 x 3 case with margin 1, picked by its position in the table. Its 5 x 5 result
    // shares neither width nor height with the 2 x 9 destination.
    const BorderCase& c = Cases()[1];
    const FloatPlane source = MakePlane(c.sourceWidth, c.sourceHeight, c.source);
    FloatPlane destination = MakePlane(2, 9, std::vector<float>(18, 42.0f));
    ExtendBorders(c.margins, source, destination);
    ExpectPlane(destination, c.width, c.height, c.expected);
}

TEST(ExtendBorders, SizeBeyondInt32IsAnAllocationFailureWithEmptyDestination)
{
    const FloatPlane source = MakePlane(1, 1, {1});
    // The first spec overflows the width and the second the height: 1 + 2147483647 is one more
    // than an int32 can hold.
    for (const BorderSpec margins : {BorderSpec{std::numeric_limits<std::int32_t>::max(), 0, 0, 0},
                                     BorderSpec{0, 0, 0, std::numeric_limits<std::int32_t>::max()}}) {
        FloatPlane destination = MakePlane(2, 2, {1, 2, 3, 4});
        EXPECT_THROW(ExtendBorders(margins, source, destination), std::bad_alloc);
        EXPECT_TRUE(destination.empty());
        EXPECT_EQ(destination.width, 0);
        EXPECT_EQ(destination.height, 0);
    }
}

} // namespace
} // namespace sorvane
