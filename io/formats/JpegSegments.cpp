#include "io/formats/JpegSegments.h"

#include "io/formats/ImageIo.h"
#include "io/formats/MetadataBlocks.h"
#include "io/Samples.h"

#include <OpenImageIO/filesystem.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace sorvane::formats {
namespace {

struct Segment {
    unsigned marker = 0;
    std::string payload;
};

bool IsAppOrComment(unsigned marker) { return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE; }

bool Starts(const Segment& s, unsigned marker, const char* id, std::size_t n)
{
    return s.marker == marker && s.payload.size() >= n && s.payload.compare(0, n, id, n) == 0;
}
bool IsExif(const Segment& s) { return Starts(s, 0xE1, "Exif\0\0", 6); }
bool IsXmp(const Segment& s) { return Starts(s, 0xE1, "http://ns.adobe.com/xap/1.0/\0", 29); }
bool IsMpf(const Segment& s) { return Starts(s, 0xE2, "MPF\0", 4); }
bool IsJfif(const Segment& s) { return Starts(s, 0xE0, "JFIF\0", 5); }
bool IsAdobe(const Segment& s) { return Starts(s, 0xEE, "Adobe", 5) && s.payload.size() >= 12; }
bool IsPhotoshop(const Segment& s) { return Starts(s, 0xED, "Photoshop 3.0\0", 14); }

std::string Serialise(const Segment& s)
{
    const std::size_t length = s.payload.size() + 2;
    std::string out{char(0xFF), char(s.marker), char(length >> 8), char(length & 0xFF)};
    return out + s.payload;
}

// Segments laid end to end as Serialise writes them; stops at the first
// that does not parse.
std::vector<Segment> Parse(const std::string& bytes)
{
    std::vector<Segment> out;
    for (std::size_t at = 0; at + 4 <= bytes.size() && std::uint8_t(bytes[at]) == 0xFF;) {
        const std::size_t length = (std::size_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
        if (length < 2 || at + 2 + length > bytes.size())
            break;
        out.push_back({std::uint8_t(bytes[at + 1]), bytes.substr(at + 4, length - 2)});
        at += 2 + length;
    }
    return out;
}

// A JPEG's segments before its first scan, and where the scan starts; false
// for anything that is not a JPEG laid out so.
bool SplitJpeg(const std::string& jpeg, std::vector<Segment>& header, std::size_t& scan)
{
    if (jpeg.size() < 4 || std::uint8_t(jpeg[0]) != 0xFF || std::uint8_t(jpeg[1]) != 0xD8)
        return false;
    std::size_t at = 2;
    for (;;) {
        while (at + 1 < jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF && std::uint8_t(jpeg[at + 1]) == 0xFF)
            ++at; // fill bytes
        if (at + 4 > jpeg.size() || std::uint8_t(jpeg[at]) != 0xFF)
            return false;
        const unsigned marker = std::uint8_t(jpeg[at + 1]);
        if (marker == 0xDA) {
            scan = at;
            return true;
        }
        const std::size_t length = (std::size_t(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        if (length < 2 || at + 2 + length > jpeg.size())
            return false;
        header.push_back({marker, jpeg.substr(at + 4, length - 2)});
        at += 2 + length;
    }
}

// Reads and writes a TIFF structure's numbers in its own byte order, every
// position checked against its size.
class Tiff {
public:
    explicit Tiff(std::string& bytes) : b_(bytes)
    {
        ok_ = b_.size() >= 8 && ((b_[0] == 'I' && b_[1] == 'I') || (b_[0] == 'M' && b_[1] == 'M'));
        big_ = ok_ && b_[0] == 'M';
    }
    bool ok() const { return ok_; }
    bool Has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    std::uint32_t U16(std::size_t at) const
    {
        if (!Has(at, 2))
            return 0;
        const std::uint32_t a = std::uint8_t(b_[at]), c = std::uint8_t(b_[at + 1]);
        return big_ ? (a << 8 | c) : (c << 8 | a);
    }
    std::uint32_t U32(std::size_t at) const
    {
        return big_ ? (U16(at) << 16 | U16(at + 2)) : (U16(at + 2) << 16 | U16(at));
    }
    void Put16(std::size_t at, std::uint32_t v)
    {
        if (!Has(at, 2))
            return;
        b_[at + (big_ ? 0 : 1)] = char((v >> 8) & 0xFF);
        b_[at + (big_ ? 1 : 0)] = char(v & 0xFF);
    }
    void Put32(std::size_t at, std::uint32_t v)
    {
        Put16(at + (big_ ? 0 : 2), v >> 16);
        Put16(at + (big_ ? 2 : 0), v & 0xFFFF);
    }
    std::string& bytes() { return b_; }

    struct Entry {
        std::uint32_t tag = 0, type = 0, count = 0;
        std::size_t at = 0; // of the entry's value field
    };
    // The entries of the directory at `offset`, and where its link to the
    // next one is; false when it does not lie within the structure.
    bool Directory(std::uint32_t offset, std::vector<Entry>& entries, std::size_t& next) const
    {
        entries.clear();
        if (offset < 8 || !Has(offset, 2))
            return false;
        const std::uint32_t n = U16(offset);
        if (!Has(offset + 2, std::size_t(n) * 12 + 4))
            return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t e = offset + 2 + std::size_t(i) * 12;
            entries.push_back({U16(e), U16(e + 2), U32(e + 4), e + 8});
        }
        next = offset + 2 + std::size_t(n) * 12;
        return true;
    }
    // Sets a one-value SHORT or LONG entry in place; false for another kind.
    bool SetNumber(const Entry& e, std::uint32_t value)
    {
        if (e.count != 1)
            return false;
        if (e.type == 3 && value <= 0xFFFF) {
            Put16(e.at, value);
            return true;
        }
        if (e.type == 4) {
            Put32(e.at, value);
            return true;
        }
        return false;
    }

private:
    std::string& b_;
    bool ok_ = false, big_ = false;
};

const Tiff::Entry* Find(const std::vector<Tiff::Entry>& entries, std::uint32_t tag)
{
    for (const Tiff::Entry& e : entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

// The size a JPEG declares in its frame header; 0 x 0 when it has none.
void FrameSize(const std::string& jpeg, std::int32_t& w, std::int32_t& h, std::int32_t& components)
{
    w = h = components = 0;
    std::vector<Segment> header;
    std::size_t scan = 0;
    SplitJpeg(jpeg, header, scan);
    for (const Segment& s : header)
        if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC &&
            s.payload.size() >= 6) {
            h = std::int32_t(std::uint8_t(s.payload[1]) << 8 | std::uint8_t(s.payload[2]));
            w = std::int32_t(std::uint8_t(s.payload[3]) << 8 | std::uint8_t(s.payload[4]));
            components = std::uint8_t(s.payload[5]);
            return;
        }
}

// The picture at tw x th, each pixel the mean of the samples it covers, as
// interleaved 8-bit RGB.
std::vector<std::uint8_t> Downscaled(const EncodeRequest& r, std::int32_t tw, std::int32_t th)
{
    const std::int32_t w = r.red->width, h = r.red->height;
    const bool grey = r.source->grey();
    const int planes[3] = {0, grey ? 0 : 1, grey ? 0 : 2};
    std::vector<float> widened(3 * std::size_t(w));
    std::vector<std::size_t> column(static_cast<std::size_t>(w));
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
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::uint8_t(std::clamp(sums[i] / std::max(counts[i / 3], 1.0) + 0.5, 0.0, 255.0));
    return samples;
}

// The samples as a JPEG without any segments of its own; empty on failure.
std::string EncodeThumbnail(const std::vector<std::uint8_t>& samples, std::int32_t tw, std::int32_t th, int quality)
{
    std::vector<unsigned char> encoded;
    OIIO::Filesystem::IOVecOutput memory(encoded);
    auto out = OIIO::ImageOutput::create("jpeg");
    if (!out)
        return {};
    OIIO::ImageSpec spec(tw, th, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("compression", "jpeg:" + std::to_string(quality));
    out->set_ioproxy(&memory);
    if (!out->open("thumbnail.jpg", spec) || !out->write_image(OIIO::TypeDesc::UINT8, samples.data()) ||
        !out->close())
        return {};
    std::string jpeg(encoded.begin(), encoded.end());
    std::vector<Segment> header;
    std::size_t scan = 0;
    if (!SplitJpeg(jpeg, header, scan))
        return {};
    std::string bare{char(0xFF), char(0xD8)};
    for (const Segment& s : header)
        if (!IsAppOrComment(s.marker))
            bare += Serialise(s);
    return bare + jpeg.substr(scan);
}

// A TIFF structure in a JPEG's APP1 segment holds at most this many bytes.
constexpr std::size_t kMaxExifBytes = 0xFFFF - 2 - 6;

// The thumbnail of IFD1 replaced by one of the saved picture, of the old
// one's longer side: in its place where it fits or ends the block, else
// after the block's end. Where none fits, IFD1 is unlinked (the thumbnail
// removed) and a note made.
void ReplaceThumbnail(Tiff& tiff, std::size_t ifd0Next, const EncodeRequest& r, std::string& notes)
{
    std::vector<Tiff::Entry> ifd1;
    std::size_t next = 0;
    const std::uint32_t ifd1At = tiff.U32(ifd0Next);
    if (ifd1At == 0 || !tiff.Directory(ifd1At, ifd1, next))
        return;
    const Tiff::Entry* offset = Find(ifd1, 0x0201);
    const Tiff::Entry* length = Find(ifd1, 0x0202);
    std::string& b = tiff.bytes();
    const std::uint32_t oldAt = offset ? tiff.U32(offset->at) : 0, oldLength = length ? tiff.U32(length->at) : 0;
    // A thumbnail said to lie beyond the block (cut short by the camera)
    // gets a place after it.
    const bool inside = oldLength > 0 && tiff.Has(oldAt, oldLength);
    if (offset && length && offset->count == 1 && length->count == 1 && offset->type == 4 && length->type == 4) {
        std::int32_t ow = 0, oh = 0, oc = 0;
        if (inside)
            FrameSize(b.substr(oldAt, oldLength), ow, oh, oc);
        const std::int32_t side = ow > 0 && oh > 0 ? std::clamp(std::max(ow, oh), 16, 512) : 160;
        const std::int32_t w = r.red->width, h = r.red->height;
        std::int32_t tw = w >= h ? side : std::max(1, std::int32_t(std::int64_t(side) * w / h));
        std::int32_t th = w >= h ? std::max(1, std::int32_t(std::int64_t(side) * h / w)) : side;
        tw = std::min(tw, w), th = std::min(th, h);
        const std::vector<std::uint8_t> samples = Downscaled(r, tw, th);
        const bool atEnd = inside && std::size_t(oldAt) + oldLength == b.size();
        for (int quality : {85, 70, 50, 30}) {
            const std::string made = EncodeThumbnail(samples, tw, th, quality);
            if (made.empty())
                break;
            std::size_t at = 0;
            if (atEnd && oldAt + made.size() <= kMaxExifBytes) {
                b.resize(oldAt);
                at = oldAt;
            } else if (inside && made.size() <= oldLength) {
                std::memset(&b[oldAt], 0, oldLength);
                at = oldAt;
            } else if (((b.size() + 1) & ~std::size_t(1)) + made.size() <= kMaxExifBytes) {
                if (inside)
                    std::memset(&b[oldAt], 0, oldLength);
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
            if (const Tiff::Entry* e = Find(ifd1, 0x0112))
                tiff.SetNumber(*e, 1);
            return;
        }
    }
    // No JPEG thumbnail that could be replaced (an uncompressed one, or no
    // room): the old one would show the picture as the camera took it.
    tiff.Put32(ifd0Next, 0);
    if (inside)
        std::memset(&b[oldAt], 0, oldLength);
    notes += notes.empty() ? "saved without " : ", ";
    notes += "the EXIF thumbnail, which could not be replaced";
}

// The EXIF block changed in place for the saved picture: orientation
// normal, the pixel size (and, after a quarter turn, the resolutions)
// swapped to the upright picture's, the thumbnail made anew. Never
// re-serialised: the maker notes and whatever points into them stay where
// they are. False when the block cannot be read (nothing then changed).
bool PatchExif(std::string& exif, const EncodeRequest& r, std::string& notes)
{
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
    if (r.source->orientation >= 5 && xr && yr && xr->type == 5 && yr->type == 5 && xr->count == 1 &&
        yr->count == 1) {
        const std::uint32_t xa = tiff.U32(xr->at), ya = tiff.U32(yr->at);
        if (tiff.Has(xa, 8) && tiff.Has(ya, 8)) {
            const std::string x = patched.substr(xa, 8), y = patched.substr(ya, 8);
            patched.replace(xa, 8, y);
            patched.replace(ya, 8, x);
        }
    }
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

// MPF's entries: where each picture is and how long, from its header's
// origin (the TIFF header inside the segment). `at` is each entry's place
// in the segment's payload; false when the segment does not read so.
struct MpEntries {
    std::vector<std::size_t> at;
    std::vector<std::uint32_t> size, offset;
};
bool ReadMpEntries(std::string& payload, MpEntries& m)
{
    std::string tiffBytes = payload.substr(4);
    Tiff tiff(tiffBytes);
    std::vector<Tiff::Entry> index;
    std::size_t next = 0;
    if (!tiff.ok() || !tiff.Directory(tiff.U32(4), index, next))
        return false;
    const Tiff::Entry* entries = Find(index, 0xB002);
    if (!entries || entries->count % 16 != 0 || entries->count == 0)
        return false;
    const std::uint32_t first = entries->count <= 4 ? std::uint32_t(entries->at) : tiff.U32(entries->at);
    if (!tiff.Has(first, entries->count))
        return false;
    for (std::uint32_t i = 0; i < entries->count / 16; ++i) {
        const std::size_t e = first + std::size_t(i) * 16;
        m.at.push_back(e + 4);
        m.size.push_back(tiff.U32(e + 4));
        m.offset.push_back(tiff.U32(e + 8));
    }
    return true;
}

// The first of the further pictures (from the origin) and the end of the
// last; false when there are none.
bool FurtherPictures(const MpEntries& m, std::uint64_t& from, std::uint64_t& to)
{
    from = UINT64_MAX, to = 0;
    for (std::size_t i = 1; i < m.size.size(); ++i)
        if (m.offset[i] != 0 && m.size[i] != 0) {
            from = std::min<std::uint64_t>(from, m.offset[i]);
            to = std::max<std::uint64_t>(to, std::uint64_t(m.offset[i]) + m.size[i]);
        }
    return to > 0;
}

// Swaps the horizontal and vertical halves of the Photoshop resolution
// resource (0x03ED: resolution, its unit and the size's unit, for each side)
// in an APP13 payload, for a picture turned a quarter. Resources: "8BIM", id,
// padded name, size, padded data.
void SwapPhotoshopResolution(std::string& p)
{
    for (std::size_t at = 14; at + 12 <= p.size() && p.compare(at, 4, "8BIM") == 0;) {
        const unsigned id = std::uint8_t(p[at + 4]) << 8 | std::uint8_t(p[at + 5]);
        std::size_t name = 1 + std::uint8_t(p[at + 6]);
        name += name & 1;
        if (at + 6 + name + 4 > p.size())
            return;
        const std::size_t at4 = at + 6 + name;
        std::size_t size = std::size_t(std::uint8_t(p[at4])) << 24 | std::size_t(std::uint8_t(p[at4 + 1])) << 16 |
                           std::size_t(std::uint8_t(p[at4 + 2])) << 8 | std::uint8_t(p[at4 + 3]);
        const std::size_t data = at4 + 4;
        if (size > p.size() - data)
            return;
        if (id == 0x03ED && size >= 16) {
            const std::string horizontal = p.substr(data, 8);
            p.replace(data, 8, p, data + 8, 8);
            p.replace(data + 8, 8, horizontal);
        }
        size += size & 1;
        at = data + size;
    }
}

void Note(std::string& notes, const std::string& what)
{
    notes += notes.empty() ? "saved without " : ", ";
    notes += what;
}

} // namespace

void ReadJpegSegments(const std::filesystem::path& path, PictureMetadata& metadata)
{
    metadata.jpegSegments.clear();
    metadata.jpegTrailer.clear();
    std::ifstream f(path, std::ios::binary);
    unsigned char soi[2] = {};
    if (!f.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8)
        return;
    std::string segments;
    std::uint64_t mpfOrigin = 0;
    std::string mpf;
    std::uint64_t scan = 0; // where the first scan starts; 0 when not reached
    for (;;) {
        unsigned char marker[2] = {};
        if (!f.read(reinterpret_cast<char*>(marker), 2) || marker[0] != 0xFF)
            break;
        if (marker[1] == 0xFF) { // a fill byte
            f.seekg(-1, std::ios::cur);
            continue;
        }
        if (marker[1] == 0xDA)
            scan = std::uint64_t(f.tellg()) - 2;
        if (marker[1] == 0xDA || marker[1] == 0xD9 || (marker[1] >= 0xD0 && marker[1] <= 0xD8) || marker[1] == 0x01)
            break;
        const std::uint64_t start = std::uint64_t(f.tellg()) - 2;
        unsigned char len[2] = {};
        if (!f.read(reinterpret_cast<char*>(len), 2))
            break;
        const std::size_t length = std::size_t(len[0]) << 8 | len[1];
        if (length < 2)
            break;
        std::string payload(length - 2, '\0');
        if (!f.read(payload.data(), std::streamsize(payload.size())))
            break;
        if (!IsAppOrComment(marker[1]))
            continue;
        const Segment s{marker[1], payload};
        if (IsMpf(s) && mpf.empty()) {
            mpf = payload;
            mpfOrigin = start + 8;
        }
        segments += Serialise(s);
    }
    metadata.jpegSegments = std::move(segments);
    // The further pictures of a multi-picture file, as they lie after the first.
    MpEntries m;
    std::uint64_t from = 0, to = 0;
    if (mpf.empty() || !ReadMpEntries(mpf, m) || !FurtherPictures(m, from, to))
        return;
    f.clear();
    f.seekg(0, std::ios::end);
    const std::uint64_t fileSize = std::uint64_t(f.tellg());
    from += mpfOrigin, to += mpfOrigin;
    // After the first picture's scan, never inside it or its segments.
    if (scan == 0 || from <= scan || from < m.size[0] || to > fileSize)
        return;
    std::string trailer(std::size_t(to - from), '\0');
    f.seekg(std::streamoff(from));
    if (f.read(trailer.data(), std::streamsize(trailer.size())) && trailer.size() >= 2 &&
        std::uint8_t(trailer[0]) == 0xFF && std::uint8_t(trailer[1]) == 0xD8)
        metadata.jpegTrailer = std::move(trailer);
}

bool PutJpegSegments(std::string& jpeg, const EncodeRequest& r, std::string& notes, std::string& why)
{
    const PictureMetadata& metadata = *r.metadata;
    std::vector<Segment> header;
    std::size_t scan = 0;
    if (!SplitJpeg(jpeg, header, scan)) {
        why = "the written file is not a JPEG whose segments can be read";
        return false;
    }
    std::int32_t fw = 0, fh = 0, components = 0;
    FrameSize(jpeg, fw, fh, components);
    const bool turned = r.source->orientation != 1;
    std::vector<Segment> carried;
    if (!metadata.jpegSegments.empty()) {
        int adobeTransform = components == 3 ? 1 : 0; // YCbCr for colour, none for grey
        for (const Segment& s : header)
            if (IsAdobe(s))
                adobeTransform = std::uint8_t(s.payload[11]);
        for (Segment s : Parse(metadata.jpegSegments)) {
            if (IsExif(s)) {
                std::string exif = s.payload.substr(6);
                if (!PatchExif(exif, r, notes)) {
                    if (turned) { // it would turn the upright picture again
                        Note(notes, "the EXIF block, which could not be read to set its orientation");
                        continue;
                    }
                } else if (exif.size() > kMaxExifBytes) {
                    Note(notes, "the EXIF block, which no longer fits its segment");
                    continue;
                } else {
                    s.payload = std::string("Exif\0\0", 6) + exif;
                }
            } else if (IsXmp(s)) {
                const std::string packet = UprightXmp(s.payload.substr(29), r.red->width, r.red->height);
                if (packet.size() + 29 + 2 <= 0xFFFF)
                    s.payload = s.payload.substr(0, 29) + packet;
            } else if (IsJfif(s) && s.payload.size() >= 12 && r.source->orientation >= 5) {
                std::swap(s.payload[8], s.payload[10]); // the densities, with the sides
                std::swap(s.payload[9], s.payload[11]);
            } else if (IsPhotoshop(s) && r.source->orientation >= 5) {
                SwapPhotoshopResolution(s.payload); // as the JFIF densities
            } else if (IsAdobe(s)) {
                s.payload[11] = char(adobeTransform);
            }
            carried.push_back(std::move(s));
        }
    } else {
        // The encoder's own segments (JFIF, the ICC profile), without the
        // EXIF block it would make up from attributes.
        std::vector<Segment> blocks;
        if (!metadata.exif.empty()) {
            std::string exif = metadata.exif;
            if (PatchExif(exif, r, notes) || !turned) {
                if (exif.size() <= kMaxExifBytes)
                    blocks.push_back({0xE1, std::string("Exif\0\0", 6) + exif});
                else
                    Note(notes, "the EXIF block, which is too large for a JPEG segment");
            } else {
                Note(notes, "the EXIF block, which could not be read to set its orientation");
            }
        }
        if (!metadata.xmp.empty()) {
            const std::string packet = UprightXmp(metadata.xmp, r.red->width, r.red->height);
            if (packet.size() + 29 + 2 <= 0xFFFF)
                blocks.push_back({0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet});
            else
                Note(notes, "the XMP packet, which is too large for a JPEG segment");
        }
        if (!metadata.iptc.empty()) {
            const std::string irb = PhotoshopIptc(metadata.iptc);
            if (!irb.empty() && irb.size() + 14 + 2 <= 0xFFFF)
                blocks.push_back({0xED, std::string("Photoshop 3.0\0", 14) + irb});
            else
                Note(notes, "the IPTC block, which could not be written");
        }
        std::size_t after = 0;
        for (const Segment& s : header) {
            if (!IsAppOrComment(s.marker) || IsExif(s) || IsXmp(s) || IsPhotoshop(s))
                continue;
            carried.push_back(s);
            if (s.marker == 0xE0)
                after = carried.size();
        }
        carried.insert(carried.begin() + std::ptrdiff_t(after), blocks.begin(), blocks.end());
    }

    std::string out{char(0xFF), char(0xD8)};
    std::size_t mpfAt = std::string::npos;
    for (const Segment& s : carried) {
        if (IsMpf(s) && mpfAt == std::string::npos)
            mpfAt = out.size() + 4;
        out += Serialise(s);
    }
    for (const Segment& s : header)
        if (!IsAppOrComment(s.marker))
            out += Serialise(s);
    out.append(jpeg, scan, std::string::npos);

    // The further pictures follow the new first one; MPF's offsets and the
    // first picture's size are set for where they now are.
    if (mpfAt != std::string::npos) {
        std::string payload = out.substr(mpfAt, std::size_t(std::uint8_t(out[mpfAt - 2]) << 8 | std::uint8_t(out[mpfAt - 1])) - 2);
        MpEntries m;
        std::uint64_t from = 0, to = 0;
        const bool further = ReadMpEntries(payload, m) && FurtherPictures(m, from, to);
        const std::uint64_t origin = mpfAt + 4, firstEnd = out.size();
        if (!m.size.empty() && (!further || !metadata.jpegTrailer.empty()) &&
            firstEnd + metadata.jpegTrailer.size() - origin <= UINT32_MAX) {
            std::string tiffBytes = payload.substr(4);
            Tiff tiff(tiffBytes);
            tiff.Put32(m.at[0], std::uint32_t(firstEnd));
            for (std::size_t i = 1; i < m.size.size(); ++i)
                if (m.offset[i] != 0 && m.size[i] != 0)
                    tiff.Put32(m.at[i] + 4, std::uint32_t(firstEnd - origin + (m.offset[i] - from)));
            out.replace(mpfAt + 4, tiffBytes.size(), tiffBytes);
            if (further)
                out += metadata.jpegTrailer;
        } else {
            // Offsets that would point nowhere: the segment goes.
            out.erase(mpfAt - 4, payload.size() + 4);
            Note(notes, "the MPF segment, whose further pictures were not found");
        }
    }
    jpeg = std::move(out);
    return true;
}

std::string JpegSegmentsLeftOut(const PictureMetadata& metadata)
{
    std::vector<std::string> names;
    const auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    for (const Segment& s : Parse(metadata.jpegSegments)) {
        if (IsExif(s) || IsXmp(s) || IsJfif(s) || IsAdobe(s) || Starts(s, 0xE2, "ICC_PROFILE\0", 12))
            continue; // travel as blocks, as attributes or belong to the encoding
        if (s.marker == 0xFE) {
            add("the JPEG comment");
        } else if (IsMpf(s)) {
            if (!metadata.jpegTrailer.empty())
                add("the MPF pictures after the first");
        } else if (IsPhotoshop(s)) {
            // Resources "8BIM", id, padded name, size, padded data; only
            // the IPTC records (0x0404) travel.
            const std::string& p = s.payload;
            for (std::size_t at = 14; at + 12 <= p.size() && p.compare(at, 4, "8BIM") == 0;) {
                const unsigned id = std::uint8_t(p[at + 4]) << 8 | std::uint8_t(p[at + 5]);
                std::size_t name = 1 + std::uint8_t(p[at + 6]);
                name += name & 1;
                if (at + 6 + name + 4 > p.size())
                    break;
                const std::size_t at4 = at + 6 + name;
                std::size_t size = std::size_t(std::uint8_t(p[at4])) << 24 | std::size_t(std::uint8_t(p[at4 + 1])) << 16 |
                                   std::size_t(std::uint8_t(p[at4 + 2])) << 8 | std::uint8_t(p[at4 + 3]);
                size += size & 1;
                if (id != 0x0404) {
                    add("the Photoshop resources beside IPTC");
                    break;
                }
                at = at4 + 4 + size;
            }
        } else if (Starts(s, 0xE1, "http://ns.adobe.com/xmp/extension/\0", 35)) {
            add("the extended XMP");
        } else {
            std::string label;
            for (char c : s.payload.substr(0, 24)) {
                if (c == '\0')
                    break;
                label += (c >= 0x20 && c < 0x7F) ? c : '?';
            }
            add("the APP" + std::to_string(s.marker - 0xE0) + " segment" + (label.empty() ? "" : " " + label));
        }
    }
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace sorvane::formats
