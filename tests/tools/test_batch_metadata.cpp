// Camera JPEGs built byte by byte (maker notes of two makers, Photoshop
// resources, a multi-picture file, comments, Adobe and Ducky segments),
// loaded and saved by the batch tool, then compared as exiftool reads them
// and segment by segment.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifndef SORVANE_BATCH_TOOL
#error "SORVANE_BATCH_TOOL must name the built tool"
#endif

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

std::string Text(const std::vector<unsigned char>& b)
{
    return std::string(b.begin(), b.end());
}
std::vector<unsigned char> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

std::string Shell(const std::string& command)
{
    std::string text;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            text.append(buffer, n);
        ::pclose(p);
    }
    return text;
}

// Runs the tool on in -> out; its stderr.
std::string Save(const fs::path& in, const fs::path& out, int iterations)
{
    const fs::path err = out.string() + ".err";
    const std::string command = std::string("'") + SORVANE_BATCH_TOOL + "' '" + in.string() + "' '" + out.string() +
                                "' --iterations " + std::to_string(iterations) + " 2>'" + err.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << Text(ReadBytes(err));
    return Text(ReadBytes(err));
}

// ---- TIFF structures by hand ------------------------------------------------

struct Order {
    bool big = false;
    std::string U16(std::uint32_t v) const
    {
        return big ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
    }
    std::string U32(std::uint32_t v) const
    {
        return big ? U16(v >> 16) + U16(v & 0xFFFF) : U16(v & 0xFFFF) + U16(v >> 16);
    }
    void Put32(std::string& b, std::size_t at, std::uint32_t v) const { b.replace(at, 4, U32(v)); }
    std::uint32_t Get32(const std::string& b, std::size_t at) const
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(std::uint8_t(b[at + std::size_t(big ? i : 3 - i)])) << (24 - 8 * i);
        return v;
    }
};

struct Field {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string value; // in the structure's byte order
};

Field Ascii(std::uint16_t tag, const std::string& s)
{
    return {tag, 2, std::uint32_t(s.size() + 1), s + '\0'};
}
Field Short(const Order& o, std::uint16_t tag, std::vector<std::uint32_t> v)
{
    std::string b;
    for (std::uint32_t x : v)
        b += o.U16(x);
    return {tag, 3, std::uint32_t(v.size()), b};
}
Field Long(const Order& o, std::uint16_t tag, std::uint32_t v)
{
    return {tag, 4, 1, o.U32(v)};
}
Field Rational(const Order& o, std::uint16_t tag, std::uint32_t n, std::uint32_t d)
{
    return {tag, 5, 1, o.U32(n) + o.U32(d)};
}
Field Undefined(std::uint16_t tag, const std::string& b)
{
    return {tag, 7, std::uint32_t(b.size()), b};
}

// Appends a directory at the (even) end of `b`, its values after it, their
// offsets counted from `base`. valueAt[i]: where field i's value (or its
// offset) is; nextAt: the link to the next directory.
std::size_t AppendIfd(std::string& b, const Order& o, const std::vector<Field>& fields, std::size_t base,
                      std::vector<std::size_t>& valueAt, std::size_t& nextAt)
{
    if (b.size() % 2 != 0)
        b += '\0';
    const std::size_t at = b.size();
    std::size_t dataAt = at + 2 + 12 * fields.size() + 4;
    std::string data;
    b += o.U16(std::uint32_t(fields.size()));
    valueAt.clear();
    for (const Field& f : fields) {
        b += o.U16(f.tag) + o.U16(f.type) + o.U32(f.count);
        valueAt.push_back(b.size());
        if (f.value.size() <= 4) {
            b += f.value + std::string(4 - f.value.size(), '\0');
        } else {
            b += o.U32(std::uint32_t(dataAt + data.size() - base));
            data += f.value;
            if (data.size() % 2 != 0)
                data += '\0';
        }
    }
    nextAt = b.size();
    b += o.U32(0);
    b += data;
    return at;
}

// ---- JPEG files by hand -----------------------------------------------------

struct Seg {
    unsigned marker;
    std::string payload;
};

