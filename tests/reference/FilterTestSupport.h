#pragma once

#include "core/FloatPlane.h"
#include "reference/FilterWorkspace.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

namespace sorvane::test {

inline FloatPlane MakePlane(std::int32_t w, std::int32_t h, const std::function<float(std::int32_t, std::int32_t)>& f)
{
    FloatPlane p;
    p.Resize(w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            p.at(x, y) = f(x, y);
    return p;
}

inline FloatPlane ConstantPlane(std::int32_t w, std::int32_t h, float v)
{
    return MakePlane(w, h, [v](std::int32_t, std::int32_t) { return v; });
}

inline std::uint32_t Bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Deterministic values with varied magnitudes and signs, so that a change in
// the order of a sum shows up in the rounded result.
inline float Scrambled(std::uint32_t i)
{
    std::uint32_t z = i * 2654435761u + 0x9E3779B9u;
    z ^= z >> 15;
    z *= 0x85EBCA6Bu;
    z ^= z >> 13;
    const float mantissa = float(z & 0xFFFFFu) / float(0x100000u); // [0, 1)
    const float scale[] = {1.0f, 3.7f, 0.013f, 211.0f};
    return (mantissa - 0.37f) * scale[(z >> 20) & 3u];
}

// Values spread over some twenty binary orders of magnitude each way: sums
// of such values in double round, so their order shows in the result.
inline float WideRange(std::uint32_t i)
{
    std::uint32_t z = i * 2246822519u + 0x27D4EB2Fu;
    z ^= z >> 16;
    z *= 0x7FEB352Du;
    z ^= z >> 15;
    const float mantissa = 1.0f + float(z & 0x7FFFFFu) / float(0x800000u); // [1, 2), all 24 bits
    const int exponent = int((z >> 23) % 41u) - 20;
    return std::ldexp((z >> 31) != 0u ? -mantissa : mantissa, exponent);
}

// A tensor field of the given grid size with every element set by f(x, y).
inline void FillTensor(TensorField& t, std::int32_t w, std::int32_t h,
                       const std::function<TensorElement(std::int32_t, std::int32_t)>& f)
{
    t.width = w;
    t.height = h;
    t.data = std::make_unique<TensorElement[]>(std::size_t(w) * std::size_t(h));
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            t.at(x, y) = f(x, y);
}

} // namespace sorvane::test
