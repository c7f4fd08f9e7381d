// CMYK TIFFs through libtiff's strip and tile decoders: every strip or tile
// read whole, by its index, for each plane.
#include "io/formats/TiffInks.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sorvane::formats {

// Decodes a CMYK picture, with or without a fifth channel, into interleaved rows as they are asked
// for. Open has to succeed before ReadRows: it checks the layout and stores the size, the band
// geometry and a buffer for one strip or tile, which ReadRows then decodes into. A strip is
// treated as a tile as wide as the picture, so one loop serves both. libtiff's messages land in
// the error string kept here, and both methods pass them on through `why`.
struct TiffInks::File {
    TIFF* tiff = nullptr;
    std::string error; // libtiff's last error, kept for the message
    ~File()
    {
        // The handle is still null when TIFFOpenExt failed, and such a File is destroyed too.
        if (tiff != nullptr)
            TIFFClose(tiff);
    }
};

namespace {

int KeepError(TIFF*, void* data, const char*, const char* fmt, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // `data` is the string registered in Open. Assigning replaces an earlier message, and text
    // beyond 511 characters is cut.
    static_cast<std::string*>(data)->assign(text);
    // Nonzero tells libtiff the message is dealt with, so its global handler does not print it as
    // well.
    return 1;
}

// Warnings (unknown tags and the like) say nothing about the samples.
int DropWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

} // namespace

TiffInks::TiffInks() = default;
// Defaulted here and not in the header, because unique_ptr can destroy a File only where the type
// is complete.
TiffInks::~TiffInks() = default;

bool TiffInks::Open(const std::filesystem::path& path, std::string& why)
{
    // Opening again destroys the previous File and so closes its handle.
    file_ = std::make_unique<File>();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    // libtiff keeps this address while the handle is open, so the string must not move; the File
    // on the heap sees to that.
    TIFFOpenOptionsSetErrorHandlerExtR(options, &KeepError, &file_->error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &DropWarning, nullptr);
    file_->tiff = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    TIFF* t = file_->tiff;
    if (t == nullptr) {
        why = file_->error.empty() ? "libtiff cannot open it" : file_->error;
        return false;
    }
    // Zeros stay when a size tag is missing, and the check below then refuses the file.
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 0, bps = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    const bool integer = format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16);
    const bool real = format == SAMPLEFORMAT_IEEEFP && bps == 32;
    // Sizes above 0x7fffffff would not fit the signed members. Absent tags come back as one sample
    // of one bit, which is refused here too.
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff || (spp != 4 && spp != 5) || !(integer || real)) {
        why = "its inks are of a kind that cannot be read (" + std::to_string(spp) + " channels of " +
              std::to_string(bps) + " bits)";
        return false;
    }
    width_ = std::int32_t(w);
    height_ = std::int32_t(h);
    channels_ = spp;
    sampleBytes_ = bps / 8;
    separate_ = planar == PLANARCONFIG_SEPARATE;
    tiled_ = TIFFIsTiled(t) != 0;
    if (tiled_) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0 || tw > 65536 || th > 65536) {
            why = "it declares tiles of " + std::to_string(tw) + " x " + std::to_string(th);
            return false;
        }
        bandW_ = std::int32_t(tw);
        bandH_ = std::int32_t(th);
    } else {
        std::uint32_t rps = h;
        // A file without this tag gets libtiff's default of 4294967295 rows; the clamp makes that
        // one strip of h rows. The lower bound of 1 matters as well, since ReadRows divides by
        // bandH_ and steps by it.
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
        bandW_ = width_;
        bandH_ = std::int32_t(std::clamp<std::uint32_t>(rps, 1, h));
    }
    // With separate planes a block holds one channel. A 256 x 256 tile of 16-bit CMYK takes 524288
    // bytes interleaved, but 131072 for each separate plane.
    const std::size_t perBlock =
        std::size_t(bandW_) * std::size_t(bandH_) * std::size_t(sampleBytes_) * std::size_t(separate_ ? 1 : channels_);
    block_.resize(perBlock);
    return true;
}

bool TiffInks::ReadRows(std::int32_t y0, std::int32_t rows, void* out, std::string& why)
{
    TIFF* t = file_->tiff;
    const std::size_t sb = std::size_t(sampleBytes_);
    const std::size_t pixel = sb * std::size_t(channels_);
    auto* dst = static_cast<unsigned char*>(out);
    const std::int32_t planes = separate_ ? channels_ : 1;
    // Rounds down to the band that holds y0: with bands of 32 rows, y0 = 70 starts at 64. Blocks
    // are not kept between calls, so a band that straddles two requests is decoded twice; requests
    // aligned to bands avoid that.
    const std::int32_t first = y0 / bandH_ * bandH_;
    for (std::int32_t by = first; by < y0 + rows; by += bandH_) {
        for (std::int32_t bx = 0; bx < width_; bx += bandW_) {
            for (std::int32_t plane = 0; plane < planes; ++plane) {
                // Without this, a message left by an earlier block would fail this one.
                file_->error.clear();
                const tmsize_t got =
                    tiled_ ? TIFFReadEncodedTile(
                                 t, TIFFComputeTile(t, std::uint32_t(bx), std::uint32_t(by), 0, std::uint16_t(plane)),
                                 block_.data(), tmsize_t(block_.size()))
                           : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, std::uint32_t(by), std::uint16_t(plane)),
                                                  block_.data(), tmsize_t(block_.size()));
                // A message counts as failure even when libtiff returns a byte count, so doubtful
                // samples are not passed on.
                if (got < 0 || !file_->error.empty()) {
                    why = "its inks do not decode" + (file_->error.empty() ? std::string() : ": " + file_->error);
                    return false;
                }
                // This band's rows and columns that lie in the picture and
                // in the rows asked for; a strip at the bottom may hold fewer.
                const std::int32_t ya = std::max(by, y0), yb = std::min({by + bandH_, y0 + rows, height_});
                const std::int32_t xb = std::min(bx + bandW_, width_);
                const std::size_t blockPixel = separate_ ? sb : pixel;
                for (std::int32_t y = ya; y < yb; ++y) {
                    // Rows in a block are a full bandW_ apart, even where a tile reaches past the
                    // right edge. In a picture 300 wide with tiles of 256, the second tile gives
                    // 44 pixels a row but still steps by 256.
                    const std::size_t from = std::size_t(y - by) * std::size_t(bandW_) * blockPixel;
                    // Checked against the bytes decoded, not the buffer's size, because block_ may
                    // still hold an earlier block's samples beyond them.
                    if (from + std::size_t(xb - bx) * blockPixel > std::size_t(got)) {
                        why = "a strip or tile holds fewer samples than its size";
                        return false;
                    }
                    unsigned char* row = dst + std::size_t(y - y0) * std::size_t(width_) * pixel;
                    if (!separate_) {
                        std::memcpy(row + std::size_t(bx) * pixel, block_.data() + from, std::size_t(xb - bx) * pixel);
                        continue;
                    }
                    // Each plane fills its own place in every pixel, so a row is complete only
                    // after the last plane. For 16-bit CMYK, plane 2 goes to bytes 4 and 5 of the
                    // pixel's 8.
                    for (std::int32_t x = bx; x < xb; ++x)
                        std::memcpy(row + std::size_t(x) * pixel + std::size_t(plane) * sb,
                                    block_.data() + from + std::size_t(x - bx) * sb, sb);
                }
            }
        }
    }
    return true;
}

} // namespace sorvane::formats
