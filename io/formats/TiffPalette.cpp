// Palette TIFFs with alpha: every strip or tile decoded by libtiff, the
// indices looked up in the colour map here.
#include "io/formats/TiffPalette.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace sorvane::formats {
namespace {

// Recognises palette TIFFs that carry alpha beside the index, and expands them to RGBA. The two
// public functions each open the file for themselves and share no handle. The first fills in the
// PaletteTiff whose width and height the second uses for its buffer and loops, so it must have
// returned true for the same file beforehand. Errors from libtiff are written to a string owned by
// whichever function opened the file.
int KeepError(TIFF*, void* data, const char*, const char* fmt, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    static_cast<std::string*>(data)->assign(text);
    return 1;
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// unique_ptr does not call this for a null handle, so a failed open needs no check here.
struct Closer {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffFile = std::unique_ptr<TIFF, Closer>;

// The handle keeps the address of `error` and may write to it until it is closed. Callers
// therefore declare the string before the handle, so that it is destroyed after it.
TiffFile Open(const std::filesystem::path& path, std::string& error)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, &KeepError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &DropWarning, nullptr);
    TiffFile t(TIFFOpenExt(path.c_str(), "r", options));
    TIFFOpenOptionsFree(options);
    return t;
}

} // namespace

bool IsPaletteTiffWithAlpha(const std::filesystem::path& path, PaletteTiff& tiff)
{
    std::string error;
    const TiffFile t = Open(path, error);
    if (!t)
        return false;
    std::uint16_t photometric = 0, spp = 1;
    // The photometric tag has no default, so a file without it is turned down here. `tiff` is left
    // untouched on every false return.
    if (!TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric) || photometric != PHOTOMETRIC_PALETTE)
        return false;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (spp != 2)
        return false;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
    // Capped so that a huge size does not turn negative in the signed fields.
    tiff.width = std::int32_t(std::min<std::uint32_t>(w, 0x7FFFFFFF));
    tiff.height = std::int32_t(std::min<std::uint32_t>(h, 0x7FFFFFFF));
    std::uint16_t extras = 0;
    std::uint16_t* kinds = nullptr;
    // Stays false when the tag is missing, or when the extra sample is declared as unassociated or
    // unspecified.
    tiff.associated = TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras == 1 &&
                      kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    return true;
}

bool ReadPaletteTiffWithAlpha(const std::filesystem::path& path, const PaletteTiff& tiff,
                              std::vector<std::uint8_t>& rgba, std::string& why)
{
    std::string error;
    const TiffFile t = Open(path, error);
    if (!t) {
        why = "libtiff cannot open it (" + error + ")";
        return false;
    }
    std::uint16_t bps = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
    // The loops below rely on both conditions: two bytes a pixel, index first, alpha second.
    if (bps != 8 || planar != PLANARCONFIG_CONTIG) {
        why = "it is a palette TIFF with alpha of " + std::to_string(bps) + "-bit samples" +
              (planar != PLANARCONFIG_CONTIG ? " in separate planes" : "") +
              "; only 8-bit indices with alpha beside them can be read";
        return false;
    }
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    // The three arrays belong to libtiff and last as long as the handle. For 8-bit samples each
    // has 256 entries, so any index byte falls inside them.
    if (!TIFFGetField(t.get(), TIFFTAG_COLORMAP, &red, &green, &blue)) {
        why = "it is a palette TIFF without a colour map";
        return false;
    }
    // Rounds to the nearest level: 65535 gives 255, and 32768 gives 127.502 and so 128, where
    // truncation would give 127.
    const auto eight = [](std::uint16_t v) { return std::uint8_t(std::nearbyint(double(v) * 255.0 / 65535.0)); };
    const std::size_t w = std::size_t(tiff.width), h = std::size_t(tiff.height);
    rgba.assign(w * h * 4, 0);
    const bool tiled = TIFFIsTiled(t.get()) != 0;
    std::uint32_t bandW = std::uint32_t(w), bandH = 0;
    if (tiled) {
        TIFFGetField(t.get(), TIFFTAG_TILEWIDTH, &bandW);
        TIFFGetField(t.get(), TIFFTAG_TILELENGTH, &bandH);
    } else {
        TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &bandH);
        // Without the tag libtiff reports 4294967295 rows a strip; the cap keeps the block to the
        // picture's height.
        bandH = std::min<std::uint32_t>(bandH, std::uint32_t(h));
    }
    // A zero step would keep the loops below from ever advancing.
    if (bandW == 0 || bandH == 0) {
        why = "its strips or tiles declare no size";
        return false;
    }
    std::vector<std::uint8_t> block(std::size_t(bandW) * bandH * 2);
    for (std::uint32_t y0 = 0; y0 < h; y0 += bandH) {
        for (std::uint32_t x0 = 0; x0 < w; x0 += bandW) {
            const tmsize_t got = tiled ? TIFFReadEncodedTile(t.get(), TIFFComputeTile(t.get(), x0, y0, 0, 0),
                                                             block.data(), tmsize_t(block.size()))
                                       : TIFFReadEncodedStrip(t.get(), TIFFComputeStrip(t.get(), y0, 0), block.data(),
                                                              tmsize_t(block.size()));
            // The bottom band may reach past the picture: at height 100 with bands of 64, the
            // second one has 36 rows. A strip is held to those rows and not to the full band.
            const std::uint32_t rows = std::min<std::uint32_t>(bandH, std::uint32_t(h) - y0);
            if (got < 0 || (!tiled && std::size_t(got) < std::size_t(rows) * w * 2)) {
                why = "its pixels cannot be decoded from row " + std::to_string(y0) +
                      " on (libtiff: " + (error.empty() ? std::string("the strip ends early") : error) + ")";
                return false;
            }
            for (std::uint32_t dy = 0; dy < rows; ++dy) {
                // Tiles at the right edge are padded. At width 100 with tiles of 64, the second
                // tile gives 36 columns, while its rows stay 64 pixels apart in `block`.
                const std::uint32_t cols = std::min<std::uint32_t>(bandW, std::uint32_t(w) - x0);
                for (std::uint32_t dx = 0; dx < cols; ++dx) {
                    const std::uint8_t* s = &block[(std::size_t(dy) * bandW + dx) * 2];
                    std::uint8_t* d = &rgba[((std::size_t(y0) + dy) * w + x0 + dx) * 4];
                    d[0] = eight(red[s[0]]);
                    d[1] = eight(green[s[0]]);
                    d[2] = eight(blue[s[0]]);
                    // Alpha is copied and the colours are left as the map gives them; `associated`
                    // tells the caller whether they were multiplied by it.
                    d[3] = s[1];
                }
            }
        }
    }
    return true;
}

} // namespace sorvane::formats
