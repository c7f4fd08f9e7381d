#pragma once

// The writers' sample rules, inline: the module converts every sample of a
// result, and calling the library's functions per sample costs more than
// the conversion itself. Each equals its function for every float
// (tests/python/test_sample_rules.cpp checks them against each other).

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorvane::python {

// SampleToByte(std::clamp(v, 0.0f, 255.0f)), as the 8-bit writers store v.
inline std::uint8_t ByteSample(float v)
{
    return v > 0.0f ? std::uint8_t(std::int32_t(std::min(v, 255.0f))) : std::uint8_t(0);
}

// SampleToWord(v).
inline std::uint16_t WordSample(float v)
{
    if (!(v > 0.0f))
        return 0;
    return std::uint16_t(std::round(std::min(double(v), 255.0) * 257.0));
}

// SampleToUnit(v).
inline float UnitSample(float v) { return float(double(v) / 255.0); }

} // namespace sorvane::python