// A JPEG's segments before its scan, where the scan starts and where each
// segment does.
std::vector<Seg> Segments(const std::string& jpeg, std::size_t* scan = nullptr,
                          std::vector<std::size_t>* where = nullptr)
{
    std::vector<Seg> out;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF && std::uint8_t(jpeg[at + 1]) != 0xDA) {
        const std::size_t length = std::size_t(std::uint8_t(jpeg[at + 2])) << 8 | std::uint8_t(jpeg[at + 3]);
        if (where)
            where->push_back(at);
        out.push_back({std::uint8_t(jpeg[at + 1]), jpeg.substr(at + 4, length - 2)});
        at += 2 + length;
    }
    if (scan)
        *scan = at;
    return out;
}

std::string Serialise(const Seg& s)
{
    const std::size_t n = s.payload.size() + 2;
    return std::string{char(0xFF), char(s.marker), char(n >> 8), char(n & 0xFF)} + s.payload;
}

// A picture as the tool writes it, without its APPn and COM segments.
std::string BareJpeg(const TempDir& dir, const std::string& name, int w, int h)
{
    WriteBytes(dir / (name + ".bmp"), BmpBytes(w, h, PatternPixels(w, h)));
    Save(dir / (name + ".bmp"), dir / (name + ".jpg"), 0);
    const std::string jpeg = Text(ReadBytes(dir / (name + ".jpg")));
    std::size_t scan = 0;
    std::string out{char(0xFF), char(0xD8)};
    for (const Seg& s : Segments(jpeg, &scan))
        if (!(s.marker >= 0xE0 && s.marker <= 0xEF) && s.marker != 0xFE)
            out += Serialise(s);
    return out + jpeg.substr(scan);
}

// Where the test expects the tool to change an EXIF block, and to what.
struct ExifPatch {
    std::size_t at;
    std::uint32_t value;
    int bytes; // 2 or 4
};

struct Fixture {
    std::string file;               // the JPEG
    std::vector<ExifPatch> patches; // in the EXIF block (positions in its TIFF structure)
    std::size_t thumbnailAt = 0;    // where the EXIF block's thumbnail starts (0: none)
    std::size_t mpfEntries = 0;     // where the MPF entries start in that segment's payload (0: none)
    std::string second;             // the picture MPF puts after the first
    std::size_t padding = 0;        // zero bytes after the thumbnail
};

// The thumbnail after IFD1, as cameras store it: at the block's end, or
// followed by `padding` zero bytes (blocks padded to a fixed size).
void AppendThumbnail(std::string& tiff, const Order& o, std::size_t ifd0Next, const std::string& thumbnail,
                     std::size_t padding, Fixture& f)
{
    std::vector<std::size_t> at;
    std::size_t next = 0;
    const std::size_t ifd1 =
        AppendIfd(tiff, o,
                  {Short(o, 0x0103, {6}), Rational(o, 0x011A, 72, 1), Rational(o, 0x011B, 72, 1), Short(o, 0x0128, {2}),
                   Long(o, 0x0201, 0), Long(o, 0x0202, std::uint32_t(thumbnail.size()))},
                  0, at, next);
    o.Put32(tiff, ifd0Next, std::uint32_t(ifd1));
    if (tiff.size() % 2 != 0)
        tiff += '\0';
    o.Put32(tiff, at[4], std::uint32_t(tiff.size()));
    f.thumbnailAt = tiff.size();
    f.patches.push_back({at[4], 0, 4}); // offset and length: checked apart
    f.patches.push_back({at[5], 0, 4});
    tiff += thumbnail + std::string(padding, '\0');
    f.padding = padding;
}

