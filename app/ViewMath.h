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
