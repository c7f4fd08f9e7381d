// The module's own readers called directly on small files built byte by
// byte: which files each takes, the layout and samples it gives, and what it
// refuses with which words. Then, for each reader that stands in for the
// packaged one, the packaged reader's fault on the same input: when a newer
// OpenImageIO reads such a file right, that test fails and says which
// workaround can go.
#include "io/formats/OwnReaders.h"
#include "KeepFixture.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace sorvane::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void Le16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

void Le32(Bytes& b, std::size_t at, std::uint32_t v)
{
    Le16(b, at, v & 0xffff);
    Le16(b, at + 2, v >> 16);
}

// A TGA header: type, width, height, bits a pixel, descriptor; a colour map
// of `mapLength` entries of `mapBits` from index `mapFirst`.
Bytes Tga(std::uint8_t type, std::uint16_t w, std::uint16_t h, std::uint8_t bits, std::uint8_t descriptor,
          std::uint16_t mapFirst = 0, std::uint16_t mapLength = 0, std::uint8_t mapBits = 0)
{
    Bytes b(18, 0);
    b[1] = mapLength != 0 ? 1 : 0;
    b[2] = type;
    Le16(b, 3, mapFirst);
    Le16(b, 5, mapLength);
    b[7] = mapBits;
    Le16(b, 12, w);
    Le16(b, 14, h);
    b[16] = bits;
    b[17] = descriptor;
    return b;
}

// A legacy DDS header of an uncompressed texture: pixel format flags, bits
// a pixel and the red, green, blue and alpha masks.
Bytes Dds(std::uint32_t w, std::uint32_t h, std::uint32_t flags, std::uint32_t bits, std::uint32_t r,
          std::uint32_t g = 0, std::uint32_t b = 0, std::uint32_t a = 0)
{
    Bytes d(128, 0);
    std::memcpy(d.data(), "DDS ", 4);
    Le32(d, 4, 124);
    Le32(d, 8, 0x100f);
    Le32(d, 12, h);
    Le32(d, 16, w);
    Le32(d, 76, 32);
    Le32(d, 80, flags);
    Le32(d, 88, bits);
    Le32(d, 92, r);
    Le32(d, 96, g);
    Le32(d, 100, b);
    Le32(d, 104, a);
    Le32(d, 108, 0x1000);
    return d;
}

// An ICO of one bitmap icon whose directory says 0 (256) for its size, of
// `w` x `h` pixels of `bits`, followed by `pixels` (rows bottom-up, then
// the mask).
Bytes Ico(std::int32_t w, std::int32_t h, std::uint16_t bits, const Bytes& pixels)
{
    Bytes b(6 + 16 + 40, 0);
    Le16(b, 2, 1);
    Le16(b, 4, 1);
    Le16(b, 6 + 4, 1);
    Le16(b, 6 + 6, bits);
    Le32(b, 6 + 8, std::uint32_t(40 + pixels.size()));
    Le32(b, 6 + 12, 22);
    Le32(b, 22, 40);
    Le32(b, 26, std::uint32_t(w));
    Le32(b, 30, std::uint32_t(2 * h));
    Le16(b, 34, 1);
    Le16(b, 36, bits);
    return b + pixels;
}

// The ICO above with its size in the directory entry.
Bytes Sized(Bytes ico, std::uint8_t w, std::uint8_t h)
{
    ico[6] = w;
    ico[7] = h;
    return ico;
}

// A Photoshop file of 8-bit samples, uncompressed: `channels` planes of
// w x h in `planes`, mode RGB (3) or grey (1).
Bytes Psd(std::uint16_t channels, std::uint32_t w, std::uint32_t h, std::uint16_t mode, const Bytes& planes)
{
    Bytes b = Text("8BPS");
    const auto be16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v >> 8)), b.push_back(std::uint8_t(v)); };
    const auto be32 = [&](std::uint32_t v) { be16(v >> 16), be16(v & 0xffff); };
    be16(1);
    b.insert(b.end(), 6, 0);
    be16(channels);
    be32(h);
    be32(w);
    be16(8);
    be16(mode);
    be32(0); // colour mode data
    be32(0); // image resources
    be32(0); // layers and masks
    be16(0); // raw
    return b + planes;
}

