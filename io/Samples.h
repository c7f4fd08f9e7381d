#pragma once

// The sample values the writers store for a value on the 0..255 scale. Shared
// by the BMP writer, the picture-format module and the Python bindings, so
// that every path rounds alike.

#include <cstdint>

namespace sorvane {

// Truncated toward zero and wrapped to 8 bits, as the BMP writer has always
// stored samples; values outside the int range give 0.
std::uint8_t SampleToByte(float sample);
// round(clamp(v, 0, 255) * 257) in double; NaN gives 0.
std::uint16_t SampleToWord(float sample);
// v / 255 in double, rounded to float once, unclamped.
float SampleToUnit(float sample);

} // namespace sorvane
