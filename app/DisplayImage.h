// The picture converted to 8-bit tiles for the view's textures.
#pragma once

#include "core/FloatPlane.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace sorvane {

// Leaves new bytes unset: every byte of a level is written by the
// conversion, and clearing them first would fault the pages in on one thread.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using DisplayBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

// One level of a tile: width x height pixels of red, green, blue, alpha bytes,
// top row first.
struct DisplayLevel {
    std::int32_t width = 0;
    std::int32_t height = 0;
    DisplayBytes rgba;
};

// A part of the picture small enough for one texture, with its reduced
// levels down to 1 x 1 (each half the size of the one before, rounded down,
// never below 1), which give the smooth drawing below 100 %.
struct DisplayTile {
    std::int32_t x = 0; // top-left pixel in the picture
    std::int32_t y = 0;
    std::vector<DisplayLevel> levels;
};

// The picture as the view uploads it: 8-bit samples in tiles.
struct DisplayImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t tileSize = 0;
    std::vector<DisplayTile> tiles;

    bool empty() const { return width <= 0 || height <= 0; }
};

// Three colour planes of samples 0..255 that a picture is drawn from; not owned.
struct DisplayPlanes {
    const FloatPlane* red;
    const FloatPlane* green;
    const FloatPlane* blue;
};

// The byte OpenGL makes of a colour fraction: clamped to 0..1, times 255 in
// float, rounded half to even; NaN gives 0.
std::uint8_t DisplayByte(float fraction);

// From the image state's display buffer (3w x h, fractions of 1), in tiles of
// at most tileSize x tileSize pixels. A `reuse` image of the same size and
// tiles is refilled in place (its owner must be the only one to hold it).
std::shared_ptr<DisplayImage> MakeDisplayImage(const FloatPlane& display, std::int32_t tileSize,
                                               std::shared_ptr<DisplayImage> reuse = nullptr);
// From three colour planes of samples 0..255, each sample divided by 255 as
// the display buffer holds it, so it is drawn exactly like the display buffer
// of the same planes. One pass over the planes: the filter's thread converts
// each iteration's output this way without filling the display buffer.
std::shared_ptr<DisplayImage> MakeDisplayImage(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                                               std::int32_t tileSize, std::shared_ptr<DisplayImage> reuse = nullptr);

// Refills the pixels x0..x1, y0..y1 (ends excluded) of an image that
// MakeDisplayImage made from `display`, in every level, from the display
// buffer's new contents there: as MakeDisplayImage would, for the cost of
// that part alone. `touched(i)` is called for every tile changed.
void RefillDisplayRegion(DisplayImage& image, const FloatPlane& display, std::int32_t x0, std::int32_t y0,
                         std::int32_t x1, std::int32_t y1, const std::function<void(std::size_t)>& touched);

// The same from the output planes, as the planes' MakeDisplayImage converts them.
void RefillDisplayRegion(DisplayImage& image, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                         std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                         const std::function<void(std::size_t)>& touched);

// `rowFractions(x0, y, count, out)` writes 3 * count fractions of 1 (red,
// green, blue of each pixel) of picture row y from column x0; called on
// several threads at once.
using DisplayRowFractions = std::function<void(std::int32_t, std::int32_t, std::int32_t, float*)>;
// A width x height picture from its rows of fractions, converted as from a
// display buffer holding those rows: for a tinted view (the mask's overlay)
// without a full-size buffer.
std::shared_ptr<DisplayImage> MakeDisplayImage(std::int32_t width, std::int32_t height, std::int32_t tileSize,
                                               const DisplayRowFractions& rowFractions);

} // namespace sorvane