class Scratch {
public:
    Scratch() : dir_(std::filesystem::temp_directory_path() / ("own-readers-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir_);
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path Write(const std::string& name, const Bytes& bytes)
    {
        const auto path = dir_ / name;
        testing::KeepFixture(path, bytes.data(), bytes.size());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

private:
    std::filesystem::path dir_;
};

// What a reader made of a file: whether it was taken, opened and read, its
// layout, its samples (8 or 16 bits as the layout says, else floats' bits)
// and why it stopped.
struct Outcome {
    bool taken = false, opened = false, read = false;
    ReaderLayout layout;
    std::vector<std::uint32_t> samples;
    std::string why;
};

Outcome ReadOwn(const std::string& format, const std::filesystem::path& path)
{
    Outcome o;
    std::unique_ptr<OwnReader> reader = OwnReaderFor(format, path);
    if (!(o.taken = reader != nullptr))
        return o;
    if (!(o.opened = reader->Open(path, o.layout, o.why)))
        return o;
    const ReaderLayout& l = o.layout;
    const std::size_t sampleBytes = l.floating ? 4 : std::size_t(l.bits / 8);
    const std::size_t n = std::size_t(l.width) * std::size_t(l.height) * std::size_t(l.channels);
    std::vector<unsigned char> raw(n * sampleBytes);
    // Row by row, as a strip reader asks for them.
    const std::size_t rowBytes = raw.size() / std::size_t(l.height);
    for (std::int32_t y = 0; y < l.height; ++y)
        if (!reader->Rows(y, 1, raw.data() + std::size_t(y) * rowBytes, o.why))
            return o;
    o.read = true;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v = 0;
        if (sampleBytes == 1)
            v = raw[i];
        else if (sampleBytes == 2)
            std::memcpy(&v, &raw[2 * i], 2);
        else
            std::memcpy(&v, &raw[4 * i], 4);
        o.samples.push_back(v);
    }
    return o;
}

struct ReadCase {
    const char* name;
    const char* format;
    Bytes bytes;
    ReaderLayout layout;
    std::vector<std::uint32_t> samples;
};

TEST(OwnReaders, GiveTheLayoutAndSamplesTheBytesHold)
{
    const Bytes mapped = Tga(1, 2, 1, 8, 0x20, 1, 2, 24) + Bytes{10, 20, 30, 40, 50, 60} + Bytes{2, 1};
    const ReadCase cases[] = {
        // Digits may run together; 1 is black.
        {"plain PBM",
         "pnm",
         Text("P1\n# c\n3 2\n010\n1 0 1\n"),
         {3, 2, 1, 8, false, true, false},
         {255, 0, 255, 0, 255, 0}},
        // Samples scaled by 65535 / maxval, rounded.
        {"16-bit PGM",
         "pnm",
         Text("P5\n3 1\n1000\n") + Bytes{0, 0, 0, 1, 0x03, 0xe8},
         {3, 1, 1, 16, false, true, false},
         {0, 66, 65535}},
        {"16-bit PPM at full scale",
         "pnm",
         Text("P6 1 1 65535 ") + Bytes{0x12, 0x34, 0, 1, 0xff, 0xfe},
         {1, 1, 3, 16, false, true, false},
         {0x1234, 1, 0xfffe}},
        // Bottom row stored first, BGR.
        {"TGA true colour bottom-up",
         "targa",
         Tga(2, 2, 2, 24, 0) + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {2, 2, 3, 8, false, true, false},
         {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
        // Indices count from the map's first index (1 here).
        {"TGA colour map from index 1", "targa", mapped, {2, 1, 3, 8, false, true, false}, {60, 50, 40, 30, 20, 10}},
        {"TGA grey and alpha, right to left",
         "targa",
         Tga(3, 2, 1, 16, 0x38) + Bytes{100, 200, 50, 25},
         {2, 1, 2, 8, false, true, false},
         {50, 25, 100, 200}},
        // A run of 3 then one raw pixel, across the row's end.
        {"TGA run-length",
         "targa",
         Tga(11, 2, 2, 8, 0x20) + Bytes{0x82, 7, 0x00, 9},
         {2, 2, 1, 8, false, true, false},
         {7, 7, 7, 9}},
        {"TGA 16-bit colour with alpha bit",
         "targa",
         Tga(2, 2, 1, 16, 0x21) + Bytes{0x1f, 0x80, 0x00, 0x7c},
         {2, 1, 4, 8, false, true, false},
         {0, 0, 255, 255, 255, 0, 0, 0}},
        // 5-6-5: 16 of 31 is 132 of 255.
        {"DDS 5-6-5",
         "dds",
         Dds(2, 1, 0x40, 16, 0xf800, 0x7e0, 0x1f) + Bytes{0x00, 0x80, 0xe0, 0x07},
         {2, 1, 3, 8, false, true, false},
         {132, 0, 0, 0, 255, 0}},
        {"DDS 16-bit luminance",
         "dds",
         Dds(2, 1, 0x20000, 16, 0xffff) + Bytes{0x34, 0x12, 0xff, 0xff},
         {2, 1, 1, 16, false, true, false},
         {0x1234, 0xffff}},
        {"DDS red only", "dds", Dds(1, 1, 0x40, 8, 0xff) + Bytes{77}, {1, 1, 1, 8, false, true, false}, {77}},
        {"DDS BGRA",
         "dds",
         Dds(1, 1, 0x41, 32, 0xff0000, 0xff00, 0xff, 0xff000000) + Bytes{1, 2, 3, 4},
         {1, 1, 4, 8, false, true, false},
         {3, 2, 1, 4}},
        // 32-bit BGRA rows bottom-up, then the mask (ignored: alpha is set).
        {"ICO 32-bit sized 0",
         "ico",
         Ico(1, 2, 32, Bytes{1, 2, 3, 4, 5, 6, 7, 8} + Bytes(8, 0)),
         {1, 2, 4, 8, false, true, false},
         {7, 6, 5, 8, 3, 2, 1, 4}},
        // 24-bit: the mask's set bit is transparent.
        {"ICO 24-bit masked",
         "ico",
         Ico(1, 2, 24, Bytes{1, 2, 3, 0, 4, 5, 6, 0} + Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}),
         {1, 2, 4, 8, false, true, false},
         {6, 5, 4, 255, 3, 2, 1, 0}},
        // 3 wide (rows padded to 12 bytes), sized in its directory: the
        // mask's third bit makes the last pixel transparent.
        {"ICO 24-bit 3 wide",
         "ico",
         Sized(Ico(3, 1, 24, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0} + Bytes{0x20, 0, 0, 0}), 3, 1),
         {3, 1, 4, 8, false, true, false},
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 0}},
        // Planes made interleaved.
        {"PSD RGB",
         "psd",
         Psd(3, 2, 1, 3, Bytes{1, 2, 3, 4, 5, 6}),
         {2, 1, 3, 8, false, true, false},
         {1, 3, 5, 2, 4, 6}},
        {"PSD grey with alpha", "psd", Psd(2, 1, 1, 1, Bytes{90, 128}), {1, 1, 2, 8, false, true, false}, {90, 128}},
    };
    Scratch scratch;
    int k = 0;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = ReadOwn(c.format, scratch.Write("case" + std::to_string(k++), c.bytes));
        ASSERT_TRUE(o.taken);
        ASSERT_TRUE(o.read) << o.why;
        EXPECT_EQ(o.layout.width, c.layout.width);
        EXPECT_EQ(o.layout.height, c.layout.height);
        EXPECT_EQ(o.layout.channels, c.layout.channels);
        EXPECT_EQ(o.layout.bits, c.layout.bits);
        EXPECT_EQ(o.layout.floating, c.layout.floating);
        EXPECT_EQ(o.layout.straightAlpha, c.layout.straightAlpha);
        EXPECT_EQ(o.layout.moreFrames, c.layout.moreFrames);
        EXPECT_EQ(o.samples, c.samples);
    }
}

