/*
 * Checks how a plane of floats handles its storage and samples: resizing, refusing sizes that
 * cannot be represented, reusing freed blocks, copying, clamping and scaling. Several tests start
 * from a plane filled with a rising ramp, so kept or copied samples can be told by value, and
 * compare data pointers to tell kept storage from new. The store of freed blocks outlives the
 * planes, so the test that measures it empties it first and last.
 */
#include "core/FloatPlane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

using sorvane::FloatPlane;

namespace {

// The samples rise by one in storage order: MakePlane(3, 2, 5.0f) holds 5 to 10.
FloatPlane MakePlane(std::int32_t w, std::int32_t h, float start = 0.0f)
{
    FloatPlane p;
    p.Resize(w, h);
    for (std::size_t i = 0; i < p.count(); ++i)
        p.data[i] = start + float(i);
    return p;
}

// Empty means all three at once: a 4 x 0 request must not leave width 4 behind.
void ExpectEmpty(const FloatPlane& p)
{
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
}

} // namespace

TEST(FloatPlane, ResizeToSameSizeKeepsStorageAndContents)
{
    FloatPlane p = MakePlane(4, 3, 1.0f);
    const float* before = p.data.get();
    p.Resize(4, 3);
    EXPECT_EQ(p.data.get(), before);
    for (std::size_t i = 0; i < p.count(); ++i)
        EXPECT_EQ(p.data[i], 1.0f + float(i));
    p.Resize(p.size());
    EXPECT_EQ(p.data.get(), before);
}

TEST(FloatPlane, ResizeToOtherShapeGivesThatShape)
{
    FloatPlane p = MakePlane(4, 3);
    // Both shapes hold 12 samples, so an equal count must not pass for an equal shape.
    p.Resize(3, 4);
    EXPECT_EQ(p.width, 3);
    EXPECT_EQ(p.height, 4);
    EXPECT_NE(p.data, nullptr);
}

TEST(FloatPlane, NonPositiveSizeEmpties)
{
    const std::pair<std::int32_t, std::int32_t> sizes[] = {
        {0, 3}, {4, 0}, {-1, 3}, {4, -7}, {0, 0}, {std::numeric_limits<std::int32_t>::min(), 5}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        FloatPlane full = MakePlane(4, 3);
        full.Resize(w, h);
        ExpectEmpty(full);
        FloatPlane empty;
        empty.Resize(w, h);
        ExpectEmpty(empty);
    }
}

TEST(FloatPlane, UnrepresentableSizeThrowsAndLeavesPlaneEmpty)
{
    // With a 64-bit size_t this is 2^63 * 2, which would wrap to 0 and look like an empty plane.
    EXPECT_THROW(sorvane::CheckedElementCount(std::numeric_limits<std::size_t>::max() / 2 + 1, 2, 1), std::bad_alloc);
    // Here the count fits, and only the multiplication by 4 overflows.
    EXPECT_THROW(sorvane::CheckedElementCount(std::numeric_limits<std::size_t>::max() / 4 + 1, 1, 4), std::bad_alloc);
    // The result leaves out the third factor: 65536 * 65536 is 2^32, not 2^34.
    EXPECT_EQ(sorvane::CheckedElementCount(65536, 65536, 4), std::size_t(1) << 32);

    // The largest plane: either all of it or bad_alloc with an empty plane.
    FloatPlane p = MakePlane(2, 2);
    try {
        p.Resize(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max());
        ADD_FAILURE() << "obtained 2^62 floats";
    } catch (const std::bad_alloc&) {
        ExpectEmpty(p);
    }
}

// Large planes are huge-page aligned, and a freed one's storage goes to the
// next plane of the same size (a batch of pictures of one size); a request
// of another size gives the kept storage back.
TEST(FloatPlane, LargePlanesAreAlignedAndTheirStorageReused)
{
    sorvane::ReleaseCachedPlanes();
    const float* first = nullptr;
    {
        FloatPlane large;
        large.Resize(1024, 1024); // 4 MiB
        first = large.data.get();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::uintptr_t(2) << 20), 0u);
    }
    EXPECT_EQ(sorvane::CachedPlaneBytes(), std::size_t(4) << 20);
    {
        FloatPlane again;
        // 2048 * 512 and 1024 * 1024 are both 1048576 samples, so the kept block fits despite the
        // new shape.
        again.Resize(2048, 512); // the same number of samples
        EXPECT_EQ(again.data.get(), first);
        EXPECT_EQ(sorvane::CachedPlaneBytes(), 0u);
    }
    {
        FloatPlane other;
        // One more row needs 4 MiB + 4 KiB, which the kept block cannot hold.
        other.Resize(1024, 1025);
        EXPECT_EQ(sorvane::CachedPlaneBytes(), 0u); // the kept block went back to the system
    }
    FloatPlane small; // below a huge page: no alignment, nothing kept
    small.Resize(16, 16);
    small = FloatPlane();
    // The block of the 1024 x 1025 plane may still be kept here, hence a bound and not zero.
    EXPECT_LE(sorvane::CachedPlaneBytes(), std::size_t(5) << 20);
    sorvane::ReleaseCachedPlanes();
    EXPECT_EQ(sorvane::CachedPlaneBytes(), 0u);
}

TEST(FloatPlane, CopyFrom)
{
    FloatPlane src = MakePlane(3, 2, 5.0f);
    src.data[1] = std::numeric_limits<float>::quiet_NaN();
    FloatPlane dst = MakePlane(7, 7);
    EXPECT_EQ(&dst.CopyFrom(src), &dst);
    ASSERT_EQ(dst.width, 3);
    ASSERT_EQ(dst.height, 2);
    // Compared as bytes because the NaN in sample 1 is unequal even to itself.
    EXPECT_EQ(std::memcmp(dst.data.get(), src.data.get(), 6 * sizeof(float)), 0);

    const float* storage = src.data.get();
    src.CopyFrom(src);
    EXPECT_EQ(src.data.get(), storage);
    EXPECT_EQ(src.data[0], 5.0f);

    FloatPlane empty;
    dst.CopyFrom(empty);
    ExpectEmpty(dst);
}

TEST(FloatPlane, ClampAndScale)
{
    FloatPlane p;
    p.Resize(4, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    p.data[0] = -3.0f;
    p.data[1] = 0.0f;
    p.data[2] = 300.0f;
    p.data[3] = nan;
    p.Clamp(0.0f, 255.0f);
    EXPECT_EQ(p.data[0], 0.0f);
    EXPECT_EQ(p.data[1], 0.0f);
    EXPECT_EQ(p.data[2], 255.0f);
    // NaN compares false with both limits, so it passes through unchanged.
    EXPECT_TRUE(std::isnan(p.data[3]));

    // low > high: the second test wins.
    p.Clamp(10.0f, 5.0f);
    // 0 is raised to 10, then cut to 5.
    EXPECT_EQ(p.data[0], 5.0f);
    EXPECT_EQ(p.data[2], 5.0f);

    p.data[0] = 3.0f;
    p.data[1] = 0.1f;
    p.Scale(-0.25f);
    EXPECT_EQ(p.data[0], -0.75f);
    // 0.1f is not exact in binary, so the expected value comes from the same multiplication.
    EXPECT_EQ(p.data[1], 0.1f * -0.25f);

    FloatPlane empty;
    empty.Scale(2.0f);
    empty.Clamp(0.0f, 1.0f);
    ExpectEmpty(empty);
}
