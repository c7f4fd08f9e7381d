// The picture converted to 8-bit tiles for the view's textures.

#include "DisplayImage.h"
#include "Parallel.h"

#include <algorithm>

namespace sorvane {
namespace {

// DisplayByte without branches, so the row loops vectorise.
inline std::uint8_t ToByte(float fraction)
{
    // std::max(0, NaN) is 0: the comparison is false.
    const float v = std::min(255.0f, std::max(0.0f, fraction * 255.0f));
    // Adding and taking away 2^23 rounds a float in 0..255 half to even.
    return static_cast<std::uint8_t>(static_cast<int>((v + 8388608.0f) - 8388608.0f));
}

// Level 1 from level 0, and so on: each pixel averages 2 x 2 pixels of the
// level before (fewer at an edge of size 1), rounded.
void Reduce(const DisplayLevel& from, DisplayLevel& to, std::int32_t firstRow, std::int32_t endRow)
{
    const std::size_t stride = std::size_t(from.width) * 4;
    // Along a side of size 1 the offset is 0, so the same pixel is read twice and the divisor can
    // stay 4. One column holding 10 above 21 gives (10 + 10 + 21 + 21 + 2) / 4 = 16.
    const std::size_t dx = from.width > 1 ? 4 : 0;
    const std::size_t dy = from.height > 1 ? stride : 0;
    const std::uint8_t* src = from.rgba.data();
    std::uint8_t* dst = to.rgba.data();
    const std::size_t rowBytes = std::size_t(to.width) * 4;
    for (std::int32_t y = firstRow; y < endRow; ++y) {
        // Row y reads rows 2y and 2y + 1. The target size is half the source rounded down, so this
        // stays in bounds, and an odd last row or column is left out: 5 columns become 2, made
        // from columns 0 to 3.
        const std::uint8_t* top = src + std::size_t(2 * y) * stride;
        if (from.height == 1)
            top = src;
        const std::uint8_t* bottom = top + dy;
        std::uint8_t* out = dst + std::size_t(y) * rowBytes;
        const std::size_t step = dx == 4 ? 8 : 0;
        for (std::int32_t x = 0; x < to.width; ++x) {
            const std::uint8_t* t = top + std::size_t(x) * step;
            const std::uint8_t* b = bottom + std::size_t(x) * step;
            // The 2 rounds halves up: 1, 2, 2, 1 gives 8 / 4 = 2. The largest sum is 4 x 255 + 2 =
            // 1022, which still divides to 255, so opaque alpha stays opaque.
            for (std::size_t c = 0; c < 4; ++c)
                out[4 * std::size_t(x) + c] =
                    static_cast<std::uint8_t>((unsigned(t[c]) + t[c + dx] + b[c] + b[c + dx] + 2) / 4);
        }
    }
}

// `convertRow(x0, y, count, out)` writes `count` pixels of picture row y from
// column x0 as red, green, blue, alpha bytes.
template <typename ConvertRow>
std::shared_ptr<DisplayImage> Build(std::int32_t w, std::int32_t h, std::int32_t tileSize,
                                    std::shared_ptr<DisplayImage> reuse, const ConvertRow& convertRow)
{
    // A tile size of 0 or less would keep the tile loops below from advancing.
    tileSize = std::max(tileSize, 1);
    if (w <= 0 || h <= 0)
        return std::make_shared<DisplayImage>();
    // Fresh storage costs more than the conversion itself (the pages are
    // cleared and mapped one by one): a picture of the same size is refilled.
    std::shared_ptr<DisplayImage> image = std::move(reuse);
    // All three sizes have to match, because the tile layout and buffer lengths of a reused image
    // are taken as they are. It is overwritten in place, so whoever else holds the same pointer
    // sees the new picture too.
    const bool fresh = !image || image->width != w || image->height != h || image->tileSize != tileSize;
    if (fresh) {
        image = std::make_shared<DisplayImage>();
        image->width = w;
        image->height = h;
        image->tileSize = tileSize;
        // Tiles run left to right, then top to bottom, and those at the right and bottom edges are
        // cut to fit: a width of 1000 with tiles of 512 gives widths 512 and 488.
        for (std::int32_t ty = 0; ty < h; ty += tileSize)
            for (std::int32_t tx = 0; tx < w; tx += tileSize) {
                DisplayTile tile;
                tile.x = tx;
                tile.y = ty;
                DisplayLevel level;
                level.width = std::min(tileSize, w - tx);
                level.height = std::min(tileSize, h - ty);
                // Both sides are halved until the level is 1 x 1, the shorter one waiting at 1: a
                // 5 x 3 tile gets the levels 5 x 3, 2 x 1 and 1 x 1.
                for (;;) {
                    tile.levels.push_back(level); // sized below, uncleared: its pages fault in where it is filled
                    if (level.width == 1 && level.height == 1)
                        break;
                    level.width = std::max(1, level.width / 2);
                    level.height = std::max(1, level.height / 2);
                }
                image->tiles.push_back(std::move(tile));
            }
    }
    // On every core, in blocks of rows: fresh storage is cleared and mapped
    // page by page as it is first written, which on one thread costs more
    // than the conversion itself. A level is made whole before the next
    // one reduces it.
    constexpr std::size_t kRowsPerBlock = 16;
    for (DisplayTile& tile : image->tiles) {
        if (fresh)
            for (DisplayLevel& level : tile.levels)
                level.rgba.resize(std::size_t(level.width) * std::size_t(level.height) * 4);
        DisplayLevel& base = tile.levels.front();
        const std::int32_t tw = base.width;
        std::uint8_t* out = base.rgba.data();
        // Each block writes only its own rows, so the threads need no lock. `convertRow` is called
        // from several of them at once and must not write to anything they share.
        ParallelFor(0, std::size_t(base.height), kRowsPerBlock, [&](std::size_t first, std::size_t end) {
            for (std::size_t y = first; y < end; ++y)
                convertRow(tile.x, tile.y + std::int32_t(y), tw, out + y * std::size_t(tw) * 4);
        });
        for (std::size_t l = 1; l < tile.levels.size(); ++l) {
            const DisplayLevel& from = tile.levels[l - 1];
            DisplayLevel& to = tile.levels[l];
            // Below 65536 pixels the grain is the full height, so the level is one block rather
            // than split among threads. A 256 x 256 level is just large enough to be split into 16
            // blocks of 16 rows.
            const std::size_t grain =
                std::size_t(to.width) * std::size_t(to.height) < 65536 ? std::size_t(to.height) : kRowsPerBlock;
            ParallelFor(0, std::size_t(to.height), grain, [&](std::size_t first, std::size_t end) {
                Reduce(from, to, std::int32_t(first), std::int32_t(end));
            });
        }
    }
    return image;
}

// `convertRow` as for Build.
template <typename ConvertRow>
void RefillRegion(DisplayImage& image, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                  const std::function<void(std::size_t)>& touched, const ConvertRow& convertRow)
{
    // The rectangle is half-open, x1 and y1 lying just outside it, and may reach beyond the
    // picture.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, image.width);
    y1 = std::min(y1, image.height);
    for (std::size_t i = 0; i < image.tiles.size(); ++i) {
        DisplayTile& tile = image.tiles[i];
        DisplayLevel& base = tile.levels.front();
        // The part in this tile, in the level's own pixels.
        std::int32_t l0 = std::max(x0 - tile.x, 0), t0 = std::max(y0 - tile.y, 0);
        std::int32_t l1 = std::min(x1 - tile.x, base.width), t1 = std::min(y1 - tile.y, base.height);
        // The rectangle misses this tile, which is then neither changed nor reported to `touched`.
        if (l0 >= l1 || t0 >= t1)
            continue;
        // The base level comes first, since every reduced level below is computed from the one
        // before it.
        for (std::int32_t y = t0; y < t1; ++y) {
            std::uint8_t* out = base.rgba.data() + std::size_t(y) * std::size_t(base.width) * 4;
            convertRow(tile.x + l0, tile.y + y, l1 - l0, out + 4 * std::size_t(l0));
        }
        // Each reduced pixel from the 2 x 2 it averages, as Reduce does.
        for (std::size_t l = 1; l < tile.levels.size(); ++l) {
            const DisplayLevel& from = tile.levels[l - 1];
            DisplayLevel& to = tile.levels[l];
            // The start rounds down and the end rounds up, so a reduced pixel is redone even if
            // only one of its sources changed: columns 3 to 5 (l0 = 3, l1 = 6) become 1 and 2 (l0
            // = 1, l1 = 3), which read columns 2 to 5. A source side of 1 always maps to 0..1.
            l0 = from.width > 1 ? l0 / 2 : 0;
            t0 = from.height > 1 ? t0 / 2 : 0;
            // The cap matters for the odd last column that reduction leaves out: in a level 5
            // wide, l0 = 4 and l1 = 5 become 2 and 3, and capping at a width of 2 leaves nothing
            // to redo.
            l1 = std::min(from.width > 1 ? (l1 + 1) / 2 : 1, to.width);
            t1 = std::min(from.height > 1 ? (t1 + 1) / 2 : 1, to.height);
            // These offsets and the averaging have to stay the same as in Reduce, or a refilled
            // patch would differ from the same picture built whole.
            const std::size_t stride = std::size_t(from.width) * 4;
            const std::size_t dx = from.width > 1 ? 4 : 0;
            const std::size_t dy = from.height > 1 ? stride : 0;
            const std::size_t step = dx == 4 ? 8 : 0;
            for (std::int32_t y = t0; y < t1; ++y) {
                const std::uint8_t* top =
                    from.height == 1 ? from.rgba.data() : from.rgba.data() + std::size_t(2 * y) * stride;
                const std::uint8_t* bottom = top + dy;
                std::uint8_t* out = to.rgba.data() + std::size_t(y) * std::size_t(to.width) * 4;
                for (std::int32_t x = l0; x < l1; ++x) {
                    const std::uint8_t* t = top + std::size_t(x) * step;
                    const std::uint8_t* b = bottom + std::size_t(x) * step;
                    for (std::size_t c = 0; c < 4; ++c)
                        out[4 * std::size_t(x) + c] =
                            static_cast<std::uint8_t>((unsigned(t[c]) + t[c + dx] + b[c] + b[c + dx] + 2) / 4);
                }
            }
        }
        // Called once per changed tile, after its last level is done, so the callback finds all
        // levels of tile `i` consistent.
        if (touched)
            touched(i);
    }
}

} // namespace

// Uses the same conversion as the row loops, so a single value gives the byte the picture shows:
// 0.5 is 127.5 and becomes 128, while anything above 1 becomes 255.
std::uint8_t DisplayByte(float fraction)
{
    return ToByte(fraction);
}

std::shared_ptr<DisplayImage> MakeDisplayImage(const FloatPlane& display, std::int32_t tileSize,
                                               std::shared_ptr<DisplayImage> reuse)
{
    if (display.empty())
        return std::make_shared<DisplayImage>();
    // The plane is interleaved and its width counts floats, three to a pixel, so 3000 floats a row
    // are 1000 pixels.
    return Build(display.width / 3, display.height, tileSize, std::move(reuse),
                 [&display](std::int32_t x0, std::int32_t y, std::int32_t count, std::uint8_t* out) {
                     const float* in = display.row(y) + 3 * std::size_t(x0);
                     // `x` carries on from the block loop into the tail loop: 37 pixels are two
                     // blocks of 16 and then 5 single ones.
                     std::int32_t x = 0;
                     // Sixteen pixels at a time in fixed-size blocks, which the
                     // compiler turns into vector instructions.
                     for (; x + 16 <= count; x += 16) {
                         float v[48];
                         for (int k = 0; k < 48; ++k)
                             v[k] = std::min(255.0f, std::max(0.0f, in[3 * x + k] * 255.0f));
                         std::int32_t n[48];
                         // Floats at 2^23 are 1 apart, so the sum drops the fraction: 126.5 gives
                         // 126 and 127.5 gives 128. The two operations must not be folded into
                         // one, as a fast-math build may do; the cast would then cut 127.9 down to
                         // 127.
                         for (int k = 0; k < 48; ++k)
                             n[k] = static_cast<std::int32_t>((v[k] + 8388608.0f) - 8388608.0f);
                         for (int p = 0; p < 16; ++p) {
                             out[4 * (x + p)] = static_cast<std::uint8_t>(n[3 * p]);
                             out[4 * (x + p) + 1] = static_cast<std::uint8_t>(n[3 * p + 1]);
                             out[4 * (x + p) + 2] = static_cast<std::uint8_t>(n[3 * p + 2]);
                             out[4 * (x + p) + 3] = 255;
                         }
                     }
                     // ToByte clamps and rounds exactly as the block does, so no seam shows where
                     // a row changes from one loop to the other.
                     for (; x < count; ++x) {
                         out[4 * x] = ToByte(in[3 * x]);
                         out[4 * x + 1] = ToByte(in[3 * x + 1]);
                         out[4 * x + 2] = ToByte(in[3 * x + 2]);
                         out[4 * x + 3] = 255;
                     }
                 });
}

std::shared_ptr<DisplayImage> MakeDisplayImage(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                                               std::int32_t tileSize, std::shared_ptr<DisplayImage> reuse)
{
    // Green and blue are read at red's coordinates, so planes of differing sizes give an empty
    // image instead of reads out of bounds. The result is never null.
    if (red.empty() || green.width != red.width || green.height != red.height || blue.width != red.width ||
        blue.height != red.height)
        return std::make_shared<DisplayImage>();
    return Build(red.width, red.height, tileSize, std::move(reuse),
                 [&](std::int32_t x0, std::int32_t y, std::int32_t count, std::uint8_t* out) {
                     const float* r = red.row(y) + x0;
                     const float* g = green.row(y) + x0;
                     const float* b = blue.row(y) + x0;
                     std::int32_t x = 0;
                     // Each sample divided by 255 as the display buffer holds
                     // it (float(double(v) / 255.0) is the float quotient
                     // v / 255.0f: one operation on two floats rounds the same
                     // in either precision), then made a byte as OpenGL makes
                     // one; sixteen pixels at a time so the loops vectorise.
                     for (; x + 16 <= count; x += 16) {
                         // The block holds 16 reds, then 16 greens, then 16 blues; they are
                         // interleaved only on output, where pixel 5 takes n[5], n[21] and n[37].
                         float v[48];
                         for (int k = 0; k < 16; ++k) {
                             v[k] = r[x + k] / 255.0f;
                             v[16 + k] = g[x + k] / 255.0f;
                             v[32 + k] = b[x + k] / 255.0f;
                         }
                         // Samples outside 0..255 are clamped here, not wrapped by the cast to a
                         // byte: 300 ends as 255 and -4 as 0.
                         for (int k = 0; k < 48; ++k)
                             v[k] = std::min(255.0f, std::max(0.0f, v[k] * 255.0f));
                         std::int32_t n[48];
                         for (int k = 0; k < 48; ++k)
                             n[k] = static_cast<std::int32_t>((v[k] + 8388608.0f) - 8388608.0f);
                         for (int p = 0; p < 16; ++p) {
                             out[4 * (x + p)] = static_cast<std::uint8_t>(n[p]);
                             out[4 * (x + p) + 1] = static_cast<std::uint8_t>(n[16 + p]);
                             out[4 * (x + p) + 2] = static_cast<std::uint8_t>(n[32 + p]);
                             out[4 * (x + p) + 3] = 255;
                         }
                     }
                     for (; x < count; ++x) {
                         out[4 * x] = ToByte(r[x] / 255.0f);
                         out[4 * x + 1] = ToByte(g[x] / 255.0f);
                         out[4 * x + 2] = ToByte(b[x] / 255.0f);
                         out[4 * x + 3] = 255;
                     }
                 });
}

void RefillDisplayRegion(DisplayImage& image, const FloatPlane& display, std::int32_t x0, std::int32_t y0,
                         std::int32_t x1, std::int32_t y1, const std::function<void(std::size_t)>& touched)
{
    // A plane of another size leaves the image as it was and `touched` uncalled, so the caller
    // gets no other sign that nothing was refilled.
    if (display.width != 3 * image.width || display.height != image.height)
        return;
    // Converts pixel by pixel, with the same rounding as the blocks of MakeDisplayImage, so a
    // refilled part matches its surroundings.
    RefillRegion(image, x0, y0, x1, y1, touched,
                 [&display](std::int32_t from, std::int32_t y, std::int32_t count, std::uint8_t* out) {
                     const float* in = display.row(y) + 3 * std::size_t(from);
                     for (std::int32_t x = 0; x < count; ++x) {
                         out[4 * x] = ToByte(in[3 * x]);
                         out[4 * x + 1] = ToByte(in[3 * x + 1]);
                         out[4 * x + 2] = ToByte(in[3 * x + 2]);
                         out[4 * x + 3] = 255;
                     }
                 });
}

void RefillDisplayRegion(DisplayImage& image, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                         std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                         const std::function<void(std::size_t)>& touched)
{
    // The planes are checked against the image as well as against each other, because RefillRegion
    // clips only to the image's size.
    if (red.width != image.width || red.height != image.height || green.width != red.width ||
        green.height != red.height || blue.width != red.width || blue.height != red.height)
        return;
    RefillRegion(image, x0, y0, x1, y1, touched,
                 [&](std::int32_t from, std::int32_t y, std::int32_t count, std::uint8_t* out) {
                     // Each plane holds one float per pixel, so the column is added without the
                     // factor 3 of the interleaved version.
                     const float* r = red.row(y) + from;
                     const float* g = green.row(y) + from;
                     const float* b = blue.row(y) + from;
                     for (std::int32_t x = 0; x < count; ++x) {
                         out[4 * x] = ToByte(r[x] / 255.0f);
                         out[4 * x + 1] = ToByte(g[x] / 255.0f);
                         out[4 * x + 2] = ToByte(b[x] / 255.0f);
                         out[4 * x + 3] = 255;
                     }
                 });
}

std::shared_ptr<DisplayImage> MakeDisplayImage(std::int32_t width, std::int32_t height, std::int32_t tileSize,
                                               const DisplayRowFractions& rowFractions)
{
    // Passing no image to reuse means that each call allocates new storage.
    return Build(width, height, tileSize, nullptr,
                 [&](std::int32_t x0, std::int32_t y, std::int32_t count, std::uint8_t* out) {
                     // Rows are converted on several threads, so each has its own buffer, which
                     // keeps its capacity from row to row.
                     thread_local std::vector<float> row;
                     row.resize(3 * std::size_t(count));
                     // Has to fill all 3 x count floats, as the buffer may still hold values from
                     // an earlier row, and has to allow calls from several threads at once.
                     rowFractions(x0, y, count, row.data());
                     for (std::int32_t x = 0; x < count; ++x) {
                         out[4 * x] = ToByte(row[3 * x]);
                         out[4 * x + 1] = ToByte(row[3 * x + 1]);
                         out[4 * x + 2] = ToByte(row[3 * x + 2]);
                         out[4 * x + 3] = 255;
                     }
                 });
}

} // namespace sorvane