TEST(OwnReaders, TakeOnlyTheFilesTheyStandInFor)
{
    const struct {
        const char* name;
        const char* format;
        Bytes bytes;
        bool taken;
    } cases[] = {
        {"plain PBM", "pnm", Text("P1 1 1 0"), true},
        {"8-bit PGM", "pnm", Text("P5 1 1 255 ") + Bytes{1}, false},
        {"9-bit PGM", "pnm", Text("P5 1 1 256 ") + Bytes{0, 1}, true},
        {"16-bit PGM read as another format", "png", Text("P5 1 1 65535 ") + Bytes{0, 1}, false},
        {"DDS uncompressed", "dds", Dds(1, 1, 0x40, 8, 0xff) + Bytes{1}, true},
        {"DDS block-compressed", "dds",
         [] {
             Bytes d = Dds(4, 4, 0x4, 0, 0) + Bytes(8, 0);
             std::memcpy(&d[84], "DXT1", 4);
             return d;
         }(),
         false},
        {"ICO sized in its directory", "ico",
         [] {
             Bytes b = Ico(1, 1, 32, Bytes(8, 0));
             b[6] = b[7] = 1;
             return b;
         }(),
         false},
        {"ICO sized 0", "ico", Ico(1, 1, 32, Bytes(8, 0)), true},
        // Sized in the directory: a bitmap without alpha that is not a
        // multiple of 8 wide, whose mask the packaged reader overruns.
        {"ICO 24-bit 3 wide", "ico", Sized(Ico(3, 1, 24, Bytes(12 + 4, 0)), 3, 1), true},
        {"ICO 8-bit 9 wide", "ico", Sized(Ico(9, 1, 8, Bytes(1024 + 12 + 4, 0)), 9, 1), true},
        {"ICO 24-bit 8 wide", "ico", Sized(Ico(8, 1, 24, Bytes(24 + 4, 0)), 8, 1), false},
        {"ICO 32-bit 3 wide", "ico", Sized(Ico(3, 1, 32, Bytes(12 + 4, 0)), 3, 1), false},
        // Every TGA and every Photoshop file, even one that is no such file:
        // the reader refuses it.
        {"anything as TGA", "targa", Text("not a picture"), true},
        {"anything as PSD", "psd", Text("not a picture"), true},
        {"JPEG 2000 that is not one", "jpeg2000", Text("not a picture"), false},
        {"OpenEXR that is not one", "openexr", Text("not a picture"), false},
    };
    Scratch scratch;
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OwnReaderFor(c.format, scratch.Write("take" + std::to_string(k++), c.bytes)) != nullptr, c.taken);
    }
}

