// The carried EXIF block patched for the saved picture, its thumbnail made anew.

#include "io/formats/JpegParts.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>

namespace sorvane::formats::jpeg {
namespace {

// The picture at tw x th, each pixel the mean of the samples it covers, as
// interleaved 8-bit RGB.
std::vector<std::uint8_t> Downscaled(const EncodeRequest& r, std::int32_t tw, std::int32_t th)
{
    // Area averaging: every source sample is added to the one thumbnail cell its position maps to,
    // then each cell is divided by its own count, as cells can cover differing numbers of samples.
    const std::int32_t w = r.red->width, h = r.red->height;
    const bool grey = r.source->grey();
    // A grey picture reads plane 0 for all three channels, so the result is RGB either way.
    const int planes[3] = {0, grey ? 0 : 1, grey ? 0 : 2};
    // Room for one row per channel, because the three row pointers are in use at the same time
    // below.
    std::vector<float> widened(3 * std::size_t(w));
    std::vector<std::size_t> column(static_cast<std::size_t>(w));
    // Floor mapping of source to thumbnail columns: with w 4000 and tw 160, x 24 gives 0, x 25
    // gives 1 and x 3999 gives 159, so the index stays below tw. The product is taken in 64 bits
    // to keep it from overflowing.
    for (std::int32_t x = 0; x < w; ++x)
        column[std::size_t(x)] = std::size_t(std::int64_t(x) * tw / w);
    std::vector<double> sums(std::size_t(tw) * std::size_t(th) * 3, 0.0);
    std::vector<double> counts(std::size_t(tw) * std::size_t(th), 0.0);
    for (std::int32_t y = 0; y < h; ++y) {
        const std::size_t row = std::size_t(std::int64_t(y) * th / h) * std::size_t(tw);
        const float* rows[3];
        for (int c = 0; c < 3; ++c)
            rows[c] = ColourRow(r, planes[c], y, widened.data() + std::size_t(c) * std::size_t(w));
        for (std::int32_t x = 0; x < w; ++x) {
            const std::size_t t = row + column[std::size_t(x)];
            for (int c = 0; c < 3; ++c)
                sums[3 * t + std::size_t(c)] += double(std::clamp(rows[c][x], 0.0f, 255.0f));
            counts[t] += 1.0;
        }
    }
    std::vector<std::uint8_t> samples(sums.size());
    // Adding 0.5 rounds to the nearest value. The divisor of at least 1 covers a cell that no
    // sample fell into, which cannot happen while tw and th do not exceed the picture's sides.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::uint8_t(std::clamp(sums[i] / std::max(counts[i / 3], 1.0) + 0.5, 0.0, 255.0));
    return samples;
}

// The samples as a JPEG without any segments of its own; empty on failure.
std::string EncodeThumbnail(const std::vector<std::uint8_t>& samples, std::int32_t tw, std::int32_t th, int quality)
{
    std::vector<unsigned char> encoded;
    // Declared before the encoder, which keeps a pointer to it, so that it is destroyed after it.
    OIIO::Filesystem::IOVecOutput memory(encoded);
    auto out = OIIO::ImageOutput::create("jpeg");
    if (!out)
        return {};
    OIIO::ImageSpec spec(tw, th, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("compression", "jpeg:" + std::to_string(quality));
    out->set_ioproxy(&memory);
    // The name is just a label, as the bytes go to the proxy set before open. They are complete
    // only once close has succeeded.
    if (!out->open("thumbnail.jpg", spec) || !out->write_image(OIIO::TypeDesc::UINT8, samples.data()) || !out->close())
        return {};
    std::string jpeg(encoded.begin(), encoded.end());
    std::vector<Segment> header;
    std::size_t scan = 0;
    if (!SplitJpeg(jpeg, header, scan))
        return {};
    std::string bare{char(0xFF), char(0xD8)};
    // Tables and the frame header stay, since the scan cannot be decoded without them; APPn and
    // comment segments would just take room in the EXIF block.
    for (const Segment& s : header)
        if (!IsAppOrComment(s.marker))
            bare += Serialise(s);
    return bare + jpeg.substr(scan);
}

// The thumbnail of IFD1 replaced by one of the saved picture, of the old
// one's longer side: in its place where it fits or ends the block, else
// after the block's end. Where none fits, IFD1 is unlinked (the thumbnail
// removed) and a note made.
void ReplaceThumbnail(Tiff& tiff, std::size_t ifd0Next, const EncodeRequest& r, std::string& notes)
{
    std::vector<Tiff::Entry> ifd1;
    std::size_t next = 0;
    const std::uint32_t ifd1At = tiff.U32(ifd0Next);
    // Without a second directory there is no thumbnail, so nothing is changed or noted.
    if (ifd1At == 0 || !tiff.Directory(ifd1At, ifd1, next))
        return;
    const Tiff::Entry* offset = Find(ifd1, 0x0201);
    const Tiff::Entry* length = Find(ifd1, 0x0202);
    std::string& b = tiff.bytes();
    const std::uint32_t oldAt = offset ? tiff.U32(offset->at) : 0, oldLength = length ? tiff.U32(length->at) : 0;
    // A thumbnail said to lie beyond the block (cut short by the camera)
    // gets a place after it.
    const bool inside = oldLength > 0 && tiff.Has(oldAt, oldLength);
    // Both values are rewritten with Put32 in their value fields, which holds only for single LONG
    // entries (type 4).
    if (offset && length && offset->count == 1 && length->count == 1 && offset->type == 4 && length->type == 4) {
        std::int32_t ow = 0, oh = 0, oc = 0;
        if (inside)
            FrameSize(b.substr(oldAt, oldLength), ow, oh, oc);
        const std::int32_t side = ow > 0 && oh > 0 ? std::clamp(std::max(ow, oh), 16, 512) : 160;
        const std::int32_t w = r.red->width, h = r.red->height;
        // The shorter side follows the picture's shape: 6000 x 4000 with side 160 gives 160 x 106.
        // A very long, narrow picture would round to 0, hence the minimum of 1.
        std::int32_t tw = w >= h ? side : std::max(1, std::int32_t(std::int64_t(side) * w / h));
        std::int32_t th = w >= h ? std::max(1, std::int32_t(std::int64_t(side) * h / w)) : side;
        // No enlarging, which also gives Downscaled at least one sample for each cell.
        tw = std::min(tw, w), th = std::min(th, h);
        const std::vector<std::uint8_t> samples = Downscaled(r, tw, th);
        const bool atEnd = inside && std::size_t(oldAt) + oldLength == b.size();
        // Lower qualities are tried until one fits; the samples are the same for all of them, so
        // they are made once.
        for (int quality : {85, 70, 50, 30}) {
            const std::string made = EncodeThumbnail(samples, tw, th, quality);
            if (made.empty())
                break;
            std::size_t at = 0;
            if (atEnd && oldAt + made.size() <= kMaxExifBytes) {
                // Nothing follows the old thumbnail, so the block is cut at its start and may end
                // up shorter or longer than before.
                b.resize(oldAt);
                at = oldAt;
            } else if (inside && made.size() <= oldLength) {
                // Blanked first, so that no tail of a longer old thumbnail stays behind the new
                // one.
                std::memset(&b[oldAt], 0, oldLength);
                at = oldAt;
            } else if (((b.size() + 1) & ~std::size_t(1)) + made.size() <= kMaxExifBytes) {
                if (inside)
                    std::memset(&b[oldAt], 0, oldLength);
                // The new place starts at an even offset, as TIFF expects: a block of 1001 bytes
                // is padded to 1002. The old place stays as zeros, so nothing else moves.
                b.resize((b.size() + 1) & ~std::size_t(1), '\0');
                at = b.size();
            } else {
                continue;
            }
            if (at + made.size() > b.size())
                b.resize(at + made.size(), '\0');
            b.replace(at, made.size(), made);
            tiff.Put32(offset->at, std::uint32_t(at));
            tiff.Put32(length->at, std::uint32_t(made.size()));
            if (const Tiff::Entry* e = Find(ifd1, 0x0100))
                tiff.SetNumber(*e, std::uint32_t(tw));
            if (const Tiff::Entry* e = Find(ifd1, 0x0101))
                tiff.SetNumber(*e, std::uint32_t(th));
            // The new thumbnail is made from upright pixels, so it must not be turned again.
            if (const Tiff::Entry* e = Find(ifd1, 0x0112))
                tiff.SetNumber(*e, 1);
            return;
        }
    }
    // No JPEG thumbnail that could be replaced (an uncompressed one, or no
    // room): the old one would show the picture as the camera took it.
    tiff.Put32(ifd0Next, 0);
    // Unlinking alone would leave the old picture's bytes readable in the block.
    if (inside)
        std::memset(&b[oldAt], 0, oldLength);
    Note(notes, "the EXIF thumbnail, which could not be replaced");
}

} // namespace

bool PatchExif(std::string& exif, const EncodeRequest& r, std::string& notes)
{
    // All edits go to a copy that replaces the caller's block at the end; the one failing return
    // comes before the first edit. The block may have grown by then if the thumbnail moved.
    std::string patched = exif;
    Tiff tiff(patched);
    std::vector<Tiff::Entry> ifd0, sub;
    std::size_t ifd0Next = 0, subNext = 0;
    if (!tiff.ok() || !tiff.Directory(tiff.U32(4), ifd0, ifd0Next))
        return false;
    const std::uint32_t w = std::uint32_t(r.red->width), h = std::uint32_t(r.red->height);
    if (const Tiff::Entry* e = Find(ifd0, 0x0112))
        tiff.SetNumber(*e, 1);
    if (const Tiff::Entry* e = Find(ifd0, 0x0100))
        tiff.SetNumber(*e, w);
    if (const Tiff::Entry* e = Find(ifd0, 0x0101))
        tiff.SetNumber(*e, h);
    const Tiff::Entry* xr = Find(ifd0, 0x011A);
    const Tiff::Entry* yr = Find(ifd0, 0x011B);
    // Orientations 5 to 8 are the quarter turns. A RATIONAL (type 5) takes 8 bytes, so its entry
    // holds an offset to the value and the values themselves are swapped.
    if (r.source->orientation >= 5 && xr && yr && xr->type == 5 && yr->type == 5 && xr->count == 1 && yr->count == 1) {
        const std::uint32_t xa = tiff.U32(xr->at), ya = tiff.U32(yr->at);
        if (tiff.Has(xa, 8) && tiff.Has(ya, 8)) {
            // Both are copied before either is overwritten; equal lengths keep every other offset
            // in the block valid.
            const std::string x = patched.substr(xa, 8), y = patched.substr(ya, 8);
            patched.replace(xa, 8, y);
            patched.replace(ya, 8, x);
        }
    }
    // An Exif directory that is absent or cannot be read is passed over, and the rest of the patch
    // still counts.
    if (const Tiff::Entry* e = Find(ifd0, 0x8769); e && tiff.Directory(tiff.U32(e->at), sub, subNext)) {
        if (const Tiff::Entry* x = Find(sub, 0xA002))
            tiff.SetNumber(*x, w);
        if (const Tiff::Entry* y = Find(sub, 0xA003))
            tiff.SetNumber(*y, h);
    }
    ReplaceThumbnail(tiff, ifd0Next, r, notes);
    exif = std::move(patched);
    return true;
}

} // namespace sorvane::formats::jpeg
