#pragma once

// The sample values the writers store for a value on the 0..255 scale. Shared
// by the BMP writer, the picture-format module and the Python bindings, so
// that every path rounds alike; inline, since they run once per sample.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorvane {

// Truncated toward zero and wrapped to 8 bits, as the BMP writer has always
// stored samples; NaN and values outside the 32-bit integer range give 0.
inline std::uint8_t SampleToByte(float sample)
{
    if (!(sample > -2147483648.0f && sample < 2147483648.0f))
        return 0;
    return std::uint8_t(std::uint32_t(std::int32_t(sample)) & 0xFFu);
}

// round(clamp(v, 0, 255) * 257) in double; NaN gives 0.
inline std::uint16_t SampleToWord(float sample)
{
    if (!(sample > 0.0f))
        return 0; // negative, zero and NaN
    const double clamped = std::min(double(sample), 255.0);
    return std::uint16_t(std::round(clamped * 257.0));
}

// v / 255 in double, rounded to float once, unclamped.
inline float SampleToUnit(float sample)
{
    return float(double(sample) / 255.0);
}

} // namespace sorvane