TEST(OwnReaders, RefuseDamagedFilesSayingWhy)
{
    const struct {
        const char* name;
        const char* format;
        Bytes bytes;
        bool opens; // refused when its rows are read, not at the header
        const char* why;
    } cases[] = {
        {"TGA of an unknown type", "targa", Tga(4, 1, 1, 8, 0) + Bytes{0}, false, "its TGA header is damaged"},
        {"TGA of no width", "targa", Tga(3, 0, 1, 8, 0) + Bytes{0}, false, "its TGA header is damaged"},
        {"TGA cut short", "targa", Tga(3, 2, 2, 8, 0) + Bytes{1}, true, "it ends inside its pixels (1 of 4 stored)"},
        {"TGA run past the end", "targa", Tga(11, 2, 1, 8, 0) + Bytes{0x82, 1}, true,
         "a run-length packet runs past the picture's last pixel (pixel 0)"},
        {"TGA runs cut short", "targa", Tga(11, 2, 1, 8, 0) + Bytes{0x80, 1}, true,
         "its run-length pixels end early (1 of 2 decoded)"},
        {"TGA index below its map", "targa", Tga(1, 1, 1, 8, 0, 1, 1, 24) + Bytes{1, 2, 3} + Bytes{0}, true,
         "pixel (0, 0) has colour index 0, outside its colour map (1 to 1)"},
        {"PGM of maxval 65536", "pnm", Text("P5 1 1 65536 ") + Bytes{0, 0}, false, nullptr},
        {"PGM cut short", "pnm", Text("P5 1 2 1000 ") + Bytes{0, 1}, true,
         "it ends inside its samples (1 of 2 rows stored)"},
        {"PGM sample above maxval", "pnm", Text("P5 1 1 1000 ") + Bytes{0x03, 0xe9}, true,
         "a sample of 1001 lies above its maximum value 1000"},
        {"DDS of alpha only", "dds", Dds(1, 1, 0x2, 8, 0, 0, 0, 0xff) + Bytes{1}, false,
         "it is a DDS texture of alpha only, with no colour to filter"},
        {"DDS of red and green", "dds", Dds(1, 1, 0x40, 16, 0xff, 0xff00) + Bytes{1, 2}, false,
         "it is a DDS texture of two colour channels; only grey, grey with alpha, RGB and RGBA pictures can be "
         "filtered"},
        {"DDS mask wider than its pixel", "dds", Dds(1, 1, 0x20000, 8, 0xfff) + Bytes{1}, false,
         "its DDS pixel format has a channel mask that does not fit its pixels"},
        {"DDS cut short", "dds", Dds(2, 2, 0x20000, 8, 0xff) + Bytes{1, 2, 3}, false,
         "the file ends inside its picture"},
        {"ICO RLE bitmap", "ico",
         [] {
             Bytes b = Ico(1, 1, 8, Bytes(16, 0));
             Le32(b, 22 + 16, 1);
             return b;
         }(),
         false,
         "its icon is a 8-bit bitmap of compression 1; only uncompressed 1-, 4-, 8-, 24- and 32-bit icons "
         "are read"},
        {"ICO cut short", "ico", Ico(2, 2, 24, Bytes(10, 0)), true, "it ends inside its icon (10 of 24 bytes stored)"},
        {"PSD of version 3", "psd",
         [] {
             Bytes b = Psd(3, 1, 1, 3, Bytes{1, 2, 3});
             b[5] = 3;
             return b;
         }(),
         false, "it is not a Photoshop file of a version that can be read"},
        {"PSD RGB of two channels", "psd", Psd(2, 1, 1, 3, Bytes{1, 2}), false,
         "it declares 2 channels, too few or too many for its colour mode"},
        {"PSD cut short", "psd", Psd(3, 2, 2, 3, Bytes{1, 2, 3}), false, "the file ends inside its picture"},
    };
    Scratch scratch;
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = ReadOwn(c.format, scratch.Write("bad" + std::to_string(k++), c.bytes));
        if (!o.taken) {
            // (A header no reader of its own takes goes to the packaged one.)
            EXPECT_EQ(c.why, nullptr);
            continue;
        }
        EXPECT_FALSE(o.read);
        EXPECT_EQ(o.opened, c.opens);
        ASSERT_NE(c.why, nullptr);
        EXPECT_EQ(o.why, c.why);
    }
}