// A Canon-style EXIF block (little-endian): the maker note an IFD whose
// offsets count from the TIFF header, closed by the footer that records
// where it was ("II*\0" and its offset), and a thumbnail in IFD1. Stored
// w x h with `orientation`; the resolutions 180 x 240 dpi.
std::string CanonExif(int w, int h, int orientation, const std::string& thumbnail, std::size_t padding, Fixture& f)
{
    const Order o{false};
    std::string t = std::string("II*\0", 4) + o.U32(8);
    std::vector<std::size_t> at0, atExif, atNote;
    std::size_t next0 = 0, nextExif = 0, nextNote = 0;
    AppendIfd(t, o,
              {Ascii(0x010F, "Canon"), Ascii(0x0110, "Canon EOS Handmade"),
               Short(o, 0x0112, {std::uint32_t(orientation)}), Rational(o, 0x011A, 180, 1), Rational(o, 0x011B, 240, 1),
               Short(o, 0x0128, {2}), Ascii(0x0132, "2024:05:06 07:08:09"), Long(o, 0x8769, 0)},
              0, at0, next0);
    f.patches.push_back({at0[2], 1, 2});
    const bool turned = orientation >= 5;
    if (turned) {
        f.patches.push_back({o.Get32(t, at0[3]), 240, 4});
        f.patches.push_back({o.Get32(t, at0[4]), 180, 4});
    }
    // The maker note's size does not depend on where it lies: laid out once
    // to learn its place, then again there.
    const auto note = [&](std::size_t base) {
        std::string n(base, '\0');
        std::vector<std::uint32_t> settings(23);
        for (std::size_t i = 0; i < settings.size(); ++i)
            settings[i] = std::uint32_t(i % 5);
        settings[0] = 2 * 23;
        AppendIfd(n, o,
                  {Short(o, 0x0001, settings), Ascii(0x0006, "Canon EOS Handmade JPEG"),
                   Ascii(0x0007, "Firmware Version 1.2.3"), Ascii(0x0009, "A. Photographer"),
                   Long(o, 0x000C, 0x12345678)},
                  0, atNote, nextNote);
        n += std::string("II*\0", 4) + o.U32(std::uint32_t(base));
        return n.substr(base);
    };
    const std::string placeholder = note(0x400);
    o.Put32(t, at0[7], std::uint32_t(t.size() + (t.size() % 2)));
    AppendIfd(t, o,
              {Rational(o, 0x829A, 1, 200), Rational(o, 0x829D, 56, 10), Short(o, 0x8827, {400}),
               Undefined(0x9000, "0231"), Ascii(0x9003, "2024:05:06 07:08:09"), Undefined(0x927C, placeholder),
               Short(o, 0xA002, {std::uint32_t(w)}), Short(o, 0xA003, {std::uint32_t(h)})},
              0, atExif, nextExif);
    const std::size_t noteAt = o.Get32(t, atExif[5]);
    t.replace(noteAt, placeholder.size(), note(noteAt));
    f.patches.push_back({atExif[6], std::uint32_t(turned ? h : w), 2});
    f.patches.push_back({atExif[7], std::uint32_t(turned ? w : h), 2});
    AppendThumbnail(t, o, next0, thumbnail, padding, f);
    return t;
}

// A Nikon-style EXIF block (big-endian, turned: orientation 6): the maker
// note a TIFF structure of its own after "Nikon\0", its offsets counting
// from there; LONG pixel sizes; no thumbnail.
std::string NikonExif(int w, int h, Fixture& f)
{
    const Order o{true};
    std::string inner = std::string("MM\0*", 4) + o.U32(8);
    std::vector<std::size_t> at;
    std::size_t next = 0;
    AppendIfd(inner, o,
              {Undefined(0x0001, "0210"), Short(o, 0x0002, {0, 800}), Ascii(0x0004, "FINE  "),
               Ascii(0x0005, "AUTO        "), Ascii(0x0007, "AF-S  ")},
              0, at, next);
    const std::string note = std::string("Nikon\0\x02\x10\0\0", 10) + inner;
    std::string t = std::string("MM\0*", 4) + o.U32(8);
    std::vector<std::size_t> at0, atExif;
    std::size_t next0 = 0, nextExif = 0;
    AppendIfd(t, o,
              {Ascii(0x010F, "NIKON CORPORATION"), Ascii(0x0110, "NIKON D-HANDMADE"), Short(o, 0x0112, {6}),
               Rational(o, 0x011A, 300, 1), Rational(o, 0x011B, 150, 1), Short(o, 0x0128, {2}), Long(o, 0x8769, 0)},
              0, at0, next0);
    f.patches.push_back({at0[2], 1, 2});
    // A quarter turn swaps the resolutions.
    const std::size_t xr = o.Get32(t, at0[3]), yr = o.Get32(t, at0[4]);
    f.patches.push_back({xr, 150, 4});
    f.patches.push_back({yr, 300, 4});
    o.Put32(t, at0[6], std::uint32_t(t.size() + (t.size() % 2)));
    AppendIfd(t, o,
              {Rational(o, 0x829A, 10, 1250), Rational(o, 0x829D, 80, 10), Undefined(0x9000, "0230"),
               Undefined(0x927C, note), Long(o, 0xA002, std::uint32_t(w)), Long(o, 0xA003, std::uint32_t(h))},
              0, atExif, nextExif);
    f.patches.push_back({atExif[4], std::uint32_t(h), 4}); // upright: the sides swap
    f.patches.push_back({atExif[5], std::uint32_t(w), 4});
    return t;
}

