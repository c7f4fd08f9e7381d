/*
 * Converts a 0..255 scale sample to its stored byte, word or unit float, without shared state.
 */
#include "io/Samples.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

std::uint8_t SampleToByte(float sample)
{
    if (!(sample > -2147483648.0f && sample < 2147483648.0f))
        return 0;
    // 300.7 truncates to 300 and wraps to 44; -1 wraps to 255.
    return std::uint8_t(std::uint32_t(std::int32_t(sample)) & 0xFFu);
}

std::uint16_t SampleToWord(float sample)
{
    if (!(sample > 0.0f))
        return 0; // negative, zero and NaN
    const double clamped = std::min(double(sample), 255.0);
    return std::uint16_t(std::round(clamped * 257.0));
}

float SampleToUnit(float sample) { return float(double(sample) / 255.0); }

} // namespace sorvane