// A one-row TIFF written by libtiff: `samples` a pixel of `bits`, with the
// photometric interpretation, extra samples and colour map given.
std::filesystem::path WriteTiff(const std::filesystem::path& path, std::uint32_t w, std::uint16_t samples,
                                std::uint16_t bits, std::uint16_t photometric, std::uint16_t extra, const Bytes& row,
                                bool palette)
{
    TIFF* t = TIFFOpen(path.string().c_str(), "w");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1u);
    if (extra != 0) {
        const std::uint16_t kinds[] = {extra};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    std::vector<std::uint16_t> map(3 * 256);
    if (palette) {
        // Entry i: red i * 257, green 0, blue 65535.
        for (int i = 0; i < 256; ++i)
            map[std::size_t(i)] = std::uint16_t(i * 257), map[std::size_t(512 + i)] = 65535;
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
    }
    Bytes copy = row;
    TIFFWriteScanline(t, copy.data(), 0, 0);
    TIFFClose(t);
    return path;
}

// The packaged reader, asked as the program asked it before these readers
// stood in: true when it opened the file, with its first samples as 8 or
// 16 bits (as `type`).
struct Packaged {
    bool opened = false, read = false;
    OIIO::ImageSpec spec;
    std::vector<std::uint32_t> samples;
};

