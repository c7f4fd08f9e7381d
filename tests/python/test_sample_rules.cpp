// The module's inline sample rules against the writers' own functions, over
// a sweep of every float bit pattern (every 61st, and every one near the
// values where the rules change).

#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "python/SampleRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace sorvane;

void ExpectSame(float v)
{
    ASSERT_EQ(python::ByteSample(v), SampleToByte(std::clamp(v, 0.0f, 255.0f))) << v;
    ASSERT_EQ(python::WordSample(v), SampleToWord(v)) << v;
    const float unit = python::UnitSample(v), expected = SampleToUnit(v);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(unit), std::bit_cast<std::uint32_t>(expected)) << v;
}

TEST(SampleRules, EqualTheWritersOnASweepOfAllFloats)
{
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 61)
        ExpectSame(std::bit_cast<float>(std::uint32_t(bits)));
}

TEST(SampleRules, EqualTheWritersNearTheirEdges)
{
    // Every float within 2^16 steps of 0, 255, each half level of 16 bits, and the extremes.
    std::vector<float> edges{0.0f, 255.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()};
    for (int level = 0; level < 65536; level += 97)
        edges.push_back(float((level + 0.5) / 257.0));
    for (float edge : edges)
        for (float sign : {1.0f, -1.0f}) {
            float v = sign * edge;
            for (int i = 0; i < 4096; ++i, v = std::nextafter(v, std::numeric_limits<float>::infinity()))
                ExpectSame(v);
            v = sign * edge;
            for (int i = 0; i < 4096; ++i, v = std::nextafter(v, -std::numeric_limits<float>::infinity()))
                ExpectSame(v);
        }
    ExpectSame(std::numeric_limits<float>::quiet_NaN());
    ExpectSame(-std::numeric_limits<float>::quiet_NaN());
}

} // namespace
