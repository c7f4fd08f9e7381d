// Undo steps' planes held compressed: every bit back, and fewer bytes where
// the samples allow.

#include "PackedPlane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sorvane {
namespace {

bool SameBits(const FloatPlane& a, const FloatPlane& b)
{
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0;
}

// A picture's plane as loaded from an 8-bit file (whole numbers 0..255).
FloatPlane Loaded(std::int32_t w, std::int32_t h)
{
    FloatPlane plane;
    plane.Resize(w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            plane.at(x, y) = float((x / 7 + y / 5 + (x * y) % 3) % 256);
    return plane;
}

TEST(PackedPlane, GivesBackEveryBitAcrossPiecesAndShrinksWholeNumbers)
{
    // Over one piece of 1 Mi samples, so that a second, shorter one follows;
    // whole numbers in one part, raw bit patterns (NaN payloads, -0,
    // subnormals, infinities) that do not compress in another.
    const std::int32_t w = 1031, h = 1040;
    FloatPlane plane = Loaded(w, h);
    const float specials[] = {-0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::infinity(),
                              std::nanf("0x1234"),
                              -1e-40f,
                              3.4e38f};
    std::uint32_t seed = 1;
    for (std::size_t i = 700000; i < 1100000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        std::memcpy(&plane.data[i], &seed, sizeof seed);
    }
    for (std::size_t k = 0; k < std::size(specials); ++k)
        plane.data[plane.count() - 1 - k] = specials[k];
    const PackedPlane packed = PackedPlane::Pack(plane);
    FloatPlane back;
    packed.Unpack(back);
    EXPECT_TRUE(SameBits(back, plane));
    EXPECT_LT(packed.Bytes(), plane.count() * sizeof(float) / 2);

    // A plane of whole numbers alone packs to well under a byte a sample.
    const FloatPlane whole = Loaded(w, h);
    EXPECT_LT(PackedPlane::Pack(whole).Bytes(), whole.count() / 2);

    // Empty planes stay empty.
    FloatPlane none;
    const PackedPlane empty = PackedPlane::Pack(none);
    EXPECT_TRUE(empty.empty());
    empty.Unpack(back);
    EXPECT_TRUE(back.empty());
}

TEST(PackedPlane, EqualPlanesAreHeldOnce)
{
    // A grey picture (three copies of one plane), and originals equal to the
    // current planes, as before the first filter run.
    const FloatPlane red = Loaded(64, 48), green = Loaded(64, 48);
    FloatPlane blue = Loaded(64, 48);
    blue.at(5, 5) += 1.0f;
    const PackedPlanes grey = PackPlanes(red, green, red);
    EXPECT_TRUE(grey.green.Shares(grey.red));
    EXPECT_TRUE(grey.blue.Shares(grey.red));
    EXPECT_EQ(grey.Bytes(), grey.red.Bytes());

    const PackedPlanes colour = PackPlanes(red, blue, green);
    EXPECT_FALSE(colour.green.Shares(colour.red)) << "one sample differs";
    EXPECT_TRUE(colour.blue.Shares(colour.red));
    const FloatPlane* alike[] = {&red, &blue, &green}; // the samples `colour` was packed from
    const PackedPlanes originals = PackPlanes(blue, red, blue, &colour, alike);
    EXPECT_TRUE(originals.red.Shares(colour.green));
    EXPECT_TRUE(originals.green.Shares(colour.red));
    FloatPlane back;
    originals.blue.Unpack(back);
    EXPECT_TRUE(SameBits(back, blue));
}

} // namespace
} // namespace sorvane