Packaged ReadPackaged(const std::string& format, const std::filesystem::path& path,
                      OIIO::TypeDesc type = OIIO::TypeDesc::UINT8)
{
    Packaged p;
    auto in = OIIO::ImageInput::create(format);
    if (!in)
        return p;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    if (!(p.opened = in->open(path.string(), p.spec, config))) {
        (void)in->geterror();
        return p;
    }
    const std::size_t n = std::size_t(p.spec.image_pixels()) * std::size_t(p.spec.nchannels);
    std::vector<unsigned char> raw(n * type.size());
    p.read = in->read_image(0, 0, 0, p.spec.nchannels, type, raw.data()) && !in->has_error();
    (void)in->geterror();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, &raw[i * type.size()], type.size());
        p.samples.push_back(v);
    }
    return p;
}

// Each reader of the module's own that stands in for a fault of OpenImageIO
// 2.4.7 (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2): that fault, on the
// smallest file that shows it. A test that fails here means the packaged
// reader now reads the file right: compare it with the reader of its own,
// and drop the workaround where it agrees.
TEST(PackagedReaderFaults, StillMisreadWhatTheOwnReadersTake)
{
    Scratch scratch;
    const auto write = [&](const char* name, const Bytes& b) { return scratch.Write(name, b); };

    // Plain PBM: digits that run together are refused.
    EXPECT_FALSE(ReadPackaged("pnm", write("a.pbm", Text("P1\n3 1\n010\n"))).read) << "plain PBM";

    // 16-bit PGM: 1 of 1000 should be 66 of 65535.
    {
        const Packaged p =
            ReadPackaged("pnm", write("a.pgm", Text("P5\n1 1\n1000\n") + Bytes{0, 1}), OIIO::TypeDesc::UINT16);
        ASSERT_TRUE(p.read) << "16-bit PGM";
        EXPECT_NE(p.samples, (std::vector<std::uint32_t>{66})) << "16-bit PGM";
    }

    // TGA: a colour map from index 1 read as if from 0 (or refused).
    {
        const Packaged p = ReadPackaged(
            "targa", write("m.tga", Tga(1, 2, 1, 8, 0x20, 1, 2, 24) + Bytes{10, 20, 30, 40, 50, 60} + Bytes{2, 1}));
        EXPECT_NE(p.samples, (std::vector<std::uint32_t>{60, 50, 40, 30, 20, 10})) << "TGA colour map";
    }
    // TGA: grey with alpha read with no alpha channel (which the program
    // then refuses as two channels that are not grey and alpha).
    EXPECT_NE(
        ReadPackaged("targa", write("ga.tga", Tga(3, 2, 1, 16, 0x28) + Bytes{100, 200, 50, 25})).spec.alpha_channel, 1)
        << "TGA grey and alpha";
    // DDS: 16-bit luminance read as 8 bits.
    {
        const Packaged p =
            ReadPackaged("dds", write("l.dds", Dds(2, 1, 0x20000, 16, 0xffff) + Bytes{0x34, 0x12, 0xff, 0xff}),
                         OIIO::TypeDesc::UINT16);
        EXPECT_FALSE(p.read && p.spec.format == OIIO::TypeDesc::UINT16 &&
                     p.samples == (std::vector<std::uint32_t>{0x1234, 0xffff}))
            << "DDS 16-bit luminance";
    }

    // ICO: a size of 0 (256) in the directory taken for no picture.
    EXPECT_FALSE(ReadPackaged("ico", write("w.ico", Ico(1, 2, 32, Bytes{1, 2, 3, 4, 5, 6, 7, 8} + Bytes(8, 0)))).read)
        << "ICO sized 0";

    // JPEG 2000 of grey and alpha refused.
    EXPECT_FALSE(ReadPackaged("jpeg2000", std::filesystem::path(SORVANE_TEST_DATA_DIR) / "jp2/grey-alpha.jp2").read)
        << "JPEG 2000 grey and alpha";

    // OpenEXR of luminance and chroma refused.
    EXPECT_FALSE(
        ReadPackaged("openexr", std::filesystem::path(SORVANE_TEST_DATA_DIR) / "exr/luminance-chroma.exr").read)
        << "OpenEXR luminance and chroma";

    // WebP: colours multiplied by alpha, even asked for as stored; libwebp
    // gives them as stored.
    {
        const auto path = std::filesystem::path(SORVANE_TEST_DATA_DIR) / "webp/straight-alpha.webp";
        const Packaged p = ReadPackaged("webp", path);
        ASSERT_TRUE(p.read) << "WebP";
        std::ifstream file(path, std::ios::binary);
        const Bytes data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        int w = 0, h = 0;
        std::uint8_t* rgba = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
        ASSERT_NE(rgba, nullptr);
        const std::vector<std::uint32_t> stored(rgba, rgba + std::size_t(w) * std::size_t(h) * 4);
        WebPFree(rgba);
        ASSERT_EQ(p.spec.nchannels, 4);
        EXPECT_NE(p.samples, stored) << "WebP straight alpha";
    }

    // JPEG 2000 whose first component is sampled on 1 of its grid's 65 rows:
    // given the grid's size, not the component's.
    {
        const Packaged p =
            ReadPackaged("jpeg2000", std::filesystem::path(SORVANE_TEST_DATA_DIR) / "jp2/subsampled-grid.jp2");
        EXPECT_TRUE(p.opened && p.spec.height == 65) << "JPEG 2000 subsampled grid";
    }

    // Palette TIFF with alpha beside each index: index 10, alpha 128, then
    // index 20, alpha 255, should be (10, 0, 255, 128) (20, 0, 255, 255).
    {
        const Packaged p = ReadPackaged("tiff", WriteTiff(scratch.Write("p.tif", {}), 2, 2, 8, PHOTOMETRIC_PALETTE,
                                                          EXTRASAMPLE_UNASSALPHA, Bytes{10, 128, 20, 255}, true));
        EXPECT_FALSE(p.read && p.spec.nchannels == 4 &&
                     p.samples == (std::vector<std::uint32_t>{10, 0, 255, 128, 20, 0, 255, 255}))
            << "palette TIFF with alpha";
    }

    // 32-bit integer grey samples of 0..255 divided by the type's maximum,
    // every one black.
    {
        const Packaged p = ReadPackaged("tiff",
                                        WriteTiff(scratch.Write("i.tif", {}), 2, 1, 32, PHOTOMETRIC_MINISBLACK, 0,
                                                  Bytes{0, 0, 0, 0, 255, 0, 0, 0}, false),
                                        OIIO::TypeDesc::UINT8);
        EXPECT_EQ(p.samples, (std::vector<std::uint32_t>{0, 0})) << "32-bit integer TIFF";
    }
}

} // namespace
} // namespace sorvane::formats
