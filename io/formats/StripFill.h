// The writer's samples for a strip of rows, shared by the writer through
// OpenImageIO and the module's own writers.
#pragma once

#include "io/formats/ImageIo.h"
#include "io/Samples.h"

#include <cstdint>

namespace sorvane::formats {

// The writer's samples for one strip of rows, by the rules of WritePicture.
// Where the loaded file multiplied its colours by alpha, they are
// multiplied again (v * a / max in double, rounded to float, and rounded to
// the nearest level rather than truncated, so that a picture loaded and
// saved unchanged comes back as it was).
template <typename T, typename Colour, typename Alpha>
inline void FillStrip(T* samples, const EncodeRequest& r, std::int32_t colours, bool withAlpha, std::int32_t y0,
                      std::int32_t rows, Colour colour, Alpha alphaSample)
{
    const std::int32_t w = r.red->width;
    const bool multiply = withAlpha && r.source->associatedAlpha;
    const double max = AlphaMax(r.source->depth);
    std::vector<float> widened(r.bytes[0] || r.bytes[1] || r.bytes[2] ? 3 * std::size_t(w) : 0);
    for (std::int32_t y = y0; y < y0 + rows; ++y) {
        const float* rows3[3] = {nullptr, nullptr, nullptr};
        for (std::int32_t c = 0; c < colours; ++c)
            rows3[c] = ColourRow(r, c, y, widened.data() + std::size_t(c) * std::size_t(w));
        const float* a = withAlpha ? r.alpha->row(y) : nullptr;
        for (std::int32_t x = 0; x < w; ++x) {
            for (std::int32_t c = 0; c < colours; ++c) {
                float v = rows3[c][x];
                if (multiply) {
                    v = float(double(v) * double(a[x]) / max);
                    if (sizeof(T) == 1)
                        v = std::nearbyint(v);
                }
                *samples++ = colour(v);
            }
            if (withAlpha)
                *samples++ = alphaSample(a[x]);
        }
    }
}

} // namespace sorvane::formats
