// The module's SIMD conversions of 8-bit samples (python/ArrayKernels.h)
// against the scalar rules, on every instruction-set target this processor
// runs: every byte read, and a sweep of the float bit patterns written, at
// every step from one pixel to the next (1 to 4 bytes), with the bytes
// between and around the samples left as they were.

// The targets the kernels are compiled for (python/ArrayKernels.cpp).
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#define HWY_COMPILE_ALL_ATTAINABLE

#include "io/Samples.h"
#include "python/ArrayKernels.h"

#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace sorvane;

std::vector<std::int64_t> Targets()
{
    std::vector<std::int64_t> targets;
    for (std::int64_t bits = HWY_TARGETS & hwy::SupportedTargets(); bits != 0; bits &= bits - 1)
        targets.push_back(bits & -bits);
    return targets;
}

// Runs body() with each target in turn the only one Highway supports.
template <typename Body>
void OnEveryTarget(const Body& body)
{
    for (std::int64_t target : Targets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
}

std::uint8_t Expected(float v)
{
    return SampleToByte(std::clamp(v, 0.0f, 255.0f));
}

constexpr std::int32_t kGuard = 80; // bytes and floats around each row that must stay as they were

TEST(ArrayKernels, ReadEveryByteAtEveryStep)
{
    std::mt19937 random(7);
    OnEveryTarget([&] {
        for (std::int32_t step = 1; step <= 4; ++step)
            for (std::int32_t width : {1, 2, 3, 15, 16, 17, 31, 33, 64, 65, 100, 257, 4000}) {
                std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(step) + 2 * kGuard);
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = std::uint8_t(i < 256 ? i : random());
                for (std::int32_t channel = 0; channel < step; ++channel) {
                    std::vector<float> row(std::size_t(width) + 2 * kGuard, -1.0f);
                    python::BytesToFloats(bytes.data() + kGuard + channel, step, width, row.data() + kGuard);
                    for (std::int32_t i = 0; i < std::int32_t(row.size()); ++i) {
                        const std::int32_t x = i - kGuard;
                        const float expected =
                            x >= 0 && x < width ? float(bytes[std::size_t(kGuard + channel + x * step)]) : -1.0f;
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(row[std::size_t(i)]),
                                  std::bit_cast<std::uint32_t>(expected))
                            << "step " << step << " width " << width << " channel " << channel << " x " << x;
                    }
                }
            }
    });
}

// Writes `values` as one row at every step and channel; every byte of the
// buffer must be the rule's value at the channel's samples and untouched
// elsewhere.
void ExpectWritten(const std::vector<float>& values)
{
    const std::int32_t width = std::int32_t(values.size());
    for (std::int32_t step = 1; step <= 4; ++step)
        for (std::int32_t channel = 0; channel < step; ++channel) {
            std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(step) + 2 * kGuard);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = std::uint8_t(i * 37 + 11);
            std::vector<std::uint8_t> expected = bytes;
            for (std::int32_t x = 0; x < width; ++x)
                expected[std::size_t(kGuard + channel + x * step)] = Expected(values[std::size_t(x)]);
            python::FloatsToBytes(values.data(), width, bytes.data() + kGuard + channel, step);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                ASSERT_EQ(int(bytes[i]), int(expected[i]))
                    << "step " << step << " width " << width << " channel " << channel << " byte " << i;
        }
}

TEST(ArrayKernels, WriteSpecialValuesAtEveryStepAndWidth)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> special{0.0f,
                                     -0.0f,
                                     0.5f,
                                     0.999f,
                                     1.0f,
                                     254.999f,
                                     255.0f,
                                     255.5f,
                                     256.0f,
                                     300.0f,
                                     -0.5f,
                                     -1.0f,
                                     -300.0f,
                                     1e10f,
                                     -1e10f,
                                     2147483648.0f,
                                     -2147483648.0f,
                                     std::numeric_limits<float>::max(),
                                     -std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::denorm_min(),
                                     inf,
                                     -inf,
                                     nan,
                                     -nan};
    std::mt19937 random(11);
    std::uniform_real_distribution<float> level(-20.0f, 280.0f);
    OnEveryTarget([&] {
        for (std::int32_t width : {1, 2, 3, 15, 16, 17, 31, 33, 64, 65, 100, 257}) {
            std::vector<float> values(static_cast<std::size_t>(width));
            for (std::int32_t x = 0; x < width; ++x)
                values[std::size_t(x)] = x % 3 == 0 ? special[std::size_t(x / 3) % special.size()] : level(random);
            ExpectWritten(values);
        }
    });
}

TEST(ArrayKernels, WriteASweepOfAllFloats)
{
    // Every 61st bit pattern, in rows of 4099 (no multiple of any vector).
    OnEveryTarget([&] {
        std::vector<float> row;
        std::vector<std::uint8_t> bytes;
        for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu;) {
            row.clear();
            for (; row.size() < 4099 && bits <= 0xFFFFFFFFu; bits += 61)
                row.push_back(std::bit_cast<float>(std::uint32_t(bits)));
            bytes.assign(row.size(), 0xA5);
            python::FloatsToBytes(row.data(), std::int32_t(row.size()), bytes.data(), 1);
            for (std::size_t x = 0; x < row.size(); ++x)
                ASSERT_EQ(int(bytes[x]), int(Expected(row[x]))) << row[x];
        }
    });
}

} // namespace