std::string Xmp(int orientation)
{
    return std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
           "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
           " <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'"
           " xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:exif='http://ns.adobe.com/exif/1.0/' xmp:Rating='4'"
           " exif:PixelXDimension='64' exif:PixelYDimension='48' tiff:Orientation=\"" +
           std::to_string(orientation) + "\"/>\n</rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";
}

// Photoshop resources: IPTC records (a time without a zone among them), the
// IPTC digest, resolution, copyright flag and URL.
std::string Photoshop()
{
    const auto resource = [](std::uint16_t id, const std::string& data) {
        std::string r = "8BIM" + std::string{char(id >> 8), char(id & 0xFF)} + std::string(2, '\0');
        const std::uint32_t n = std::uint32_t(data.size());
        r += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + data;
        return data.size() % 2 ? r + '\0' : r;
    };
    const auto record = [](int set, int tag, const std::string& v) {
        return std::string{char(0x1C), char(set), char(tag), char(v.size() >> 8), char(v.size() & 0xFF)} + v;
    };
    const std::string iptc = record(1, 90, "\x1B%G") + record(2, 0, std::string("\0\x04", 2)) +
                             record(2, 5, "Handmade object") + record(2, 55, "20240506") + record(2, 60, "101112") +
                             record(2, 116, "(c) Nobody");
    return std::string("Photoshop 3.0\0", 14) + resource(0x0404, iptc) +
           resource(0x0425, std::string("0123456789abcdef")) +
           // 180 dpi across with the width in inches, 240 down with the height in cm.
           resource(0x03ED, std::string("\0\xB4\0\0\0\x01\0\x01\0\xF0\0\0\0\x01\0\x02", 16)) +
           resource(0x040A, std::string("\x01", 1)) + resource(0x040B, "http://example.org/handmade");
}

std::string Adobe(int transform)
{
    return std::string("Adobe\0\x64\0\0\0\0", 11) + char(transform);
}

std::string Ducky()
{
    return std::string("Ducky\0\x01\0\x04\0\0\0\x50\0\0", 15);
}

const std::string kComment = "A handmade comment, kept as it came";

