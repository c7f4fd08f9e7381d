// The view's arithmetic: zoom steps, picture layout, scroll limits, menu position.
#pragma once

#include <cstdint>

namespace sorvane {

// A window rectangle in the platform's convention: right and bottom are one
// past the last pixel.
struct Rect32 {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct Point32 {
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const Point32&, const Point32&) = default;
};

// Raster position at which the view draws a w x h picture in the client
// rectangle (origin bottom-left, one unit per pixel): centred, never left of
// column 1 and never above the top row, so it always lies in the viewport.
Point32 ComputeRasterPosition(const Rect32& client, std::int32_t w, std::int32_t h);

// Where the picture lies in the view at a zoom factor, in client pixels
// counted from the top-left corner. Along an axis where the scaled picture
// fits (at most client - 1 pixels), it is centred exactly as
// ComputeRasterPosition places it; along one where it does not, it starts at
// 1 - scroll, and scroll runs from 0 (the legacy position, one pixel in) to
// scrollMax (the far edge one pixel in).
struct PictureLayout {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0; // scaled size
    std::int32_t height = 0;
    std::int32_t scrollMaxX = 0;
    std::int32_t scrollMaxY = 0;
    std::int32_t scrollX = 0; // clamped into 0..scrollMax
    std::int32_t scrollY = 0;
};

// Scaled size of `size` picture pixels at `zoom`: rounded, at least 1 for a
// non-empty picture.
std::int32_t ScaledSize(std::int32_t size, double zoom);
PictureLayout LayoutPicture(const Rect32& client, std::int32_t w, std::int32_t h, double zoom, std::int32_t scrollX,
                            std::int32_t scrollY);

// Scroll offset along one axis that puts picture coordinate `at` (in picture
// pixels, fractional) under client coordinate `pointer` for a scaled size of
// `scaled` over `size` picture pixels; 0 when the scaled picture fits.
std::int32_t AnchoredScroll(double at, std::int32_t pointer, std::int32_t size, std::int32_t scaled,
                            std::int32_t client);

// The zoom steps: 1/32 ... 1/4, 1/3, 1/2, 2/3, 1, 2, 4, ... 32.
inline constexpr double kMinZoom = 1.0 / 32.0;
inline constexpr double kMaxZoom = 32.0;
// The next step above (direction > 0) or below (direction < 0) `zoom`;
// stays at the end of the ladder.
double NextZoomStep(double zoom, int direction);
// The largest zoom, at most 1, at which a w x h picture fits the client area
// without scrolling.
double FitZoom(const Rect32& client, std::int32_t w, std::int32_t h);

// Screen position of the right-click menu for a click at clientPoint: the
// window's top-left corner plus the edge width, which is half the difference
// between the window's and the client area's widths.
Point32 ContextMenuPosition(const Rect32& windowOnScreen, const Rect32& client, Point32 clientPoint);

// Colour word: red in the low byte, then green, then blue; the top byte is 0.
inline constexpr std::uint32_t kDefaultBackground = 0xDDF5FF;

struct Rgb8 {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

Rgb8 RgbFromColorWord(std::uint32_t word);
std::uint32_t ColorWordFromRgb(Rgb8 rgb);

// Clear colour component: the byte divided by 255 in double, rounded to float.
float ColorComponent(std::uint8_t byte);

} // namespace sorvane
