// The view's arithmetic: zoom steps, picture layout, scroll limits, menu position.

#include "ViewMath.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sorvane {

// Computes where a scaled picture sits in the view, how far it scrolls and which zoom comes next,
// as pure functions without shared state. LayoutPicture scales the size, then centres each axis
// that fits and scrolls each one that does not. AnchoredScroll inverts its scroll formula, and
// FitZoom uses the same rounding and one-pixel border, so these must change together.
Point32 ComputeRasterPosition(const Rect32& client, std::int32_t w, std::int32_t h)
{
    // 32-bit integer arithmetic, division truncating toward zero.
    std::int32_t x = (client.right - w - client.left - 1) / 2;
    if (x < 1)
        x = 1;
    std::int32_t y = (h - client.top + client.bottom + 1) / 2;
    // Caps y so that LayoutPicture, which takes it from the client height, gets a top of at least
    // 1.
    if (y > client.bottom - client.top - 1)
        y = client.bottom - client.top - 1;
    return {x, y};
}

std::int32_t ScaledSize(std::int32_t size, double zoom)
{
    if (size <= 0)
        return 0;
    // A picture never vanishes: 3 pixels at 1/32 round to 0 and become 1. The upper limit keeps
    // the cast within 32 bits.
    const double scaled = std::round(double(size) * zoom);
    return static_cast<std::int32_t>(std::clamp(scaled, 1.0, 1.0e9));
}

PictureLayout LayoutPicture(const Rect32& client, std::int32_t w, std::int32_t h, double zoom, std::int32_t scrollX,
                            std::int32_t scrollY)
{
    PictureLayout layout;
    layout.width = ScaledSize(w, zoom);
    layout.height = ScaledSize(h, zoom);
    const std::int32_t cw = client.right - client.left;
    const std::int32_t ch = client.bottom - client.top;
    // The centred place of a picture that fits, from the legacy arithmetic
    // (its y counts upwards from the bottom edge to the top row's upper edge).
    const Point32 raster = ComputeRasterPosition(client, layout.width, layout.height);
    // No picture: nothing to scroll.
    if (layout.width <= cw - 1 || layout.width == 0 || layout.height == 0) {
        layout.left = raster.x;
    } else {
        // The extra 2 leaves a one-pixel border at both ends. With width 200 in a client of 100
        // the limit is 102, so left runs from 1 to -101 and the right edge stops at 99.
        layout.scrollMaxX = layout.width - cw + 2;
        layout.scrollX = std::clamp(scrollX, 0, layout.scrollMaxX);
        layout.left = 1 - layout.scrollX;
    }
    if (layout.height <= ch - 1 || layout.width == 0 || layout.height == 0) {
        layout.top = ch - raster.y;
    } else {
        layout.scrollMaxY = layout.height - ch + 2;
        layout.scrollY = std::clamp(scrollY, 0, layout.scrollMaxY);
        layout.top = 1 - layout.scrollY;
    }
    return layout;
}

std::int32_t AnchoredScroll(double at, std::int32_t pointer, std::int32_t size, std::int32_t scaled,
                            std::int32_t client)
{
    if (scaled <= client - 1 || size <= 0)
        return 0;
    // Finds the left edge that puts picture position `at` under the pointer. For at 50, size 100,
    // scaled 400 and pointer 100 it is -100, so the scroll is 101.
    const double start = double(pointer) - at * double(scaled) / double(size);
    const double scroll = std::round(1.0 - start);
    return static_cast<std::int32_t>(std::clamp(scroll, 0.0, double(scaled - client + 2)));
}

namespace {

// Must stay in ascending order, since NextZoomStep takes the first match from either end.
constexpr std::array<double, 15> kZoomLadder{1.0 / 32, 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2,
                                             2.0 / 3,  1.0,      2.0,      4.0,     8.0,     16.0,    32.0};

} // namespace

double NextZoomStep(double zoom, int direction)
{
    // A zoom within a thousandth of a step counts as that step.
    constexpr double tolerance = 1.001;
    // From 1.0 this gives 2.0, and so does 0.9995, which counts as 1.0 already.
    if (direction > 0) {
        for (double step : kZoomLadder)
            if (step > zoom * tolerance)
                return step;
        return kZoomLadder.back();
    }
    for (auto it = kZoomLadder.rbegin(); it != kZoomLadder.rend(); ++it)
        if (*it * tolerance < zoom)
            return *it;
    // A zoom already below the smallest step stays as it is, so zooming out never enlarges.
    return std::min(zoom, kZoomLadder.front());
}

double FitZoom(const Rect32& client, std::int32_t w, std::int32_t h)
{
    if (w <= 0 || h <= 0)
        return 1.0;
    const double cw = double(client.right - client.left - 1);
    const double ch = double(client.bottom - client.top - 1);
    if (cw < 1.0 || ch < 1.0)
        return 1.0;
    // The 1.0 keeps small pictures from being enlarged. A 200 x 100 picture in a 101 x 101 client
    // gets 0.5.
    double zoom = std::min({1.0, cw / double(w), ch / double(h)});
    // Rounding of the scaled size must not make it one pixel too big.
    while (zoom > 0.0 && (ScaledSize(w, zoom) > cw || ScaledSize(h, zoom) > ch))
        zoom = std::nextafter(zoom, 0.0);
    return zoom;
}

Point32 ContextMenuPosition(const Rect32& windowOnScreen, const Rect32& client, Point32 clientPoint)
{
    // Half the width difference is the border on one side, used for the top as well: a window 210
    // wide around a client of 200 gives 5.
    const std::int32_t edge = (windowOnScreen.right - client.right - windowOnScreen.left + client.left) / 2;
    return {windowOnScreen.left + edge + clientPoint.x, windowOnScreen.top + edge + clientPoint.y};
}

// Red is in the lowest byte: 0xDDF5FF gives red 0xFF, green 0xF5 and blue 0xDD.
Rgb8 RgbFromColorWord(std::uint32_t word)
{
    return {static_cast<std::uint8_t>(word & 0xFFu), static_cast<std::uint8_t>((word >> 8) & 0xFFu),
            static_cast<std::uint8_t>((word >> 16) & 0xFFu)};
}

std::uint32_t ColorWordFromRgb(Rgb8 rgb)
{
    return std::uint32_t(rgb.red) | (std::uint32_t(rgb.green) << 8) | (std::uint32_t(rgb.blue) << 16);
}

// Maps 0 to 0.0 and 255 to exactly 1.0.
float ColorComponent(std::uint8_t byte)
{
    return static_cast<float>(double(byte) / 255.0);
}

} // namespace sorvane
