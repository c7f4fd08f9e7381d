/*
 * Collects the APPn and comment segments of a loaded JPEG and puts them into a newly encoded one.
 * Reading keeps them as one serialised string in the metadata, plus the bytes of any further
 * pictures that an MPF segment points to. Writing splits the encoder's file, adjusts the carried
 * segments to the upright picture and joins them to the encoder's own tables and scan. MPF offsets
 * come last, because they depend on the final length of the first picture. For other formats, the
 * same stored string is walked to name what gets lost.
 */
#include "io/formats/JpegSegments.h"

#include "io/formats/JpegParts.h"

#include "io/formats/ImageIo.h"
#include "io/formats/MetadataBlocks.h"
#include "io/Samples.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace sorvane::formats {

namespace jpeg {

// The length field counts its own two bytes but not the marker: a payload of 14 bytes is written
// with length 16. Callers must keep the payload to 65533 bytes, the most that two bytes can
// express.
std::string Serialise(const Segment& s)
{
    const std::size_t length = s.payload.size() + 2;
    std::string out{char(0xFF), char(s.marker), char(length >> 8), char(length & 0xFF)};
    return out + s.payload;
}

// A JPEG's segments before its first scan, and where the scan starts; false
// for anything that is not a JPEG laid out so.
bool SplitJpeg(const std::string& jpeg, std::vector<Segment>& header, std::size_t& scan)
{
    if (jpeg.size() < 4 || std::uint8_t(jpeg[0]) != 0xFF || std::uint8_t(jpeg[1]) != 0xD8)
        return false;
    // Walks from segment to segment by their declared lengths, starting after the SOI marker.
    // Segments are appended to the header, so callers pass an empty one.
    std::size_t at = 2;
    for (;;) {
        while (at + 1 < jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF && std::uint8_t(jpeg[at + 1]) == 0xFF)
            ++at; // fill bytes
        if (at + 4 > jpeg.size() || std::uint8_t(jpeg[at]) != 0xFF)
            return false;
        const unsigned marker = std::uint8_t(jpeg[at + 1]);
        if (marker == 0xDA) {
            // Points at the SOS marker itself, so that copying from here to the end takes the scan
            // header along.
            scan = at;
            return true;
        }
        const std::size_t length = (std::size_t(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        // The length must cover its own two bytes, and the segment must end within the file.
        if (length < 2 || at + 2 + length > jpeg.size())
            return false;
        // With a length of 16, the payload is the 14 bytes from at + 4, and the next marker is
        // expected at at + 18.
        header.push_back({marker, jpeg.substr(at + 4, length - 2)});
        at += 2 + length;
    }
}

void FrameSize(const std::string& jpeg, std::int32_t& w, std::int32_t& h, std::int32_t& components)
{
    w = h = components = 0;
    std::vector<Segment> header;
    std::size_t scan = 0;
    // The result is ignored on purpose of the search below: segments gathered before a failure can
    // already include the frame header.
    SplitJpeg(jpeg, header, scan);
    // Frame headers have markers 0xC0 to 0xCF, except 0xC4 (Huffman tables), 0xC8 (reserved) and
    // 0xCC (arithmetic conditioning).
    for (const Segment& s : header)
        if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC &&
            s.payload.size() >= 6) {
            // Byte 0 is the sample precision, and height comes before width. Bytes 0x0F 0xA0 read
            // as 4000.
            h = std::int32_t(std::uint8_t(s.payload[1]) << 8 | std::uint8_t(s.payload[2]));
            w = std::int32_t(std::uint8_t(s.payload[3]) << 8 | std::uint8_t(s.payload[4]));
            components = std::uint8_t(s.payload[5]);
            return;
        }
}

void Note(std::string& notes, const std::string& what)
{
    notes += notes.empty() ? "saved without " : ", ";
    notes += what;
}

} // namespace jpeg

namespace {

using jpeg::Find;
using jpeg::FrameSize;
using jpeg::IsAppOrComment;
using jpeg::kMaxExifBytes;
using jpeg::Note;
using jpeg::PatchExif;
using jpeg::Segment;
using jpeg::Serialise;
using jpeg::SplitJpeg;
using jpeg::Tiff;

// The length is passed in because the identifiers contain NUL bytes, where a C string comparison
// would stop.
bool Starts(const Segment& s, unsigned marker, const char* id, std::size_t n)
{
    return s.marker == marker && s.payload.size() >= n && s.payload.compare(0, n, id, n) == 0;
}
bool IsExif(const Segment& s)
{
    return Starts(s, 0xE1, "Exif\0\0", 6);
}
bool IsXmp(const Segment& s)
{
    return Starts(s, 0xE1, "http://ns.adobe.com/xap/1.0/\0", 29);
}
bool IsMpf(const Segment& s)
{
    return Starts(s, 0xE2, "MPF\0", 4);
}
bool IsJfif(const Segment& s)
{
    return Starts(s, 0xE0, "JFIF\0", 5);
}
bool IsAdobe(const Segment& s)
{
    // The transform flag is byte 11, so a payload of at least 12 bytes lets callers read and write
    // it without a further check.
    return Starts(s, 0xEE, "Adobe", 5) && s.payload.size() >= 12;
}
bool IsPhotoshop(const Segment& s)
{
    return Starts(s, 0xED, "Photoshop 3.0\0", 14);
}

// Segments laid end to end as Serialise writes them; stops at the first
// that does not parse.
std::vector<Segment> Parse(const std::string& bytes)
{
    // Unlike SplitJpeg, this expects neither SOI nor a scan, and segments before a broken one are
    // kept.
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

// MPF's entries: where each picture is and how long, from its header's
// origin (the TIFF header inside the segment). `at` is each entry's place
// in the segment's payload; false when the segment does not read so.
struct MpEntries {
    // The three vectors run in parallel, with index 0 for the first picture. Positions here count
    // from the TIFF header, 4 bytes into the payload, and mark the entry's size field; its offset
    // field lies 4 bytes further on.
    std::vector<std::size_t> at;
    std::vector<std::uint32_t> size, offset;
};
bool ReadMpEntries(std::string& payload, MpEntries& m)
{
    // Drops the 4-byte "MPF\0" identifier, since offsets inside count from the TIFF header.
    std::string tiffBytes = payload.substr(4);
    Tiff tiff(tiffBytes);
    std::vector<Tiff::Entry> index;
    std::size_t next = 0;
    if (!tiff.ok() || !tiff.Directory(tiff.U32(4), index, next))
        return false;
    const Tiff::Entry* entries = Find(index, 0xB002);
    // Each picture's entry takes 16 bytes, so any other multiple means the table is not laid out
    // as expected.
    if (!entries || entries->count % 16 != 0 || entries->count == 0)
        return false;
    // TIFF stores values of up to 4 bytes in the entry itself and longer ones at an offset. A
    // count that passed the check above is at least 16.
    const std::uint32_t first = entries->count <= 4 ? std::uint32_t(entries->at) : tiff.U32(entries->at);
    if (!tiff.Has(first, entries->count))
        return false;
    for (std::uint32_t i = 0; i < entries->count / 16; ++i) {
        // Within an entry, the attributes take bytes 0 to 3, the size 4 to 7 and the offset 8 to
        // 11.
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
    // Entry 0 is the first picture and is skipped, as are unused entries. Pictures at 5000000
    // (800000 long) and 5800000 (20000 long) give the range 5000000 to 5820000, including any gap
    // between them.
    for (std::size_t i = 1; i < m.size.size(); ++i)
        if (m.offset[i] != 0 && m.size[i] != 0) {
            from = std::min<std::uint64_t>(from, m.offset[i]);
            to = std::max<std::uint64_t>(to, std::uint64_t(m.offset[i]) + m.size[i]);
        }
    return to > 0;
}

// Calls visit(id, data, size) for each Photoshop resource of an APP13
// payload ("8BIM", id, padded name, size, padded data) with the size as
// declared, until a resource's header runs past the payload or visit
// returns false.
template <class Visit>
void ForEachPhotoshopResource(const std::string& p, Visit visit)
{
    // The resources begin after the 14-byte identifier; 12 bytes are the least a resource header
    // takes.
    for (std::size_t at = 14; at + 12 <= p.size() && p.compare(at, 4, "8BIM") == 0;) {
        const unsigned id = std::uint8_t(p[at + 4]) << 8 | std::uint8_t(p[at + 5]);
        std::size_t name = 1 + std::uint8_t(p[at + 6]);
        // The name is a length byte plus its characters, padded to an even total: an empty name
        // takes 2 bytes, one of 3 characters takes 4, one of 4 takes 6.
        name += name & 1;
        if (at + 6 + name + 4 > p.size())
            return;
        const std::size_t at4 = at + 6 + name;
        std::size_t size = std::size_t(std::uint8_t(p[at4])) << 24 | std::size_t(std::uint8_t(p[at4 + 1])) << 16 |
                           std::size_t(std::uint8_t(p[at4 + 2])) << 8 | std::uint8_t(p[at4 + 3]);
        const std::size_t data = at4 + 4;
        // The size may run past the payload, so a visitor that reads the data must check it first.
        if (!visit(id, data, size))
            return;
        // Data is padded to an even length too, though the declared size leaves the padding out.
        size += size & 1;
        at = data + size;
    }
}

// Swaps the horizontal and vertical halves of the Photoshop resolution
// resource (0x03ED: resolution, its unit and the size's unit, for each side)
// in an APP13 payload, for a picture turned a quarter.
void SwapPhotoshopResolution(std::string& p)
{
    ForEachPhotoshopResource(p, [&p](unsigned id, std::size_t data, std::size_t size) {
        // The header was found to lie within the payload, so data is at most p.size() and the
        // subtraction cannot wrap.
        if (size > p.size() - data)
            return false;
        if (id == 0x03ED && size >= 16) {
            // Both halves are 8 bytes, so the payload keeps its length and the walk's positions
            // stay right.
            const std::string horizontal = p.substr(data, 8);
            p.replace(data, 8, p, data + 8, 8);
            p.replace(data + 8, 8, horizontal);
        }
        return true;
    });
}

} // namespace

void ReadJpegSegments(const std::filesystem::path& path, PictureMetadata& metadata)
{
    // Cleared first, so that each early return leaves no data of an earlier file.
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
            // Steps back one byte, as the second 0xFF may be the first byte of the real marker.
            f.seekg(-1, std::ios::cur);
            continue;
        }
        if (marker[1] == 0xDA)
            scan = std::uint64_t(f.tellg()) - 2;
        // The walk ends at the scan, the end of the image and markers that have no length field to
        // follow.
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
        // Tables and frame headers describe the old encoding and are not kept; the encoder
        // supplies its own.
        if (!IsAppOrComment(marker[1]))
            continue;
        const Segment s{marker[1], payload};
        if (IsMpf(s) && mpf.empty()) {
            mpf = payload;
            // MPF offsets count from its TIFF header: 2 marker bytes, 2 length bytes and the 4 of
            // "MPF\0" after the segment's start. Only the first such segment is used, as in
            // PutJpegSegments.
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
    // The walk may have ended on a failed read, and the stream would refuse to seek until its
    // state is cleared.
    f.clear();
    f.seekg(0, std::ios::end);
    const std::uint64_t fileSize = std::uint64_t(f.tellg());
    // From here on, both are positions in the file rather than distances from the MPF origin.
    from += mpfOrigin, to += mpfOrigin;
    // After the first picture's scan, never inside it or its segments.
    if (scan == 0 || from <= scan || from < m.size[0] || to > fileSize)
        return;
    std::string trailer(std::size_t(to - from), '\0');
    f.seekg(std::streamoff(from));
    // Kept only when read in full and starting with a JPEG's SOI marker; otherwise the trailer
    // stays empty, which PutJpegSegments takes as pictures not found.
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
        // The flag tells decoders how the colours in the scan are stored, so it must come from the
        // encoder's file; without an Adobe segment there, the component count decides.
        for (const Segment& s : header)
            if (IsAdobe(s))
                adobeTransform = std::uint8_t(s.payload[11]);
        for (Segment s : Parse(metadata.jpegSegments)) {
            if (IsExif(s)) {
                std::string exif = s.payload.substr(6);
                // A block that cannot be read is carried unchanged if the picture was not turned,
                // since its orientation then still holds.
                if (!PatchExif(exif, r, notes)) {
                    if (turned) { // it would turn the upright picture again
                        Note(notes, "the EXIF block, which could not be read to set its orientation");
                        continue;
                    }
                } else if (exif.size() > kMaxExifBytes) {
                    Note(notes, "the EXIF block, which no longer fits its segment");
                    continue;
                } else {
                    // The explicit length of 6 keeps the two NUL bytes that a plain literal would
                    // lose.
                    s.payload = std::string("Exif\0\0", 6) + exif;
                }
            } else if (IsXmp(s)) {
                const std::string packet = UprightXmp(s.payload.substr(29), r.red->width, r.red->height);
                if (packet.size() + 29 + 2 <= 0xFFFF)
                    s.payload = s.payload.substr(0, 29) + packet;
            } else if (IsJfif(s) && s.payload.size() >= 12 && r.source->orientation >= 5) {
                // After the identifier, version and unit, JFIF has the horizontal density in bytes
                // 8 and 9 and the vertical one in 10 and 11.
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
            // PatchExif runs first in either case; its failure matters only for a turned picture,
            // whose old orientation would be applied twice.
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
            // The 29-byte identifier and the 2 length bytes count towards the limit, which leaves
            // 65504 bytes for the packet.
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
            // The encoder's own blocks of these kinds are dropped, so that they do not stand
            // beside the loaded ones.
            if (!IsAppOrComment(s.marker) || IsExif(s) || IsXmp(s) || IsPhotoshop(s))
                continue;
            carried.push_back(s);
            // The loaded blocks go in after the last APP0, because JFIF requires its segment
            // directly after SOI. With no APP0 they go first.
            if (s.marker == 0xE0)
                after = carried.size();
        }
        carried.insert(carried.begin() + std::ptrdiff_t(after), blocks.begin(), blocks.end());
    }

    std::string out{char(0xFF), char(0xD8)};
    std::size_t mpfAt = std::string::npos;
    for (const Segment& s : carried) {
        // The payload starts 4 bytes after the segment does, past marker and length.
        if (IsMpf(s) && mpfAt == std::string::npos)
            mpfAt = out.size() + 4;
        out += Serialise(s);
    }
    // The encoder's tables and frame header belong to its scan and are taken over unchanged.
    for (const Segment& s : header)
        if (!IsAppOrComment(s.marker))
            out += Serialise(s);
    out.append(jpeg, scan, std::string::npos);

    // The further pictures follow the new first one; MPF's offsets and the
    // first picture's size are set for where they now are.
    if (mpfAt != std::string::npos) {
        // The segment's length is read back from the two bytes before the payload, less the 2 it
        // counts for itself.
        std::string payload =
            out.substr(mpfAt, std::size_t(std::uint8_t(out[mpfAt - 2]) << 8 | std::uint8_t(out[mpfAt - 1])) - 2);
        MpEntries m;
        std::uint64_t from = 0, to = 0;
        const bool further = ReadMpEntries(payload, m) && FurtherPictures(m, from, to);
        // Nothing follows the first picture yet, so the output's size is both its length and the
        // place where the further pictures will start.
        const std::uint64_t origin = mpfAt + 4, firstEnd = out.size();
        // Patching needs the further pictures at hand if the index lists any, and the end of the
        // last one must still fit a 32-bit offset.
        if (!m.size.empty() && (!further || !metadata.jpegTrailer.empty()) &&
            firstEnd + metadata.jpegTrailer.size() - origin <= UINT32_MAX) {
            std::string tiffBytes = payload.substr(4);
            Tiff tiff(tiffBytes);
            tiff.Put32(m.at[0], std::uint32_t(firstEnd));
            // Offsets keep their distances from one another: with from 5000000, firstEnd 4000000
            // and origin 2000, a picture at 5800000 moves to 3998000 + 800000 = 4798000. Unused
            // entries stay as they are.
            for (std::size_t i = 1; i < m.size.size(); ++i)
                if (m.offset[i] != 0 && m.size[i] != 0)
                    tiff.Put32(m.at[i] + 4, std::uint32_t(firstEnd - origin + (m.offset[i] - from)));
            // The same number of bytes goes back, so the length of the first picture just written
            // stays true.
            out.replace(mpfAt + 4, tiffBytes.size(), tiffBytes);
            if (further)
                out += metadata.jpegTrailer;
        } else {
            // Offsets that would point nowhere: the segment goes.
            out.erase(mpfAt - 4, payload.size() + 4);
            Note(notes, "the MPF segment, whose further pictures were not found");
        }
    }
    // Assigned only here, so a false return leaves the caller's file as it was.
    jpeg = std::move(out);
    return true;
}

std::string JpegSegmentsLeftOut(const PictureMetadata& metadata)
{
    std::vector<std::string> names;
    // Names are kept in order of first appearance, and a repeated kind, such as extended XMP split
    // over several segments, is named once.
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
            // Without stored further pictures there is nothing to lose, so the index alone is not
            // reported.
            if (!metadata.jpegTrailer.empty())
                add("the MPF pictures after the first");
        } else if (IsPhotoshop(s)) {
            // Only the IPTC records (0x0404) travel.
            ForEachPhotoshopResource(s.payload, [&](unsigned id, std::size_t, std::size_t) {
                if (id == 0x0404)
                    return true;
                // One such resource is enough for the note, so the walk is stopped.
                add("the Photoshop resources beside IPTC");
                return false;
            });
        } else if (Starts(s, 0xE1, "http://ns.adobe.com/xmp/extension/\0", 35)) {
            add("the extended XMP");
        } else {
            std::string label;
            // The label is the payload's leading text up to a NUL, at most 24 characters, with
            // unprintable bytes shown as a question mark. An APP2 payload starting "FPXR\0" is
            // named "the APP2 segment FPXR".
            for (char c : s.payload.substr(0, 24)) {
                if (c == '\0')
                    break;
                label += (c >= 0x20 && c < 0x7F) ? c : '?';
            }
            // The subtraction gives the APP number, since ReadJpegSegments stores just APPn and
            // comment segments, and comments were handled above.
            add("the APP" + std::to_string(s.marker - 0xE0) + " segment" + (label.empty() ? "" : " " + label));
        }
    }
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace sorvane::formats
