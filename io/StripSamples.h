#pragma once

// Decoded samples, a strip of stored rows at a time, spread over the upright
// planes of a picture. The one place the rules live: 8-bit samples as they
// are, 16-bit v / 257 in double rounded to float once, float v * 255; alpha
// in the file's own units; the EXIF orientation applied by where each stored
// row lands. Used by the format module when it fills planes itself and by
// the program when the format helper streams strips to it.

#include "io/PictureFile.h"

#include <cstdint>
#include <cstddef>

namespace sorvane::formats {

// What a strip's samples are: interleaved, `channels` per pixel, of `depth`
// (UInt8, UInt16 or Float: half floats are asked for as float), rows of the
// stored picture `storedW` wide.
struct StripLayout {
    SampleDepth depth = SampleDepth::UInt8;
    std::int32_t channels = 0;
    std::int32_t storedW = 0;
    std::int32_t storedH = 0;
    std::int32_t orientation = 1;
    // The file's colours are multiplied by alpha: divided out once every
    // strip is in (DivideOutAlpha).
    bool dividesAlpha = false;

    bool turned() const { return orientation >= 5; }
    std::int32_t uprightW() const { return turned() ? storedH : storedW; }
    std::int32_t uprightH() const { return turned() ? storedW : storedH; }
    bool hasAlpha() const { return channels == 2 || channels == 4; }
    std::size_t sampleBytes() const { return depth == SampleDepth::UInt8 ? 1 : depth == SampleDepth::UInt16 ? 2 : 4; }
    std::size_t rowBytes() const { return std::size_t(storedW) * std::size_t(channels) * sampleBytes(); }
    // Sane enough to size planes from (the reader settled the size limits).
    bool valid() const
    {
        return (depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16 || depth == SampleDepth::Float) &&
               channels >= 1 && channels <= 4 && storedW > 0 && storedH > 0 && orientation >= 1 && orientation <= 8;
    }
};

inline bool operator==(const StripLayout& a, const StripLayout& b)
{
    return a.depth == b.depth && a.channels == b.channels && a.storedW == b.storedW && a.storedH == b.storedH &&
           a.orientation == b.orientation && a.dividesAlpha == b.dividesAlpha;
}

// Alpha's full value in the file's own units.
inline double AlphaMax(SampleDepth depth)
{
    return depth == SampleDepth::UInt8 ? 255.0 : depth == SampleDepth::UInt16 ? 65535.0 : 1.0;
}

// Colours stored multiplied by alpha, divided back out: v * max / a in
// double, rounded to float once; fully transparent pixels keep their zeros.
// `depth` is the file's (the alpha plane holds its units).
inline void DivideOutAlpha(Picture& picture, SampleDepth depth)
{
    const double max = AlphaMax(depth);
    const std::size_t n = picture.alpha.count();
    float* planes[3] = {picture.red.data.get(), picture.green.data.get(), picture.blue.data.get()};
    const float* a = picture.alpha.data.get();
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] > 0.0f))
            continue;
        const double factor = max / double(a[i]);
        for (float* plane : planes)
            plane[i] = float(double(plane[i]) * factor);
    }
}

// Where a stored row lands in the upright planes: stored pixel (x, y) goes
// to element start + x * step of every plane.
struct RowPlacement {
    std::int64_t start, step;
};

// For the EXIF orientations: a stored picture of storedW x storedH; the
// upright one is W wide (storedH for the turned ones, 5 to 8).
inline RowPlacement PlaceRow(std::int32_t orientation, std::int64_t storedW, std::int64_t storedH, std::int64_t y)
{
    const std::int64_t W = orientation >= 5 ? storedH : storedW;
    const std::int64_t H = orientation >= 5 ? storedW : storedH;
    switch (orientation) {
    case 2: return {y * W + W - 1, -1};                       // mirrored left to right
    case 3: return {(H - 1 - y) * W + W - 1, -1};             // turned half way
    case 4: return {(H - 1 - y) * W, 1};                      // mirrored top to bottom
    case 5: return {y, W};                                    // transposed
    case 6: return {storedH - 1 - y, W};                      // needs a quarter turn clockwise
    case 7: return {(storedW - 1) * W + storedH - 1 - y, -W}; // transverse
    case 8: return {(storedW - 1) * W + y, -W};               // needs a quarter turn anticlockwise
    default: return {y * W, 1};
    }
}

namespace detail {

template <typename T, typename ToScale, typename ToAlpha>
void SpreadRows(const StripLayout& layout, const T* samples, std::int32_t y0, std::int32_t rows, Picture& picture,
                ToScale toScale, ToAlpha toAlpha)
{
    const std::int32_t channels = layout.channels;
    const bool grey = channels <= 2;
    const bool alpha = layout.hasAlpha();
    const std::size_t rowSamples = std::size_t(layout.storedW) * std::size_t(channels);
    float* r = picture.red.data.get();
    float* g = picture.green.data.get();
    float* b = picture.blue.data.get();
    float* a = alpha ? picture.alpha.data.get() : nullptr;
    for (std::int32_t dy = 0; dy < rows; ++dy) {
        const RowPlacement place = PlaceRow(layout.orientation, layout.storedW, layout.storedH, y0 + dy);
        const T* s = samples + std::size_t(dy) * rowSamples;
        std::int64_t at = place.start;
        for (std::int32_t x = 0; x < layout.storedW; ++x, at += place.step, s += channels) {
            if (grey) {
                r[at] = g[at] = b[at] = toScale(s[0]);
            } else {
                r[at] = toScale(s[0]);
                g[at] = toScale(s[1]);
                b[at] = toScale(s[2]);
            }
            if (alpha)
                a[at] = toAlpha(s[channels - 1]);
        }
    }
}

} // namespace detail

// Sizes the planes `layout` fills (red first, as a BMP load sizes them; each
// left empty if it cannot be sized, and std::bad_alloc raised).
template <typename ResizePlane>
void SizePlanesFor(const StripLayout& layout, Picture& picture, ResizePlane resize)
{
    const std::int32_t w = layout.uprightW(), h = layout.uprightH();
    resize(picture.red, w, h);
    resize(picture.green, w, h);
    resize(picture.blue, w, h);
    if (layout.hasAlpha())
        resize(picture.alpha, w, h);
}

// Spreads stored rows y0 .. y0 + rows - 1 (`samples`, rows * rowBytes()
// bytes) over the planes sized by SizePlanesFor.
inline void SpreadStrip(const StripLayout& layout, const void* samples, std::int32_t y0, std::int32_t rows,
                        Picture& picture)
{
    switch (layout.depth) {
    case SampleDepth::UInt8:
        detail::SpreadRows(
            layout, static_cast<const std::uint8_t*>(samples), y0, rows, picture,
            [](std::uint8_t v) { return float(v); }, [](std::uint8_t v) { return float(v); });
        break;
    case SampleDepth::UInt16:
        detail::SpreadRows(
            layout, static_cast<const std::uint16_t*>(samples), y0, rows, picture,
            [](std::uint16_t v) { return float(double(v) / 257.0); }, [](std::uint16_t v) { return float(v); });
        break;
    default:
        detail::SpreadRows(
            layout, static_cast<const float*>(samples), y0, rows, picture,
            [](float v) { return float(double(v) * 255.0); }, [](float v) { return v; });
        break;
    }
}

} // namespace sorvane::formats
