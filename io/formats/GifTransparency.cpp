// GIF pictures, encoded with giflib.
#include "io/formats/GifTransparency.h"

#include <gif_lib.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace sorvane::formats {

namespace {

constexpr int kTransparent = 255; // the palette entry that is never a colour

// giflib calls this for each piece of output; the vector is the one passed to EGifOpen as user
// data. Returning the full count reports success, since giflib takes a shorter one as a failed
// write.
int Append(GifFileType* gif, const GifByteType* bytes, int n)
{
    auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + n);
    return n;
}

// Closes the encoder on the early returns, where the outcome is already failure, so the close
// error is dropped.
struct CloseGif {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};

struct FreeMap {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

} // namespace

bool EncodeGif(const std::uint8_t* rgba, std::int32_t w, std::int32_t h, bool transparency,
               std::vector<unsigned char>& gif, std::string& why)
{
    why = "the GIF encoder failed";
    if (w < 1 || h < 1 || w > 65535 || h > 65535) {
        why = "a GIF picture holds at most 65535 pixels a side";
        return false;
    }
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    std::vector<GifByteType> red(pixels), green(pixels), blue(pixels), indices(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        red[i] = rgba[4 * i];
        green[i] = rgba[4 * i + 1];
        blue[i] = rgba[4 * i + 2];
    }
    std::unique_ptr<ColorMapObject, FreeMap> map(GifMakeMapObject(256, nullptr));
    if (!map)
        return false;
    const auto clear = [&](std::size_t i) { return transparency && rgba[4 * i + 3] < 128; };
    // With transparency, entry 255 stays free for the transparent pixels.
    const std::size_t room = transparency ? kTransparent : 256;
    // A picture of few colours keeps them exactly, in the order of their
    // values; more are reduced by median cut. Either way the palette is a
    // function of the samples alone, whatever was encoded before.
    std::vector<std::uint32_t> palette;
    for (std::size_t i = 0; i < pixels; ++i) {
        if (clear(i))
            continue;
        const std::uint32_t rgb = std::uint32_t(red[i]) << 16 | std::uint32_t(green[i]) << 8 | blue[i];
        if (palette.empty() || palette.back() != rgb) // runs of one colour cost nothing
            palette.push_back(rgb);
        if (palette.size() > 4 * room) {
            std::sort(palette.begin(), palette.end());
            palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
            if (palette.size() > room)
                break; // too many to keep
        }
    }
    std::sort(palette.begin(), palette.end());
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
    if (palette.size() <= room) {
        for (std::size_t k = 0; k < palette.size(); ++k)
            map->Colors[k] =
                GifColorType{GifByteType(palette[k] >> 16), GifByteType(palette[k] >> 8), GifByteType(palette[k])};
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint32_t rgb = std::uint32_t(red[i]) << 16 | std::uint32_t(green[i]) << 8 | blue[i];
            indices[i] =
                clear(i) ? 0 : GifByteType(std::lower_bound(palette.begin(), palette.end(), rgb) - palette.begin());
        }
    } else {
        // giflib's median cut keeps its sort axis in a variable of its own,
        // shared by every call in the process: one call at a time, so that
        // a picture saved on another thread cannot change this palette.
        static std::mutex quantiser;
        const std::lock_guard<std::mutex> one(quantiser);
        int colours = int(room);
        if (GifQuantizeBuffer(unsigned(w), unsigned(h), &colours, red.data(), green.data(), blue.data(), indices.data(),
                              map->Colors) != GIF_OK)
            return false;
    }
    if (transparency) {
        for (std::size_t i = 0; i < pixels; ++i)
            if (clear(i))
                indices[i] = kTransparent;
        map->Colors[kTransparent] = GifColorType{0, 0, 0};
    }

    gif.clear();
    int error = 0;
    std::unique_ptr<GifFileType, CloseGif> file(EGifOpen(&gif, Append, &error));
    if (!file)
        return false;
    // GIF89a, for the graphic control block that marks the transparency.
    EGifSetGifVersion(file.get(), transparency);
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, kTransparent};
    GifByteType extension[4];
    const std::size_t extensionSize = EGifGCBToExtension(&control, extension);
    if (EGifPutScreenDesc(file.get(), w, h, 8, 0, map.get()) != GIF_OK ||
        (transparency &&
         EGifPutExtension(file.get(), GRAPHICS_EXT_FUNC_CODE, int(extensionSize), extension) != GIF_OK) ||
        EGifPutImageDesc(file.get(), 0, 0, w, h, false, nullptr) != GIF_OK)
        return false;
    for (std::int32_t y = 0; y < h; ++y)
        if (EGifPutLine(file.get(), indices.data() + std::size_t(y) * std::size_t(w), w) != GIF_OK)
            return false;
    if (EGifCloseFile(file.release(), &error) != GIF_OK)
        return false;
    why.clear();
    return true;
}

} // namespace sorvane::formats