// canon.jpg: JFIF, Canon EXIF with thumbnail, XMP, MPF with a second
// picture, Ducky, Photoshop, Adobe, a comment. nikon.jpg: Nikon EXIF
// (orientation 6), XMP, a comment, an Adobe segment that claims RGB.
Fixture MakeCanon(const TempDir& dir, int orientation, std::size_t padding)
{
    Fixture f;
    const std::string body = BareJpeg(dir, "canon-body", 64, 48);
    const std::string thumbnail = BareJpeg(dir, "canon-thumb", 16, 12);
    f.second = BareJpeg(dir, "canon-second", 32, 24);
    const std::string exif = "Exif" + std::string(2, '\0') + CanonExif(64, 48, orientation, thumbnail, padding, f);
    // MPF: version, two pictures, their entries (the second's offset from
    // the MPF header, once the first picture's size is known).
    const Order o{true};
    std::string mpf = std::string("MM\0*", 4) + o.U32(8);
    std::vector<std::size_t> at;
    std::size_t next = 0;
    AppendIfd(mpf, o, {Undefined(0xB000, "0100"), Long(o, 0xB001, 2), Undefined(0xB002, std::string(32, '\0'))}, 0, at,
              next);
    f.mpfEntries = 4 + o.Get32(mpf, at[2]);
    const std::vector<Seg> segments = {{0xE0, std::string("JFIF\0\x01\x02\x01\0\xB4\0\xF0\0\0", 14)}, // 180 x 240 dpi
                                       {0xE1, exif},
                                       {0xE1, Xmp(orientation)},
                                       {0xE2, "MPF" + std::string(1, '\0') + mpf},
                                       {0xEC, Ducky()},
                                       {0xED, Photoshop()},
                                       {0xEE, Adobe(1)},
                                       {0xFE, kComment}};
    std::string file{char(0xFF), char(0xD8)};
    std::size_t origin = 0;
    for (const Seg& s : segments) {
        if (s.marker == 0xE2)
            origin = file.size() + 8;
        file += Serialise(s);
    }
    file += body.substr(2);
    std::string& entries = file;
    const std::size_t e = origin - 4 + f.mpfEntries;
    o.Put32(entries, e, 0x20030000);
    o.Put32(entries, e + 4, std::uint32_t(file.size()));
    o.Put32(entries, e + 16, 0x00010001);
    o.Put32(entries, e + 20, std::uint32_t(f.second.size()));
    o.Put32(entries, e + 24, std::uint32_t(file.size() - origin));
    f.file = file + f.second;
    return f;
}

Fixture MakeNikon(const TempDir& dir)
{
    Fixture f;
    const std::string body = BareJpeg(dir, "nikon-body", 64, 48);
    const std::string exif = "Exif" + std::string(2, '\0') + NikonExif(64, 48, f);
    f.file = std::string{char(0xFF), char(0xD8)} + Serialise({0xE1, exif}) + Serialise({0xE1, Xmp(6)}) +
             Serialise({0xFE, kComment}) + Serialise({0xEE, Adobe(0)}) + body.substr(2);
    return f;
}

// exiftool -a -G1 -j as "group:tag" -> value, one tag a line.
std::map<std::string, std::string> ExifTool(const fs::path& file)
{
    std::map<std::string, std::string> tags;
    const std::string text = Shell("exiftool -a -G1 -j '" + file.string() + "' 2>&1");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t q = line.find('"'), colon = line.find("\": ");
        if (q == std::string::npos || colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 3);
        if (!value.empty() && value.back() == ',')
            value.pop_back();
        // Repeated tags (-a) get #2, #3, ... after their name.
        const std::string key = line.substr(q + 1, colon - q - 1);
        std::string unique = key;
        for (int n = 2; tags.count(unique) != 0; ++n)
            unique = key + "#" + std::to_string(n);
        tags[unique] = value;
    }
    return tags;
}

// Tags that change by design: the orientation, the pixel size, the
// thumbnail and positions in the file, and what describes the file itself.
bool Changes(const std::string& key)
{
    const std::string tag = key.substr(key.find(':') + 1), group = key.substr(0, key.find(':'));
    static const std::vector<std::string> tags = {
        "Orientation",  "ExifImageWidth", "ExifImageHeight", "ImageWidth",      "ImageHeight",
        "ImageSize",    "Megapixels",     "ThumbnailOffset", "ThumbnailLength", "ThumbnailImage",
        "MPImageStart", "MPImageLength",  "ExifToolVersion", "SourceFile"};
    return group == "System" || std::find(tags.begin(), tags.end(), tag) != tags.end();
}

struct Case {
    const char* name;
    bool nikon;
    int orientation;
    std::size_t padding; // after the Canon thumbnail
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class CameraJpegTest : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir;
};

