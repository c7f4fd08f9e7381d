#pragma once

// The two conversions a call of diffuse() spends its time in outside the
// filter, in SIMD for every instruction-set target (chosen at run time as the
// filter's kernels are): 8-bit samples, k to a pixel (k = step, 1 to 4),
// to and from a row of the planes. Bit for bit the scalar rules of
// python/ArrayPlanes.cpp: a byte read is float(v); a float written is
// SampleToByte(clamp(v, 0, 255)), NaN giving 0.

#include <cstdint>

namespace sorvane::python {

// row[x] = float(p[x * step]) for x < width.
void BytesToFloats(const std::uint8_t* p, std::int32_t step, std::int32_t width, float* row);

// p[x * step] = SampleToByte(clamp(row[x], 0, 255)) for x < width. The bytes
// between (p[x * step + 1 .. x * step + step - 1], x < width - 1) are read and
// written back unchanged: no other thread may write them meanwhile.
void FloatsToBytes(const float* row, std::int32_t width, std::uint8_t* p, std::int32_t step);

} // namespace sorvane::python
