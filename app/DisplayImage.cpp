#include "DisplayImage.h"

#include <algorithm>

namespace sorvane {
namespace {

// Sample of pixel (x, y) and colour c as a fraction of 1.
template <typename Sample>
std::shared_ptr<DisplayImage> Build(std::int32_t w, std::int32_t h, std::int32_t tileSize, const Sample& sample)
{
    auto image = std::make_shared<DisplayImage>();
    if (w <= 0 || h <= 0)
        return image;
    image->width = w;
    image->height = h;
    tileSize = std::max(tileSize, 1);
    for (std::int32_t ty = 0; ty < h; ty += tileSize)
        for (std::int32_t tx = 0; tx < w; tx += tileSize) {
            DisplayTile tile;
            tile.x = tx;
            tile.y = ty;
            DisplayLevel base;
            base.width = std::min(tileSize, w - tx);
            base.height = std::min(tileSize, h - ty);
            base.rgba.resize(std::size_t(base.width) * std::size_t(base.height) * 4);
            tile.levels.push_back(std::move(base));
            image->tiles.push_back(std::move(tile));
        }

    for (DisplayTile& tile : image->tiles) {
        DisplayLevel& base = tile.levels.front();
        const std::int32_t tw = base.width, th = base.height;
        std::uint8_t* out = base.rgba.data();
#pragma omp parallel for schedule(static)
        for (std::int32_t y = 0; y < th; ++y) {
            std::uint8_t* row = out + std::size_t(y) * std::size_t(tw) * 4;
            for (std::int32_t x = 0; x < tw; ++x) {
                row[4 * x] = DisplayByte(sample(tile.x + x, tile.y + y, 0));
                row[4 * x + 1] = DisplayByte(sample(tile.x + x, tile.y + y, 1));
                row[4 * x + 2] = DisplayByte(sample(tile.x + x, tile.y + y, 2));
                row[4 * x + 3] = 255;
            }
        }
        // Each reduced level averages 2 x 2 pixels of the one before (fewer at
        // an edge of size 1), rounded.
        while (tile.levels.back().width > 1 || tile.levels.back().height > 1) {
            const DisplayLevel& from = tile.levels.back();
            DisplayLevel to;
            to.width = std::max(1, from.width / 2);
            to.height = std::max(1, from.height / 2);
            to.rgba.resize(std::size_t(to.width) * std::size_t(to.height) * 4);
            const std::uint8_t* src = from.rgba.data();
            std::uint8_t* dst = to.rgba.data();
            const std::size_t stride = std::size_t(from.width) * 4;
#pragma omp parallel for schedule(static)
            for (std::int32_t y = 0; y < to.height; ++y) {
                const std::int32_t y0 = std::min(2 * y, from.height - 1), y1 = std::min(2 * y + 1, from.height - 1);
                for (std::int32_t x = 0; x < to.width; ++x) {
                    const std::int32_t x0 = std::min(2 * x, from.width - 1), x1 = std::min(2 * x + 1, from.width - 1);
                    for (int c = 0; c < 4; ++c) {
                        const unsigned sum = src[y0 * stride + 4 * std::size_t(x0) + c] +
                                             src[y0 * stride + 4 * std::size_t(x1) + c] +
                                             src[y1 * stride + 4 * std::size_t(x0) + c] +
                                             src[y1 * stride + 4 * std::size_t(x1) + c];
                        dst[(std::size_t(y) * std::size_t(to.width) + std::size_t(x)) * 4 + c] =
                            static_cast<std::uint8_t>((sum + 2) / 4);
                    }
                }
            }
            tile.levels.push_back(std::move(to));
        }
    }
    return image;
}

} // namespace

std::uint8_t DisplayByte(float fraction)
{
    if (!(fraction > 0.0f))
        return 0; // also NaN
    if (fraction >= 1.0f)
        return 255;
    // Adding and taking away 2^23 rounds a float in 0..255 half to even.
    const float scaled = fraction * 255.0f;
    const float rounded = (scaled + 8388608.0f) - 8388608.0f;
    return static_cast<std::uint8_t>(rounded);
}

std::shared_ptr<DisplayImage> MakeDisplayImage(const FloatPlane& display, std::int32_t tileSize)
{
    if (display.empty())
        return std::make_shared<DisplayImage>();
    return Build(display.width / 3, display.height, tileSize, [&display](std::int32_t x, std::int32_t y, int c) {
        return display.at(3 * x + c, y);
    });
}

std::shared_ptr<DisplayImage> MakeDisplayImage(const FloatPlane& red, const FloatPlane& green,
                                               const FloatPlane& blue, std::int32_t tileSize)
{
    if (red.empty() || green.width != red.width || green.height != red.height || blue.width != red.width ||
        blue.height != red.height)
        return std::make_shared<DisplayImage>();
    const FloatPlane* planes[3] = {&red, &green, &blue};
    return Build(red.width, red.height, tileSize, [&planes](std::int32_t x, std::int32_t y, int c) {
        return static_cast<float>(double(planes[c]->at(x, y)) / 255.0);
    });
}

} // namespace sorvane