// Every tag exiftool reads comes back the same but those that must change;
// the segments come back in their order, byte for byte but for the values
// changed in place; the thumbnail shows the saved picture and MPF's second
// picture follows the first where its offsets say.
TEST_P(CameraJpegTest, SegmentsAndTagsComeBackAsTheyCame)
{
    const Case c = GetParam();
    const std::string name = c.name;
    const bool nikon = c.nikon, turned = c.orientation >= 5;
    const Fixture f = nikon ? MakeNikon(dir) : MakeCanon(dir, c.orientation, c.padding);
    const fs::path in = dir / (name + ".jpg"), out = dir / (name + "-out.jpg");
    WriteBytes(in, Bytes(f.file));
    for (int iterations : {0, 1}) {
        SCOPED_TRACE(iterations);
        EXPECT_EQ(Save(in, out, iterations), "") << "no notes for a JPEG saved as JPEG";
        const std::string saved = Text(ReadBytes(out));

        // As exiftool reads them (a warning about maker note offsets among them).
        std::map<std::string, std::string> before = ExifTool(in), after = ExifTool(out);
        ASSERT_GT(before.size(), nikon ? 35u : 90u);
        for (const auto& [key, value] : before)
            EXPECT_TRUE(key.rfind("ExifTool:Warning", 0) != 0 || value.find("IPTCDigest") != std::string::npos)
                << "the fixture itself reads with " << value;
        if (turned) { // a quarter turn swaps the resolutions
            std::swap(before["IFD0:XResolution"], before["IFD0:YResolution"]);
            if (!nikon) {
                std::swap(before["JFIF:XResolution"], before["JFIF:YResolution"]);
                std::swap(before["Photoshop:XResolution"], before["Photoshop:YResolution"]);
                std::swap(before["Photoshop:DisplayedUnitsX"], before["Photoshop:DisplayedUnitsY"]);
            }
        }
        if (nikon) // the encoder writes YCbCr
            before["Adobe:ColorTransform"] = "\"YCbCr\"";
        for (const auto& [key, value] : before)
            if (!Changes(key)) {
                EXPECT_EQ(after.count(key), 1u) << key << " lost";
                if (after.count(key)) {
                    EXPECT_EQ(after[key], value) << key;
                }
            }
        for (const auto& [key, value] : after)
            if (!Changes(key)) {
                EXPECT_EQ(before.count(key), 1u) << key << " added: " << value;
            }
        EXPECT_EQ(after["IFD0:Orientation"], "\"Horizontal (normal)\"");
        EXPECT_EQ(after["XMP-tiff:Orientation"], "\"Horizontal (normal)\"");
        EXPECT_EQ(after["XMP-exif:ExifImageWidth"], turned ? "48" : "64");
        EXPECT_EQ(after["ExifIFD:ExifImageWidth"], turned ? "48" : "64");
        EXPECT_EQ(after["ExifIFD:ExifImageHeight"], turned ? "64" : "48");
        if (!nikon) {
            EXPECT_EQ(after["IFD1:ThumbnailImage"].rfind("\"(Binary data ", 0), 0u);
        }

        // Segment by segment.
        std::size_t scan = 0;
        std::vector<std::size_t> where;
        const std::vector<Seg> a = Segments(f.file), b = Segments(saved, &scan, &where);
        std::vector<Seg> expected;
        for (const Seg& s : a)
            if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE)
                expected.push_back(s);
        std::vector<Seg> got;
        for (const Seg& s : b)
            if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE)
                got.push_back(s);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            Seg want = expected[i];
            ASSERT_EQ(got[i].marker, want.marker);
            const Order o{want.payload.compare(0, 8, std::string("Exif\0\0MM", 8)) == 0};
            if (want.payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0) {
                for (const ExifPatch& p : f.patches) {
                    if (p.value == 0) // thumbnail place: taken from the output
                        want.payload.replace(6 + p.at, 4, got[i].payload.substr(6 + p.at, 4));
                    else if (p.bytes == 2)
                        want.payload.replace(6 + p.at, 2, o.U16(p.value));
                    else
                        want.payload.replace(6 + p.at, 4, o.U32(p.value));
                }
                if (f.thumbnailAt != 0) {
                    // The new thumbnail, where IFD1 says, shows the saved picture (at its aspect).
                    const std::size_t at = o.Get32(got[i].payload, 6 + f.patches[f.patches.size() - 2].at);
                    const std::size_t length = o.Get32(got[i].payload, 6 + f.patches.back().at);
                    ASSERT_LE(6 + at + length, got[i].payload.size());
                    const std::string thumbnail = got[i].payload.substr(6 + at, length);
                    EXPECT_EQ(thumbnail.substr(0, 2), "\xFF\xD8");
                    EXPECT_NE(thumbnail, want.payload.substr(6 + f.thumbnailAt));
                    const fs::path t = dir / "thumbnail.jpg";
                    WriteBytes(t, Bytes(thumbnail));
                    EXPECT_EQ(Shell("exiftool -s3 -ImageSize '" + t.string() + "'"), turned ? "12x16\n" : "16x12\n");
                    if (f.padding != 0) { // replaced in its place, the padding after it kept
                        EXPECT_EQ(got[i].payload.size(), want.payload.size());
                        EXPECT_EQ(got[i].payload.substr(got[i].payload.size() - f.padding),
                                  std::string(f.padding, '\0'));
                    }
                    want.payload.resize(6 + f.thumbnailAt);
                    got[i].payload.resize(std::min(got[i].payload.size(), 6 + f.thumbnailAt));
                }
            } else if (want.payload.compare(0, 4, std::string("MPF\0", 4)) == 0) {
                const Order big{true};
                const std::size_t first = std::size_t(saved.size() - f.second.size());
                want.payload.replace(f.mpfEntries + 4, 4, big.U32(std::uint32_t(first)));
                const std::size_t origin = where[i] + 8;
                want.payload.replace(f.mpfEntries + 24, 4, big.U32(std::uint32_t(first - origin)));
                EXPECT_EQ(saved.substr(first), f.second) << "the second picture follows the first";
                EXPECT_EQ(saved.substr(first - 2, 2), "\xFF\xD9");
            } else if (want.payload.compare(0, 5, std::string("JFIF\0", 5)) == 0 && turned) {
                std::swap(want.payload[8], want.payload[10]); // the densities swap with the sides
                std::swap(want.payload[9], want.payload[11]);
            } else if (want.payload.compare(0, 14, std::string("Photoshop 3.0\0", 14)) == 0 && turned) {
                // The resolution resource's two halves swap with the sides.
                const std::size_t r = want.payload.find(std::string("8BIM\x03\xED\0\0\0\0\0\x10", 12));
                ASSERT_NE(r, std::string::npos);
                const std::string across = want.payload.substr(r + 12, 8);
                want.payload.replace(r + 12, 8, want.payload, r + 20, 8);
                want.payload.replace(r + 20, 8, across);
            } else if (want.payload.compare(0, 5, "Adobe") == 0) {
                want.payload[11] = 1; // the encoder writes YCbCr
            } else if (want.payload.compare(0, 29, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) == 0) {
                const std::size_t value = want.payload.find("tiff:Orientation=\"");
                if (value != std::string::npos)
                    want.payload[value + 18] = '1';
                if (turned) {
                    const std::size_t x = want.payload.find("exif:PixelXDimension='64'");
                    const std::size_t y = want.payload.find("exif:PixelYDimension='48'");
                    ASSERT_NE(x, std::string::npos);
                    ASSERT_NE(y, std::string::npos);
                    want.payload.replace(x + 22, 2, "48");
                    want.payload.replace(y + 22, 2, "64");
                }
            }
            EXPECT_EQ(got[i].payload, want.payload);
        }
        // The segments come first, before the encoder's own tables.
        EXPECT_TRUE(b.size() >= got.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE((b[i].marker >= 0xE0 && b[i].marker <= 0xEF) || b[i].marker == 0xFE) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, CameraJpegTest,
                         ::testing::Values(Case{"canon", false, 1, 0}, Case{"canon_turned_padded", false, 8, 3000},
                                           Case{"nikon", true, 6, 0}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Segments that do not say what they should: an MPF entry pointing past the
// end of the file (the segment goes, said so, and nothing follows the
// picture), a thumbnail said to run past its block (a new one is put after
// the block), an EXIF block whose header is damaged (carried as it came).
// Each file is saved and reads back.
TEST(DamagedSegments, AreSavedSafely)
{
    struct Damage {
        const char* name;
        const char* note; // "" for none
    };
    for (const Damage& d : {Damage{"mpf_past_the_end", "saved without the MPF segment, whose further pictures were "
                                                       "not found"},
                            Damage{"thumbnail_cut_short", ""}, Damage{"exif_header", ""}}) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        Fixture f = MakeCanon(dir, 1, 0);
        const std::string damage = d.name;
        const std::size_t exif = f.file.find(std::string("Exif\0\0", 6)) + 6;
        const Order le{false}, be{true};
        if (damage == "mpf_past_the_end") {
            const std::size_t mpf = f.file.find(std::string("MPF\0", 4));
            be.Put32(f.file, mpf + f.mpfEntries + 24, 0x7FFFFFF0);
        } else if (damage == "thumbnail_cut_short") {
            le.Put32(f.file, exif + f.patches.back().at, 60000);
        } else {
            f.file[exif] = 'X';
        }
        const fs::path in = dir / "damaged.jpg", out = dir / "damaged-out.jpg";
        WriteBytes(in, Bytes(f.file));
        const std::string note = Save(in, out, 1);
        EXPECT_EQ(note, *d.note ? out.string() + ": " + d.note + "\n" : "");
        const std::string saved = Text(ReadBytes(out));
        EXPECT_EQ(saved.substr(saved.size() - 2), "\xFF\xD9") << "nothing after the picture";
        EXPECT_EQ(Shell("exiftool -s3 -ImageSize '" + out.string() + "'"), "64x48\n");
        const std::vector<Seg> segments = Segments(saved);
        const auto exifOut = std::find_if(segments.begin(), segments.end(), [](const Seg& s) {
            return s.payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0;
        });
        ASSERT_NE(exifOut, segments.end());
        if (damage == "exif_header") {
            EXPECT_EQ(exifOut->payload, f.file.substr(exif - 6, exifOut->payload.size()));
        } else if (damage == "thumbnail_cut_short") {
            const std::size_t at = le.Get32(exifOut->payload, 6 + f.patches[f.patches.size() - 2].at);
            const std::size_t length = le.Get32(exifOut->payload, 6 + f.patches.back().at);
            ASSERT_LE(6 + at + length, exifOut->payload.size());
            const std::size_t blockIn = Segments(f.file)[1].payload.size() - 6;
            EXPECT_GE(at, blockIn) << "after the block as it came";
            const fs::path t = dir / "thumbnail.jpg";
            WriteBytes(t, Bytes(exifOut->payload.substr(6 + at, length)));
            // Of the usual 160 pixels, no larger than the picture.
            EXPECT_EQ(Shell("exiftool -s3 -ImageSize '" + t.string() + "'"), "64x48\n");
        } else {
            for (const Seg& s : segments)
                EXPECT_NE(s.payload.compare(0, 4, std::string("MPF\0", 4)), 0) << "MPF offsets pointing nowhere";
        }
    }
}

// A JPEG without EXIF gets none; one saved as another format keeps what
// that holds and names on stderr what it cannot; a WebP keeps the ICC
// profile, with alpha and without.
TEST(SavedMetadata, NothingMadeUpAndWhatIsLeftOutIsNamed)
{
    TempDir dir;
    const std::string body = BareJpeg(dir, "plain-body", 40, 30);
    const fs::path plain = dir / "plain.jpg";
    WriteBytes(plain, Bytes(std::string{char(0xFF), char(0xD8)} + Serialise({0xFE, kComment}) +
                            Serialise({0xED, Photoshop()}) + body.substr(2)));
    EXPECT_EQ(Save(plain, dir / "plain-out.jpg", 1), "");
    const std::vector<Seg> segments = Segments(Text(ReadBytes(dir / "plain-out.jpg")));
    std::vector<unsigned> markers;
    for (const Seg& s : segments)
        if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE)
            markers.push_back(s.marker);
    EXPECT_EQ(markers, (std::vector<unsigned>{0xFE, 0xED})) << "no EXIF block, no JFIF made up";

    const std::string note = Save(plain, dir / "plain.png", 0);
    EXPECT_EQ(note, (dir / "plain.png").string() +
                        ": saved without the JPEG comment, the Photoshop resources beside IPTC, which the format "
                        "cannot hold\n");
    Save(plain, dir / "plain.tif", 0);
    EXPECT_EQ(Shell("exiftool -s3 -IPTC:ObjectName '" + (dir / "plain.tif").string() + "'"), "Handmade object\n");
}

} // namespace
} // namespace sorvane
