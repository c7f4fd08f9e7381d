#include "ViewMath.h"

namespace sorvane {

Point32 ComputeRasterPosition(const Rect32& client, std::int32_t w, std::int32_t h)
{
    // 32-bit integer arithmetic, division truncating toward zero.
    std::int32_t x = (client.right - w - client.left - 1) / 2;
    if (x < 1)
        x = 1;
    std::int32_t y = (h - client.top + client.bottom + 1) / 2;
    if (y > client.bottom - client.top - 1)
        y = client.bottom - client.top - 1;
    return {x, y};
}

Point32 ContextMenuPosition(const Rect32& windowOnScreen, const Rect32& client, Point32 clientPoint)
{
    const std::int32_t edge = (windowOnScreen.right - client.right - windowOnScreen.left + client.left) / 2;
    return {windowOnScreen.left + edge + clientPoint.x, windowOnScreen.top + edge + clientPoint.y};
}

Rgb8 RgbFromColorWord(std::uint32_t word)
{
    return {static_cast<std::uint8_t>(word & 0xFFu), static_cast<std::uint8_t>((word >> 8) & 0xFFu),
            static_cast<std::uint8_t>((word >> 16) & 0xFFu)};
}

std::uint32_t ColorWordFromRgb(Rgb8 rgb)
{
    return std::uint32_t(rgb.red) | (std::uint32_t(rgb.green) << 8) | (std::uint32_t(rgb.blue) << 16);
}

float ColorComponent(std::uint8_t byte)
{
    return static_cast<float>(double(byte) / 255.0);
}

} // namespace sorvane
