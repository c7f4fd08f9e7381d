// Pictures in formats other than BMP: fixtures are written with OpenImageIO
// in each test, then read, filtered and saved through the image state.
#include "CollectingShell.h"
#include "PictureChecks.h"
#include "TestFiles.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "state/ImageState.h"
#include "IoResults.h"
#include "io/FormatHelper.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::Rgb;
using testing::SamePlane;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

using QuietShell = testing::CollectingShell;

using Attributes = std::function<void(OIIO::ImageSpec&)>;

// Writes a fixture; `samples` are interleaved, top row first.
template <typename T>
void WriteImage(const fs::path& path, int w, int h, int channels, OIIO::TypeDesc type, const std::vector<T>& samples,
                const Attributes& attributes = {})
{
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(w, h, channels, type);
    if (channels == 2 || channels == 4) {
        spec.alpha_channel = channels - 1;
        spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    if (attributes)
        attributes(spec);
    ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::BaseTypeFromC<T>::value, samples.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// Reads a file's samples as stored, colour never multiplied by alpha.
template <typename T>
std::vector<T> ReadImage(const fs::path& path, OIIO::ImageSpec& spec)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    EXPECT_TRUE(in) << OIIO::geterror();
    if (!in)
        return {};
    spec = in->spec();
    std::vector<T> samples(spec.image_pixels() * std::size_t(spec.nchannels));
    EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::BaseTypeFromC<T>::value, samples.data()));
    return samples;
}

std::vector<std::uint8_t> Interleaved(const std::vector<Rgb>& pixels)
{
    std::vector<std::uint8_t> out;
    for (const Rgb& p : pixels)
        out.insert(out.end(), {p.r, p.g, p.b});
    return out;
}

using testing::Crc32;

void PutU32BE(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// Offset of a PNG chunk's type field.
std::size_t FindChunk(const std::vector<unsigned char>& png, const char* type)
{
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::uint32_t length = std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
                                     std::uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], type, 4) == 0)
            return at + 4;
        at += 12 + length;
    }
    return 0;
}

class PictureTest : public ::testing::Test {
protected:
    TempDir dir;
    QuietShell shell;
    ImageState state{shell};

    void Load(const fs::path& path)
    {
        ASSERT_TRUE(state.LoadFile(path)) << (shell.errors.empty() ? "" : shell.errors.back());
    }
    // A Photoshop file of six pixels (width x height) as t.psd: refused with
    // a message that names it and holds `refusal`, or read with `channels`
    // and `frames` and the given samples (blue and alpha where given).
    using SixSamples = std::array<float, 6>;
    void ExpectSixPixelPsd(const std::vector<unsigned char>& file, const char* refusal, int channels, int frames,
                           int width, const SixSamples& red, const SixSamples* blue, const SixSamples& alpha)
    {
        const fs::path path = dir / "t.psd";
        WriteBytes(path, file);
        Result<Picture> loaded = LoadPicture(path);
        if (refusal != nullptr) {
            testing::ExpectRefused(loaded, path, refusal);
            return;
        }
        ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
        const Picture& p = *loaded;
        EXPECT_EQ(p.format.channels, channels);
        EXPECT_EQ(p.format.frames, frames);
        ASSERT_EQ(p.red.width, width);
        ASSERT_EQ(p.red.height, 6 / width);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(p.red.data[i], red[i]) << i;
            if (blue != nullptr) {
                EXPECT_EQ(p.blue.data[i], (*blue)[i]) << i;
            }
            if (channels == 2 || channels == 4) {
                EXPECT_EQ(p.alpha.data[i], alpha[i]) << i;
            }
        }
    }
    void Save(const fs::path& path)
    {
        ASSERT_TRUE(state.SaveFile(path)) << (shell.errors.empty() ? "" : shell.errors.back());
    }
};

TEST_F(PictureTest, EightBitPngEqualsTheBmpPathBitForBit)
{
    const auto pixels = PatternPixels(9, 6);
    WriteBytes(dir / "p.bmp", BmpBytes(9, 6, pixels));
    WriteImage(dir / "p.png", 9, 6, 3, OIIO::TypeDesc::UINT8, Interleaved(pixels));

    ImageState bmpState(shell);
    ASSERT_TRUE(bmpState.LoadFile(dir / "p.bmp"));
    Load(dir / "p.png");
    EXPECT_EQ(state.loadedFormat().format, "png");
    EXPECT_EQ(state.loadedFormat().depth, SampleDepth::UInt8);
    EXPECT_TRUE(SamePlane(state.originalRed(), bmpState.originalRed()));
    EXPECT_TRUE(SamePlane(state.originalGreen(), bmpState.originalGreen()));
    EXPECT_TRUE(SamePlane(state.originalBlue(), bmpState.originalBlue()));
    EXPECT_TRUE(SamePlane(state.display(), bmpState.display()));

    for (ImageState* s : {&state, &bmpState})
        s->RunFilter();
    EXPECT_TRUE(SamePlane(state.outputRed(), bmpState.outputRed()));
    EXPECT_TRUE(SamePlane(state.outputBlue(), bmpState.outputBlue()));
    // The same filtered picture written as BMP from either load, and as PNG
    // with the BMP's bytes.
    Save(dir / "from-png.bmp");
    ASSERT_TRUE(bmpState.SaveFile(dir / "from-bmp.bmp"));
    EXPECT_EQ(ReadBytes(dir / "from-png.bmp"), ReadBytes(dir / "from-bmp.bmp"));
    Save(dir / "out.png");
    ImageState reread(shell);
    ASSERT_TRUE(reread.LoadFile(dir / "out.png"));
    ImageState fromBmp(shell);
    ASSERT_TRUE(fromBmp.LoadFile(dir / "from-bmp.bmp"));
    EXPECT_TRUE(SamePlane(reread.originalRed(), fromBmp.originalRed()));
    EXPECT_TRUE(SamePlane(reread.originalBlue(), fromBmp.originalBlue()));
}

// Each depth loads on the 0..255 scale by its rule and comes back in its own
// depth; 16-bit samples survive a load and save exactly.
TEST_F(PictureTest, DepthsLoadByTheirRuleAndSaveInTheirOwnDepth)
{
    const int w = 8, h = 3;
    std::vector<std::uint16_t> words;
    for (int i = 0; i < w * h * 3; ++i)
        words.push_back(std::uint16_t(i == 0 ? 0 : i == 1 ? 65535 : i == 2 ? 1 : (i * 3119) % 65536));
    WriteImage(dir / "deep.tif", w, h, 3, OIIO::TypeDesc::UINT16, words);
    Load(dir / "deep.tif");
    EXPECT_EQ(state.loadedFormat().format, "tiff");
    EXPECT_EQ(state.loadedFormat().depth, SampleDepth::UInt16);
    for (int i = 0; i < w * h; ++i) {
        EXPECT_EQ(state.originalRed().data[i], float(double(words[3 * i]) / 257.0));
        EXPECT_EQ(state.originalBlue().data[i], float(double(words[3 * i + 2]) / 257.0));
    }
    Save(dir / "deep-out.tif");
    OIIO::ImageSpec spec;
    EXPECT_EQ(ReadImage<std::uint16_t>(dir / "deep-out.tif", spec), words);
    EXPECT_EQ(spec.format, OIIO::TypeDesc::UINT16);
    // Another format that holds 16 bits keeps them; one that does not gets 8.
    Save(dir / "deep-out.png");
    EXPECT_EQ(ReadImage<std::uint16_t>(dir / "deep-out.png", spec), words);
    EXPECT_EQ(spec.format, OIIO::TypeDesc::UINT16);
    Save(dir / "deep-out.jpg");
    ReadImage<std::uint8_t>(dir / "deep-out.jpg", spec);
    EXPECT_EQ(spec.format, OIIO::TypeDesc::UINT8);

    // Floats: v * 255 in, v / 255 out, never clamped.
    const std::vector<float> floats{-0.5f, 0.0f, 1e-3f, 0.25f, 1.0f, 1.5f, 1000.0f, 0.3f, 0.7f};
    WriteImage(dir / "light.exr", 3, 1, 3, OIIO::TypeDesc::FLOAT, floats);
    Load(dir / "light.exr");
    EXPECT_EQ(state.loadedFormat().depth, SampleDepth::Float);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(state.originalGreen().data[i], float(double(floats[3 * i + 1]) * 255.0));
    Save(dir / "light-out.exr");
    const auto back = ReadImage<float>(dir / "light-out.exr", spec);
    EXPECT_EQ(spec.format, OIIO::TypeDesc::FLOAT);
    ASSERT_EQ(back.size(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i)
        EXPECT_EQ(back[i], float(double(float(double(floats[i]) * 255.0)) / 255.0)) << i;
}

TEST(PictureSamples, WriterRules)
{
    const float nan = std::nanf("");
    const std::pair<float, std::uint16_t> words[] = {{-3.0f, 0},      {nan, 0},        {0.0f, 0},
                                                     {1.0f, 257},     {0.5f, 129},     {254.999f, 65535},
                                                     {128.5f, 33025}, {255.0f, 65535}, {1e9f, 65535}};
    for (const auto& [sample, word] : words)
        EXPECT_EQ(SampleToWord(sample), word) << sample;
    EXPECT_EQ(SampleToUnit(-255.0f), -1.0f);
    EXPECT_EQ(SampleToUnit(510.0f), 2.0f);
}

TEST_F(PictureTest, GreyPictureIsFilteredAsOnePlaneAndSavedGrey)
{
    const auto pixels = PatternPixels(10, 7);
    std::vector<std::uint8_t> grey;
    std::vector<Rgb> asRgb;
    for (const Rgb& p : pixels) {
        grey.push_back(p.g);
        asRgb.push_back({p.g, p.g, p.g});
    }
    WriteImage(dir / "grey.png", 10, 7, 1, OIIO::TypeDesc::UINT8, grey);
    WriteBytes(dir / "grey.bmp", BmpBytes(10, 7, asRgb));
    Load(dir / "grey.png");
    EXPECT_TRUE(state.loadedFormat().grey());
    EXPECT_TRUE(state.FiltersOnePlane());
    state.SetIterations(2);
    state.RunFilter();
    EXPECT_TRUE(SamePlane(state.outputGreen(), state.outputRed()));
    EXPECT_TRUE(SamePlane(state.outputBlue(), state.outputRed()));
    // The same result as monochrome mode on the same picture in colour.
    ImageState mono(shell);
    mono.SetMonochrome(1);
    mono.SetIterations(2);
    ASSERT_TRUE(mono.LoadFile(dir / "grey.bmp"));
    mono.RunFilter();
    EXPECT_TRUE(SamePlane(state.outputRed(), mono.outputRed()));

    Save(dir / "grey-out.png");
    OIIO::ImageSpec spec;
    const auto saved = ReadImage<std::uint8_t>(dir / "grey-out.png", spec);
    EXPECT_EQ(spec.nchannels, 1);
    ASSERT_EQ(saved.size(), state.outputRed().count());
    for (std::size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(saved[i], SampleToByte(state.outputRed().data[i]));
}

// Alpha goes back exactly as it came, whatever the filter did to the colours,
// and colours under a transparent alpha are not multiplied away.
TEST_F(PictureTest, AlphaIsCarriedThroughUntouched)
{
    struct Case {
        const char* name;
        int channels;
        OIIO::TypeDesc type;
    };
    const Case cases[] = {{"rgba8.png", 4, OIIO::TypeDesc::UINT8},
                          {"greyalpha8.png", 2, OIIO::TypeDesc::UINT8},
                          {"rgba16.tif", 4, OIIO::TypeDesc::UINT16},
                          {"rgbafloat.exr", 4, OIIO::TypeDesc::FLOAT}};
    const int w = 6, h = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples;
        for (int i = 0; i < w * h; ++i) {
            for (int k = 0; k < c.channels - 1; ++k)
                samples.push_back(float((i * 37 + k * 91) % 200 + 40) / 255.0f);
            // Transparent, barely and fully opaque alphas, and floats that do
            // not survive a * 255 / 255.
            samples.push_back(i % 3 == 0 ? 0.0f : float(i) / float(w * h) + 1e-4f * float(i % 7));
        }
        const fs::path in = dir / c.name;
        WriteImage(in, w, h, c.channels, c.type, samples);
        OIIO::ImageSpec spec;
        const auto stored = ReadImage<float>(in, spec);
        Load(in);
        EXPECT_EQ(state.loadedFormat().channels, c.channels);
        ASSERT_FALSE(state.alpha().empty());
        // Pixel 0 has alpha 0: its colour must be the stored one, not 0.
        EXPECT_GT(state.originalRed().data[0], 30.0f);
        state.RunFilter();
        const fs::path out = dir / (std::string("out-") + c.name);
        Save(out);
        const auto saved = ReadImage<float>(out, spec);
        ASSERT_EQ(spec.nchannels, c.channels);
        EXPECT_EQ(spec.format, c.type);
        for (int i = 0; i < w * h; ++i) {
            const std::size_t a = std::size_t(i) * std::size_t(c.channels) + std::size_t(c.channels - 1);
            EXPECT_EQ(std::memcmp(&saved[a], &stored[a], sizeof(float)), 0) << "pixel " << i;
        }
    }
}

// Every EXIF orientation turns the picture upright as the tag defines it
// (row 0 and column 0 of the stored picture at the named sides), and the
// saved file is upright with a normal orientation tag. (OpenImageIO's own
// reorientation of the packaged version swaps 5 and 7.)
TEST_F(PictureTest, OrientationIsApplied)
{
    // Stored 3 x 2:  0 1 2 / 3 4 5, red = 10 * index.
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < 6; ++i)
        samples.insert(samples.end(), {std::uint8_t(10 * i), std::uint8_t(100 + i), 7});
    const char* upright[] = {"", "012345", "210543", "543210", "345012", "031425", "304152", "524130", "251403"};
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const fs::path in = dir / ("o" + std::to_string(orientation) + ".tif");
        WriteImage(in, 3, 2, 3, OIIO::TypeDesc::UINT8, samples,
                   [&](OIIO::ImageSpec& s) { s.attribute("Orientation", orientation); });
        Load(in);
        EXPECT_EQ(state.loadedFormat().orientation, orientation);
        ASSERT_EQ(state.originalRed().width, orientation >= 5 ? 2 : 3);
        ASSERT_EQ(state.originalRed().height, orientation >= 5 ? 3 : 2);
        std::string order;
        for (std::size_t i = 0; i < 6; ++i) {
            order += char('0' + int(state.originalRed().data[i]) / 10);
            EXPECT_EQ(state.originalGreen().data[i], 100.0f + state.originalRed().data[i] / 10.0f);
        }
        EXPECT_EQ(order, upright[orientation]);

        Save(dir / "o-out.tif");
        OIIO::ImageSpec spec;
        const auto saved = ReadImage<std::uint8_t>(dir / "o-out.tif", spec);
        EXPECT_EQ(spec.get_int_attribute("Orientation", 1), 1);
        EXPECT_EQ(spec.width, state.originalRed().width);
        ASSERT_EQ(saved.size(), 18u);
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(saved[3 * i], std::uint8_t(state.originalRed().data[i]));
    }
}

TEST_F(PictureTest, JpegWithOrientationSixKeepsExifAndIcc)
{
    // Stored 16 x 8: left half dark, right half bright. Turned upright it is
    // 8 x 16 with the dark half on top.
    const int w = 16, h = 8;
    std::vector<std::uint8_t> samples;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            samples.insert(samples.end(), 3, std::uint8_t(x < w / 2 ? 20 : 230));
    std::vector<std::uint8_t> icc(560);
    for (std::size_t i = 0; i < icc.size(); ++i)
        icc[i] = std::uint8_t(i * 7 + 3);
    const OIIO::TypeDesc blob(OIIO::TypeDesc::UINT8, int(icc.size()));
    WriteImage(dir / "phone.jpg", w, h, 3, OIIO::TypeDesc::UINT8, samples, [&](OIIO::ImageSpec& s) {
        s.attribute("Orientation", 6);
        s.attribute("Make", "Sorvane Test Camera");
        s.attribute("Exif:DateTimeOriginal", "2024:05:06 07:08:09");
        s.attribute("ICCProfile", blob, icc.data());
        s.attribute("XResolution", 300.0f);
        s.attribute("YResolution", 150.0f);
    });
    Load(dir / "phone.jpg");
    ASSERT_EQ(state.originalRed().width, 8);
    ASSERT_EQ(state.originalRed().height, 16);
    EXPECT_LT(state.originalRed().at(4, 2), 60.0f);
    EXPECT_GT(state.originalRed().at(4, 13), 190.0f);

    for (const char* name : {"phone-out.jpg", "phone-out.tif"}) {
        SCOPED_TRACE(name);
        Save(dir / name);
        OIIO::ImageSpec spec;
        ReadImage<std::uint8_t>(dir / name, spec);
        EXPECT_EQ(spec.width, 8);
        EXPECT_EQ(spec.height, 16);
        EXPECT_EQ(spec.get_int_attribute("Orientation", 0), 1);
        EXPECT_EQ(spec.get_string_attribute("Make"), "Sorvane Test Camera");
        EXPECT_EQ(spec.get_string_attribute("Exif:DateTimeOriginal"), "2024:05:06 07:08:09");
        EXPECT_EQ(spec.get_float_attribute("XResolution"), 150.0f);
        const OIIO::ParamValue* profile = spec.find_attribute("ICCProfile");
        ASSERT_NE(profile, nullptr);
        ASSERT_EQ(std::size_t(profile->type().size()), icc.size());
        EXPECT_EQ(std::memcmp(profile->data(), icc.data(), icc.size()), 0);
    }
}

// A damaged file of a known format: one message naming the file with
// A FITS file's header is checked against the size limits and the file's
// own size before a copy of it (which the installed reader needs) is made:
// a header of 5,760 bytes declaring rows of 800 MB is refused as such, with
// nothing allocated or written to the temporary folder. Files larger than
// 64 MiB cannot be made here (as on a full disk), so a copy of the declared
// size would fail.
TEST_F(PictureTest, FitsHeadersAreCheckedBeforeTheFileIsCopied)
{
    const auto fitsFile = [&](const char* name, const char* width, const char* height) {
        std::string fits;
        for (const std::string& card :
             {std::string("SIMPLE  =                    T"), std::string("BITPIX  =                  -64"),
              std::string("NAXIS   =                    2"),
              "NAXIS1  = " + std::string(20 - std::strlen(width), ' ') + width,
              "NAXIS2  = " + std::string(20 - std::strlen(height), ' ') + height, std::string("END")}) {
            std::string line = card;
            line.resize(80, ' ');
            fits += line;
        }
        fits.resize(5760, '\0');
        WriteBytes(dir / name, std::vector<unsigned char>(fits.begin(), fits.end()));
    };
    fitsFile("wide.fits", "100000000", "3");
    fitsFile("small.fits", "6", "5"); // 240 bytes of samples, in the second block
    const auto tmp = dir / "tmp";
    std::filesystem::create_directory(tmp);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = std::min<rlim_t>(before.rlim_max, rlim_t(64) << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto sigxfsz = std::signal(SIGXFSZ, SIG_IGN);
    const Result<Picture> wide = LoadPicture(dir / "wide.fits");
    Result<Picture> fine = LoadPicture(dir / "small.fits");
    std::signal(SIGXFSZ, sigxfsz);
    ::setrlimit(RLIMIT_FSIZE, &before);
    if (oldTmp != nullptr)
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().status, picture::TooLarge);
    EXPECT_EQ(PictureStatusText(wide.error()), "Cannot read " + (dir / "wide.fits").string() +
                                                   ": it declares 100000000 x 3 pixels in a file of only 5760 bytes");
    ASSERT_TRUE(fine) << PictureStatusText(fine.error());
    EXPECT_EQ(fine->red.width, 6);
    EXPECT_EQ(fine->red.height, 5);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// OpenImageIO's reason, and the picture that was open stays as it was.
TEST_F(PictureTest, DamagedFilesGiveOneClearMessageAndLoseNothing)
{
    std::vector<std::uint8_t> photo;
    for (int i = 0; i < 64 * 48; ++i)
        photo.insert(photo.end(), {std::uint8_t(i * 13), std::uint8_t(i * 7 + 50), std::uint8_t(i / 17)});
    WriteImage(dir / "full.jpg", 64, 48, 3, OIIO::TypeDesc::UINT8, photo);
    WriteImage(dir / "full.png", 64, 48, 3, OIIO::TypeDesc::UINT8, photo);
    auto jpeg = ReadBytes(dir / "full.jpg");
    jpeg.resize(jpeg.size() / 2);
    WriteBytes(dir / "truncated.jpg", jpeg);
    auto png = ReadBytes(dir / "full.png");
    const std::size_t idat = FindChunk(png, "IDAT");
    ASSERT_NE(idat, 0u);
    png[idat + 20] ^= 0x5A; // the data no longer matches the chunk's checksum
    WriteBytes(dir / "badcrc.png", png);
    auto header = ReadBytes(dir / "full.png");
    header[FindChunk(header, "IHDR") + 6] ^= 0x01;
    WriteBytes(dir / "badheader.png", header);

    const auto pixels = PatternPixels(9, 6);
    WriteBytes(dir / "kept.bmp", BmpBytes(9, 6, pixels));
    Load(dir / "kept.bmp");
    FloatPlane before;
    before.CopyFrom(state.outputGreen());
    for (const char* name : {"truncated.jpg", "badcrc.png", "badheader.png"}) {
        SCOPED_TRACE(name);
        shell.errors.clear();
        EXPECT_FALSE(state.LoadFile(dir / name));
        ASSERT_EQ(shell.errors.size(), 1u);
        const std::string prefix = "Cannot read " + (dir / name).string() + ": ";
        EXPECT_EQ(shell.errors[0].rfind(prefix, 0), 0u) << shell.errors[0];
        EXPECT_GT(shell.errors[0].size(), prefix.size() + 5) << shell.errors[0];
        EXPECT_EQ(shell.errors[0].find('\n'), std::string::npos);
        EXPECT_EQ(state.fileTitle(), "kept");
        EXPECT_EQ(state.loadedFormat().format, "bmp");
        EXPECT_TRUE(SamePlane(state.outputGreen(), before));
        EXPECT_EQ(state.display().width, 27);
    }
}

// Anything no reader recognises gets the BMP reader's answer, as before.
TEST_F(PictureTest, UnrecognisedFilesGetTheBmpReadersAnswer)
{
    WriteBytes(dir / "text.png", std::vector<unsigned char>(100, 'x'));
    WriteBytes(dir / "short.jpg", {1, 2, 3});
    WriteBytes(dir / "noext", std::vector<unsigned char>(60, 0));
    fs::create_directory(dir / "folder.png");
    const std::pair<const char*, BmpStatus> cases[] = {{"text.png", bmp::NotBmp},
                                                       {"short.jpg", bmp::CannotReadFileHeader},
                                                       {"noext", bmp::NotBmp},
                                                       {"folder.png", bmp::CannotOpen},
                                                       {"missing.tif", bmp::CannotOpen}};
    for (const auto& [name, status] : cases) {
        SCOPED_TRACE(name);
        const Result<Picture> loaded = LoadPicture(dir / name);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().status, status);
        EXPECT_EQ(PictureStatusText(loaded.error()), BmpStatusMessage(status));
    }
    // A PNG named .bmp is read as BMP, as it always was.
    WriteImage(dir / "real.png", 2, 2, 3, OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(12, 9));
    fs::rename(dir / "real.png", dir / "png.bmp");
    const Result<Picture> png = LoadPicture(dir / "png.bmp");
    ASSERT_FALSE(png);
    EXPECT_EQ(PictureStatusText(png.error()), "Not bmp file");
}

// Small files that declare giant pictures fail on their header, before any
// sample is allocated or decoded; so do channel counts the filter cannot take.
TEST_F(PictureTest, DecompressionBombsAndOddChannelsFailCleanly)
{
    WriteImage(dir / "tiny.png", 1, 1, 3, OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>{1, 2, 3});
    const auto tiny = ReadBytes(dir / "tiny.png");
    const auto bomb = [&](const char* name, std::uint32_t w, std::uint32_t h) {
        auto png = tiny;
        const std::size_t ihdr = FindChunk(png, "IHDR");
        PutU32BE(png, ihdr + 4, w);
        PutU32BE(png, ihdr + 8, h);
        PutU32BE(png, ihdr + 17, Crc32(&png[ihdr], 17));
        WriteBytes(dir / name, png);
    };
    bomb("beyond-limits.png", 1000000, 1000000); // 10^12 pixels
    bomb("tiny-giant.png", 30000, 30000);        // 2.7 GB of samples in ~70 bytes
    WriteImage(dir / "five.exr", 2, 2, 5, OIIO::TypeDesc::HALF, std::vector<float>(20, 0.5f));

    const std::tuple<const char*, BmpStatus, const char*> cases[] = {
        {"beyond-limits.png", picture::TooLarge, "1000000 x 1000000 pixels"},
        {"tiny-giant.png", picture::TooLarge, "30000 x 30000 pixels"},
        {"five.exr", picture::Unreadable, "5 channels"}};
    for (const auto& [name, status, reason] : cases) {
        SCOPED_TRACE(name);
        const Result<Picture> loaded = LoadPicture(dir / name);
        ASSERT_FALSE(loaded);
        const std::string message = PictureStatusText(loaded.error());
        EXPECT_EQ(loaded.error().status, status);
        EXPECT_NE(message.find(reason), std::string::npos) << message;
        EXPECT_NE(message.find(name), std::string::npos) << message;
    }
}

TEST(PictureFormats, ExtensionsAndOutputFormats)
{
    const auto readable = ReadableExtensions();
    ASSERT_FALSE(readable.empty());
    EXPECT_EQ(readable[0], "bmp");
    const std::set<std::string> readSet(readable.begin(), readable.end());
    EXPECT_EQ(readSet.size(), readable.size()) << "no extension twice";
    for (const char* ext : {"png", "jpg", "jpeg", "tif", "tiff", "exr", "webp"})
        EXPECT_EQ(readSet.count(ext), 1u) << ext;
    for (const char* ext : {"mp4", "vdb"})
        EXPECT_EQ(readSet.count(ext), 0u) << ext;
    // The list a folder is read by, known without the module, holds every
    // extension the module reads.
    const auto& known = KnownPictureExtensions();
    EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
    for (const std::string& ext : readable)
        EXPECT_TRUE(std::binary_search(known.begin(), known.end(), ext))
            << ext << " missing from KnownPictureExtensions";
    const auto writable = WritableExtensions();
    EXPECT_NE(std::find(writable.begin(), writable.end(), "tif"), writable.end());

    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"a.bmp", "png", "bmp"},     {"a.BMP", "jpeg", "bmp"},    {"a.JPG", "bmp", "jpeg"}, {"a.tiff", "bmp", "tiff"},
        {"a.exr", "bmp", "openexr"}, {"a.unknown", "png", "png"}, {"noext", "bmp", "bmp"}};
    for (const auto& [name, fallback, expected] : cases)
        EXPECT_EQ(OutputFormatForPath(name, fallback), expected) << name;

    EXPECT_EQ(OutputDepth("jpeg", SampleDepth::UInt16), SampleDepth::UInt8);
    EXPECT_EQ(OutputDepth("png", SampleDepth::Float), SampleDepth::UInt16);
    EXPECT_EQ(OutputDepth("tiff", SampleDepth::Half), SampleDepth::Half);
    EXPECT_EQ(OutputDepth("openexr", SampleDepth::UInt16), SampleDepth::Float);
}

// A save that cannot complete reports the file and leaves what was there.
TEST_F(PictureTest, FailedSaveLeavesTheDestinationAlone)
{
    WriteImage(dir / "in.png", 4, 4, 3, OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(48, 77));
    Load(dir / "in.png");
    fs::create_directory(dir / "taken.png");
    const fs::path targets[] = {dir / "taken.png", dir / "no-such-folder" / "x.png"};
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target);
        shell.errors.clear();
        EXPECT_FALSE(state.SaveFile(target));
        ASSERT_EQ(shell.errors.size(), 1u);
        // The status text, then the file and the system's reason.
        EXPECT_EQ(shell.errors[0].rfind("Cannot write file\n" + target.string() + ": cannot write: ", 0), 0u)
            << shell.errors[0];
    }
    EXPECT_TRUE(fs::is_directory(dir / "taken.png"));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// The segments of a JPEG up to its picture data: marker and payload.
std::vector<std::pair<int, std::string>> JpegSegments(const std::vector<unsigned char>& jpeg)
{
    std::vector<std::pair<int, std::string>> segments;
    for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
        const int marker = jpeg[at + 1];
        if (marker == 0xDA)
            break;
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        segments.emplace_back(
            marker, std::string(jpeg.begin() + std::ptrdiff_t(at + 4), jpeg.begin() + std::ptrdiff_t(at + 2 + length)));
        at += 2 + length;
    }
    return segments;
}

std::string Segment(const std::vector<unsigned char>& jpeg, const std::string& header)
{
    for (const auto& [marker, payload] : JpegSegments(jpeg))
        if (marker == 0xE1 && payload.compare(0, header.size(), header) == 0)
            return payload.substr(header.size());
    return {};
}

// A camera-like EXIF block, big-endian, by hand: IFD0 with Make, the
// orientation, and ImageDescription, Artist and Copyright that are empty or
// all NUL bytes (what made the JPEG writer's IPTC encoder abort); an Exif IFD
// with FNumber 10, FocalLength 15.4, ShutterSpeedValue 1/202 and a maker
// note of a maker no library knows.
std::string CameraExif(std::uint16_t orientation)
{
    std::string b = std::string("MM\0*\0\0\0\x08", 8);
    const auto u16 = [&](std::uint32_t v) { b += char(v >> 8), b += char(v); };
    const auto u32 = [&](std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        u16(tag), u16(type), u32(count), u32(value);
    };
    // IFD0 at 8: 6 entries (2 + 6 * 12 + 4 = 78 bytes), data from 86.
    u16(6);
    entry(0x010E, 2, 4, 0);  // ImageDescription: four NUL bytes, inline
    entry(0x010F, 2, 8, 86); // Make "Testcam" at 86
    entry(0x0112, 3, 1, std::uint32_t(orientation) << 16);
    entry(0x013B, 2, 1, 0);  // Artist: "" (one NUL)
    entry(0x8298, 2, 2, 0);  // Copyright: two NUL bytes
    entry(0x8769, 4, 1, 94); // Exif IFD at 94
    u32(0);
    b += std::string("Testcam\0", 8); // 86..93
    // Exif IFD at 94: 4 entries (2 + 48 + 4 = 54 bytes), data from 148.
    u16(4);
    entry(0x829D, 5, 1, 148);  // FNumber 10/1
    entry(0x9201, 10, 1, 156); // ShutterSpeedValue (APEX) 7.658/1
    entry(0x920A, 5, 1, 164);  // FocalLength 154/10
    entry(0x927C, 7, 16, 172); // MakerNote, 16 bytes
    u32(0);
    u32(10), u32(1);
    u32(7658), u32(1000);
    u32(154), u32(10);
    b += "SORVANE-NOTE-\x01\x02\x03";
    return b;
}

const std::string kXmpPacket = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
                               "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Handmade 1'>\n"
                               "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
                               " <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'\n"
                               "  xmp:CreatorTool='An editor' xmp:Rating='3'/>\n"
                               "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>";

// A JPEG with the EXIF block and XMP packet above, written by the codec
// library and given the segments by hand.
void WriteCameraJpeg(const fs::path& path, std::uint16_t orientation)
{
    WriteImage(path, 64, 48, 3, OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(64 * 48 * 3, 120));
    std::vector<unsigned char> jpeg = ReadBytes(path);
    std::string exif = std::string("Exif\0\0", 6) + CameraExif(orientation);
    std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmpPacket;
    std::vector<unsigned char> segments;
    for (const std::string* s : {&exif, &xmp}) {
        const std::size_t length = s->size() + 2;
        segments.insert(segments.end(), {0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length)});
        segments.insert(segments.end(), s->begin(), s->end());
    }
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    WriteBytes(path, jpeg);
}

// The metadata goes through as the blocks it came in: in a JPEG the EXIF
// block byte for byte but for the orientation, the maker note included; the
// XMP packet byte for byte; no IPTC block where there was none; and a
// description of NUL bytes no longer takes the program down.
TEST_F(PictureTest, MetadataTravelsAsBlocks)
{
    WriteCameraJpeg(dir / "camera.jpg", 6);
    Load(dir / "camera.jpg");
    Save(dir / "out.jpg");
    const auto in = ReadBytes(dir / "camera.jpg"), out = ReadBytes(dir / "out.jpg");
    const std::string exifIn = Segment(in, std::string("Exif\0\0", 6)),
                      exifOut = Segment(out, std::string("Exif\0\0", 6));
    ASSERT_EQ(exifOut.size(), exifIn.size());
    std::string expected = exifIn;
    expected[8 + 2 + 2 * 12 + 8 + 1] = 1; // the orientation's value: normal
    EXPECT_EQ(exifOut, expected);
    EXPECT_EQ(Segment(out, std::string("http://ns.adobe.com/xap/1.0/\0", 29)), kXmpPacket);
    for (const auto& [marker, payload] : JpegSegments(out))
        EXPECT_NE(marker, 0xED) << "an IPTC block appeared";

    // Other formats get what they can hold, as exiftool reads them.
    for (const char* name : {"out.jpg", "out.tif", "out.png", "out.webp", "out.jp2"}) {
        SCOPED_TRACE(name);
        Save(dir / name);
        const std::string command = "exiftool -n -s3 -Make -Orientation -FNumber -FocalLength -CreatorTool -Rating '" +
                                    (dir / name).string() + "' 2>&1";
        std::string text;
        if (std::FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr)
                text += buffer;
            ::pclose(p);
        }
        EXPECT_EQ(text, "Testcam\n1\n10\n15.4\nAn editor\n3\n");
        auto file = OIIO::ImageInput::open((dir / name).string());
        ASSERT_TRUE(file) << OIIO::geterror();
        EXPECT_EQ(file->spec().width, 48); // upright
    }
}

// A WebP keeps the ICC profile as its ICCP chunk, byte for byte, from a
// picture with alpha (encoded by libwebp) and without (by the codec
// library), and loads with it; what a format cannot hold is named for the
// window as well.
TEST_F(PictureTest, WebpKeepsTheIccProfileAndNotesReachTheShell)
{
    // A display profile's header (what PNG's library checks), no tags, then
    // bytes of its own.
    std::string icc(3144, '\0');
    for (std::size_t i = 132; i < icc.size(); ++i)
        icc[i] = char(i * 13 + 1);
    const auto put = [&](std::size_t at, const std::string& bytes) { icc.replace(at, bytes.size(), bytes); };
    put(0, std::string("\0\0\x0C\x48", 4)); // its size
    put(8, std::string("\x02\x10\0\0", 4));
    put(12, "mntrRGB XYZ ");
    put(36, "acsp");
    put(68, std::string("\0\0\xF6\xD6\0\x01\0\0\0\0\xD3\x2D", 12)); // D50
    const OIIO::TypeDesc blob(OIIO::TypeDesc::UINT8, int(icc.size()));
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const fs::path in = dir / ("adobe" + std::to_string(channels) + ".png");
        WriteImage(in, 20, 10, channels, OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(200 * channels, 200),
                   [&](OIIO::ImageSpec& s) { s.attribute("ICCProfile", blob, icc.data()); });
        Load(in);
        ASSERT_TRUE(state.metadata().icc == icc);
        Save(dir / "out.webp");
        EXPECT_EQ(state.saveNotes(), "");
        const std::vector<unsigned char> webp = ReadBytes(dir / "out.webp");
        ASSERT_GT(webp.size(), 12u);
        std::string profile;
        for (std::size_t at = 12; at + 8 <= webp.size();) {
            const std::size_t size = std::size_t(webp[at + 4]) | std::size_t(webp[at + 5]) << 8 |
                                     std::size_t(webp[at + 6]) << 16 | std::size_t(webp[at + 7]) << 24;
            if (std::memcmp(&webp[at], "ICCP", 4) == 0 && at + 8 + size <= webp.size())
                profile.assign(webp.begin() + std::ptrdiff_t(at + 8), webp.begin() + std::ptrdiff_t(at + 8 + size));
            at += 8 + size + (size & 1);
        }
        EXPECT_TRUE(profile == icc) << "an ICCP chunk of " << profile.size() << " bytes";
        OIIO::ImageSpec spec;
        EXPECT_EQ(ReadImage<std::uint8_t>(dir / "out.webp", spec).size(), std::size_t(200 * channels));
        Load(dir / "out.webp");
        EXPECT_TRUE(state.metadata().icc == icc) << "a profile of " << state.metadata().icc.size() << " bytes";
        // An OpenEXR file has no place for it: said, and nothing printed.
        ::testing::internal::CaptureStderr();
        Save(dir / "out.exr");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(state.saveNotes(), "saved without the ICC profile, which the format cannot hold");
    }
    WriteCameraJpeg(dir / "camera.jpg", 1);
    Load(dir / "camera.jpg");
    // The notes go to the caller, who shows them; the library prints nothing.
    ::testing::internal::CaptureStderr();
    Save(dir / "camera.exr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.saveNotes(), "saved without the EXIF block, which the format cannot hold, the XMP packet, which "
                                 "the format cannot hold");
}

// Every save is read back before it replaces anything: a JPEG 2000 file
// holds the picture (its writer once left an empty file), and an earlier
// file of the name is replaced only by a complete one.
TEST_F(PictureTest, SavedFilesReadBackAsWritten)
{
    WriteImage(dir / "in.png", 40, 36, 3, OIIO::TypeDesc::UINT8, Interleaved(PatternPixels(40, 36)));
    Load(dir / "in.png");
    for (const char* name : {"a.jp2", "a.j2k"}) {
        SCOPED_TRACE(name);
        WriteBytes(dir / name, {'o', 'l', 'd'});
        Save(dir / name);
        OIIO::ImageSpec spec;
        const auto samples = ReadImage<std::uint8_t>(dir / name, spec);
        EXPECT_EQ(spec.width, 40);
        EXPECT_EQ(spec.height, 36);
        EXPECT_EQ(samples.size(), std::size_t(40 * 36 * 3));
    }
    // Below 32 pixels on a side the JPEG 2000 writer leaves a broken file
    // and says it succeeded: refused, and the earlier file stays.
    WriteImage(dir / "small.png", 40, 20, 3, OIIO::TypeDesc::UINT8, Interleaved(PatternPixels(40, 20)));
    Load(dir / "small.png");
    EXPECT_FALSE(state.SaveFile(dir / "a.jp2"));
    ASSERT_FALSE(shell.errors.empty());
    EXPECT_NE(shell.errors.back().find("at least 32 pixels"), std::string::npos) << shell.errors.back();
    OIIO::ImageSpec spec;
    ReadImage<std::uint8_t>(dir / "a.jp2", spec);
    EXPECT_EQ(spec.height, 36);
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// Pixels as the formats define them: colours stored multiplied by alpha are
// divided out on reading and multiplied again on saving where the file had
// them so; WebP gets its colours as they are; two colour channels without
// alpha are refused; of several frames the first is read, and said so.
TEST_F(PictureTest, AlphaLayoutsChannelsAndFrames)
{
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 36 * 36; ++i) // multiplied colours never exceed their alpha
        rgba.insert(rgba.end(), i % 3 == 0 ? std::initializer_list<std::uint8_t>{0, 0, 0, 0}
                                           : std::initializer_list<std::uint8_t>{100, 50, 25, 127});
    // An associated-alpha TIFF: written without the unassociated hint.
    {
        auto out = OIIO::ImageOutput::create("tiff");
        OIIO::ImageSpec spec(36, 36, 4, OIIO::TypeDesc::UINT8);
        spec.alpha_channel = 3;
        ASSERT_TRUE(out->open((dir / "assoc.tif").string(), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, rgba.data()));
        out->close();
    }
    Result<Picture> loaded = LoadPicture(dir / "assoc.tif");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    Picture picture = std::move(*loaded);
    EXPECT_TRUE(picture.format.associatedAlpha);
    EXPECT_EQ(picture.red.at(1, 0), float(100.0 * 255.0 / 127.0));
    EXPECT_EQ(picture.red.at(0, 0), 0.0f); // transparent: nothing to divide by
    Load(dir / "assoc.tif");
    Save(dir / "again.tif");
    OIIO::ImageSpec spec;
    EXPECT_EQ(ReadImage<std::uint8_t>(dir / "again.tif", spec), rgba);
    EXPECT_EQ(spec.get_int_attribute("oiio:UnassociatedAlpha", 0), 0);

    // Into WebP, which stores colours as they are.
    Save(dir / "out.webp");
    loaded = LoadPicture(dir / "out.webp");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    picture = std::move(*loaded);
    EXPECT_NEAR(picture.red.at(1, 0), 100.0 * 255.0 / 127.0, 2.0);
    EXPECT_NEAR(picture.alpha.at(1, 0), 127.0f, 0.0f);

    // Two colour channels.
    WriteImage(dir / "rg.tif", 4, 4, 2, OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(32, 9),
               [](OIIO::ImageSpec& s) {
                   s.alpha_channel = -1;
                   s.channelnames = {"R", "G"};
                   s.erase_attribute("oiio:UnassociatedAlpha");
               });
    loaded = LoadPicture(dir / "rg.tif");
    ASSERT_FALSE(loaded);
    EXPECT_NE(PictureStatusText(loaded.error()).find("two channels that are not grey and alpha"), std::string::npos)
        << PictureStatusText(loaded.error());

    // Two pages: the first is the picture.
    {
        auto out = OIIO::ImageOutput::create("tiff");
        const OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(5, 3, 3, OIIO::TypeDesc::UINT8),
                                          OIIO::ImageSpec(7, 7, 3, OIIO::TypeDesc::UINT8)};
        ASSERT_TRUE(out->open((dir / "pages.tif").string(), 2, specs));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(45, 1).data()));
        ASSERT_TRUE(out->open((dir / "pages.tif").string(), specs[1], OIIO::ImageOutput::AppendSubimage));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, std::vector<std::uint8_t>(147, 2).data()));
        out->close();
    }
    loaded = LoadPicture(dir / "pages.tif");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    picture = std::move(*loaded);
    EXPECT_EQ(picture.red.width, 5);
    EXPECT_EQ(picture.format.frames, 2);
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// Rows and samples as the formats store them, where the library's reader
// gets them wrong: a FITS picture stores its rows bottom first; a plain PBM
// may run its digits together.
TEST_F(PictureTest, RowsAndSamplesAsTheFormatsStoreThem)
{
    // 3 x 4 FITS, 8-bit grey: the file's row r holds 10 * r + x.
    std::string fits;
    for (const char* card :
         {"SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    2",
          "NAXIS1  =                    3", "NAXIS2  =                    4", "END"}) {
        std::string line = card;
        line.resize(80, ' ');
        fits += line;
    }
    fits.resize(2880, ' ');
    std::string data;
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 3; ++x)
            data += char(10 * r + x);
    data.resize(2880, '\0');
    fits += data;
    WriteBytes(dir / "rows.fits", std::vector<unsigned char>(fits.begin(), fits.end()));
    Result<Picture> loaded = LoadPicture(dir / "rows.fits");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    Picture picture = std::move(*loaded);
    ASSERT_EQ(picture.red.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(picture.red.at(x, y), float(10 * (3 - y) + x)) << x << "," << y;

    // 3 x 2 SGI, 8-bit RGB, verbatim: planes one after the other, each
    // bottom row first; the file's row r of plane c holds 100 * c + 10 * r + x.
    // (The packaged reader opens it, but its own check turns it down.)
    std::vector<unsigned char> sgi(512, 0);
    const unsigned char head[] = {0x01, 0xDA, 0, 1, 0, 3, 0, 3, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 255};
    std::copy(std::begin(head), std::end(head), sgi.begin());
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 3; ++x)
                sgi.push_back(static_cast<unsigned char>(100 * c + 10 * r + x));
    WriteBytes(dir / "rows.sgi", sgi);
    loaded = LoadPicture(dir / "rows.sgi");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    picture = std::move(*loaded);
    EXPECT_EQ(picture.format.format, "sgi");
    ASSERT_EQ(picture.red.width, 3);
    ASSERT_EQ(picture.red.height, 2);
    const FloatPlane* sgiPlanes[] = {&picture.red, &picture.green, &picture.blue};
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(sgiPlanes[c]->at(x, y), float(100 * c + 10 * (1 - y) + x)) << c << " " << x << "," << y;

    // Plain bitmaps: digits apart or together, comments anywhere in the header.
    const std::pair<const char*, bool> bitmaps[] = {
        {"P1\n4 2\n0 1 1 0\n1 0 0 1\n", true},
        {"P1\n# made by hand\n4 2\n01101001", true},
        {"P1 4 2 0110\n1001", true},
        {"P1\n4 2\n0110\n10", false},   // ends early
        {"P1\n4 2\n0110\n1021", false}, // not a bit
        {"P1\n0 2\n", false},
    };
    for (const auto& [text, good] : bitmaps) {
        SCOPED_TRACE(text);
        WriteBytes(dir / "plain.pbm", std::vector<unsigned char>(text, text + std::strlen(text)));
        if (!good) {
            loaded = LoadPicture(dir / "plain.pbm");
            ASSERT_FALSE(loaded);
            const std::string message = PictureStatusText(loaded.error());
            EXPECT_EQ(message.rfind("Cannot read " + (dir / "plain.pbm").string() + ": ", 0), 0u);
            EXPECT_EQ(message.find("unknown"), std::string::npos) << message;
            continue;
        }
        loaded = LoadPicture(dir / "plain.pbm");
        ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
        picture = std::move(*loaded);
        ASSERT_EQ(picture.red.width, 4);
        const float expected[2][4] = {{255, 0, 0, 255}, {0, 255, 255, 0}};
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(picture.red.at(x, y), expected[y][x]) << x << "," << y;
    }
}

// A one-strip, uncompressed little-endian TIFF of `samples` (interleaved,
// each `bits` wide), with further tags as (tag, type, value) of 4 bytes.
struct TiffTag {
    std::uint16_t tag, type;
    std::uint32_t value;
};
std::vector<unsigned char> TiffBytes(int w, int h, int channels, int bits, int sampleFormat, int photometric,
                                     const std::vector<std::int64_t>& samples, std::vector<TiffTag> extra = {})
{
    std::vector<TiffTag> tags{{256, 4, std::uint32_t(w)},
                              {257, 4, std::uint32_t(h)},
                              {258, 3, std::uint32_t(bits)},
                              {259, 3, 1},
                              {262, 3, std::uint32_t(photometric)},
                              {273, 4, 0}, // the strip's offset, set below
                              {277, 3, std::uint32_t(channels)},
                              {278, 4, std::uint32_t(h)},
                              {279, 4, std::uint32_t(samples.size() * std::size_t(bits / 8))},
                              {339, 3, std::uint32_t(sampleFormat)}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });
    const std::uint32_t dataAt = std::uint32_t(8 + 2 + 12 * tags.size() + 4);
    std::vector<unsigned char> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    put(tags.size(), 2);
    for (const TiffTag& t : tags) {
        put(t.tag, 2);
        put(t.type, 2);
        put(1, 4);
        put(t.tag == 273 ? dataAt : t.value, 4); // SHORTs sit in the field's first two bytes
    }
    put(0, 4);
    for (std::int64_t s : samples)
        put(std::uint64_t(s), bits / 8);
    return out;
}

// A DDS: the legacy header with pixel format flags, bit count and masks
// (r, g, b, a), then the DX10 header when `dxgi` is set, then `data`.
std::vector<unsigned char> DdsBytes(int w, int h, std::uint32_t pfFlags, std::uint32_t bits,
                                    std::array<std::uint32_t, 4> masks, const std::vector<std::uint8_t>& data,
                                    std::uint32_t dxgi = 0, std::uint32_t mipmaps = 0)
{
    std::vector<unsigned char> out(dxgi != 0 ? 148 : 128, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    std::memcpy(out.data(), "DDS ", 4);
    put(4, 124);
    put(8, 0x1007 | (mipmaps != 0 ? 0x20000 : 0));
    put(12, std::uint32_t(h));
    put(16, std::uint32_t(w));
    put(28, mipmaps);
    put(76, 32);
    put(80, dxgi != 0 ? 0x4 : pfFlags);
    if (dxgi != 0)
        std::memcpy(&out[84], "DX10", 4);
    put(88, bits);
    for (int i = 0; i < 4; ++i)
        put(92 + 4 * std::size_t(i), masks[std::size_t(i)]);
    put(108, 0x1000);
    if (dxgi != 0) {
        put(128, dxgi);
        put(132, 3); // a 2-D texture
        put(140, 1); // one slice
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Samples as their formats define them where the library's reader gets
// them wrong: integer TIFFs scaled by their declared range, or as the 8- or
// 16-bit samples a 32-bit file widens, min-is-white turned over at every
// depth; uncompressed DDS textures by their masks (grey as grey, luminance
// with alpha, the DX10 header); what cannot be read right refused.
TEST_F(PictureTest, IntegerTiffsAndPlainTexturesAsTheirFormatsDefineThem)
{
    constexpr std::uint32_t kLum = 0x20000, kRgb = 0x40, kAlphaPixels = 0x1, kAlphaOnly = 0x2;
    const std::vector<std::int64_t> small{0, 1, 77, 128, 200, 255};           // all in 0..255
    const std::vector<std::int64_t> words{0, 256, 4660, 30000, 65000, 65535}; // all in 0..65535
    const std::vector<std::int64_t> signedWide{-1000, -1, 0, 250, 999, 1000};
    const std::vector<std::int64_t> full{0, 1, 65536, 2147483648, 4000000000, 4294967295};
    const std::vector<std::int64_t> shorts{-32768, -5, 0, 100, 16384, 32767};
    const std::vector<std::uint8_t> grey8{0, 1, 77, 128, 200, 255};
    std::vector<std::uint8_t> grey16, greyAlpha, mips = grey8, pixels565;
    for (std::uint8_t v : grey8) {
        grey16.insert(grey16.end(), {std::uint8_t(255 - v), v}); // 255 v + 255, little-endian
        greyAlpha.insert(greyAlpha.end(), {v, std::uint8_t(255 - v)});
    }
    mips.insert(mips.end(), {9, 9, 9, 9}); // the 3 x 1 and 1 x 1 levels
    for (std::uint16_t p : {0x0000, 0xffff, 0xf800, 0x07e0, 0x001f, 0x8410})
        pixels565.insert(pixels565.end(), {std::uint8_t(p), std::uint8_t(p >> 8)});

    auto scaled = [](double v, double lo, double hi) { return float(double(float((v - lo) / (hi - lo))) * 255.0); };
    using Plane = std::array<float, 6>;
    auto of = [](const std::vector<std::int64_t>& v, auto f) {
        Plane p{};
        for (std::size_t i = 0; i < 6; ++i)
            p[i] = f(double(v[i]));
        return p;
    };
    auto bytes = [](const std::vector<std::uint8_t>& v, auto f) {
        Plane p{};
        for (std::size_t i = 0; i < 6; ++i)
            p[i] = f(double(v[i]));
        return p;
    };
    auto same = [](double v) { return float(v); };
    auto word = [](double v) { return float(v / 257.0); };

    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        SampleDepth depth;
        Plane red, blue, alpha; // blue: the third plane, equal to red for grey
        bool hasAlpha;
        const char* refusal; // set: the file is refused with these words
    };
    const Plane none{};
    const std::vector<Case> cases{
        // TIFF
        {"int32, 0..255, no range", TiffBytes(6, 1, 1, 32, 2, 1, small), SampleDepth::UInt8, of(small, same),
         of(small, same), none, false, nullptr},
        {"uint32, 0..65535, no range", TiffBytes(6, 1, 1, 32, 1, 1, words), SampleDepth::UInt16, of(words, word),
         of(words, word), none, false, nullptr},
        {"int32 min-is-white, 0..255", TiffBytes(6, 1, 1, 32, 2, 0, small), SampleDepth::UInt8,
         of(small, [](double v) { return float(255 - v); }), of(small, [](double v) { return float(255 - v); }), none,
         false, nullptr},
        {"uint32 full range", TiffBytes(6, 1, 1, 32, 1, 1, full), SampleDepth::Float,
         of(full, [&](double v) { return scaled(v, 0, 4294967295.0); }),
         of(full, [&](double v) { return scaled(v, 0, 4294967295.0); }), none, false, nullptr},
        {"int32 with SMin/SMaxSampleValue",
         TiffBytes(6, 1, 1, 32, 2, 1, signedWide, {{340, 9, std::uint32_t(-1000)}, {341, 9, 1000}}), SampleDepth::Float,
         of(signedWide, [&](double v) { return scaled(v, -1000, 1000); }),
         of(signedWide, [&](double v) { return scaled(v, -1000, 1000); }), none, false, nullptr},
        {"uint32 with MaxSampleValue", TiffBytes(6, 1, 1, 32, 1, 1, small, {{280, 3, 0}, {281, 3, 255}}),
         SampleDepth::Float, of(small, [&](double v) { return scaled(v, 0, 255); }),
         of(small, [&](double v) { return scaled(v, 0, 255); }), none, false, nullptr},
        {"int32 RGB, 0..255",
         TiffBytes(2, 1, 3, 32, 2, 2, small),
         SampleDepth::UInt8,
         {0, 128, 0, 0, 0, 0},
         {77, 255, 0, 0, 0, 0},
         none,
         false,
         nullptr},
        {"int16, negatives, no range", TiffBytes(6, 1, 1, 16, 2, 1, shorts), SampleDepth::Float,
         of(shorts, [&](double v) { return scaled(v, 0, 32767); }),
         of(shorts, [&](double v) { return scaled(v, 0, 32767); }), none, false, nullptr},
        {"uint16 min-is-white", TiffBytes(6, 1, 1, 16, 1, 0, words), SampleDepth::UInt16,
         of(words, [](double v) { return float((65535 - v) / 257.0); }),
         of(words, [](double v) { return float((65535 - v) / 257.0); }), none, false, nullptr},
        // uint16's MaxSampleValue is a statistic: the full scale stays.
        {"uint16 with MaxSampleValue", TiffBytes(6, 1, 1, 16, 1, 1, words, {{281, 3, 4660}}), SampleDepth::UInt16,
         of(words, word), of(words, word), none, false, nullptr},
        // DDS
        {"L8", DdsBytes(6, 1, kLum, 8, {0xff, 0, 0, 0}, grey8), SampleDepth::UInt8, bytes(grey8, same),
         bytes(grey8, same), none, false, nullptr},
        {"R8 by the RGB masks", DdsBytes(6, 1, kRgb, 8, {0xff, 0, 0, 0}, grey8), SampleDepth::UInt8, bytes(grey8, same),
         bytes(grey8, same), none, false, nullptr},
        {"L16", DdsBytes(6, 1, kLum, 16, {0xffff, 0, 0, 0}, grey16), SampleDepth::UInt16,
         bytes(grey8, [](double v) { return float((255 * v + 255) / 257.0); }),
         bytes(grey8, [](double v) { return float((255 * v + 255) / 257.0); }), none, false, nullptr},
        {"L8 with alpha", DdsBytes(6, 1, kLum | kAlphaPixels, 16, {0xff, 0, 0, 0xff00}, greyAlpha), SampleDepth::UInt8,
         bytes(grey8, same), bytes(grey8, same), bytes(grey8, [](double v) { return float(255 - v); }), true, nullptr},
        {"DX10 R8 with mipmaps", DdsBytes(6, 1, 0, 0, {}, mips, 61, 3), SampleDepth::UInt8, bytes(grey8, same),
         bytes(grey8, same), none, false, nullptr},
        {"DX10 R16", DdsBytes(6, 1, 0, 0, {}, grey16, 56), SampleDepth::UInt16,
         bytes(grey8, [](double v) { return float((255 * v + 255) / 257.0); }),
         bytes(grey8, [](double v) { return float((255 * v + 255) / 257.0); }), none, false, nullptr},
        {"R5G6B5",
         DdsBytes(6, 1, kRgb, 16, {0xf800, 0x7e0, 0x1f, 0}, pixels565),
         SampleDepth::UInt8,
         {0, 255, 255, 0, 0, 132},
         {0, 255, 0, 0, 255, 132},
         none,
         false,
         nullptr},
        {"A8", DdsBytes(6, 1, kAlphaOnly, 8, {0, 0, 0, 0xff}, grey8), SampleDepth::UInt8, none, none, none, false,
         "alpha only"},
        {"DX10 R8G8", DdsBytes(6, 1, 0, 0, {}, greyAlpha, 49), SampleDepth::UInt8, none, none, none, false,
         "two colour channels"},
        {"DX10 BC1", DdsBytes(4, 4, 0, 0, {}, std::vector<std::uint8_t>(8, 0), 71), SampleDepth::UInt8, none, none,
         none, false, "DXGI format 71"},
        {"L8 cut short", DdsBytes(6, 1, kLum, 8, {0xff, 0, 0, 0}, {1, 2, 3}), SampleDepth::UInt8, none, none, none,
         false, "ends inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool dds = std::memcmp(c.file.data(), "DDS ", 4) == 0;
        const fs::path path = dir / (dds ? "t.dds" : "t.tif");
        WriteBytes(path, c.file);
        Result<Picture> loaded = LoadPicture(path);
        if (c.refusal != nullptr) {
            testing::ExpectRefused(loaded, path, c.refusal);
            continue;
        }
        ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
        const Picture& p = *loaded;
        EXPECT_EQ(p.format.depth, c.depth);
        EXPECT_EQ(!p.alpha.empty(), c.hasAlpha);
        const std::size_t n = std::size_t(p.red.width) * std::size_t(p.red.height);
        ASSERT_LE(n, 6u);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(p.red.data[i], c.red[i]) << i;
            EXPECT_EQ(p.blue.data[i], c.blue[i]) << i;
            if (c.hasAlpha) {
                EXPECT_EQ(p.alpha.data[i], c.alpha[i]) << i;
            }
        }
    }
}

// A GIF's transparent palette entry survives a save as GIF: the packaged
// writer would drop it and turn the holes black.
TEST_F(PictureTest, GifTransparencyIsKept)
{
    // 4 x 4, red with a blue pixel at (3, 0) and transparent ones at (1, 1)
    // and (2, 2); palette entry 2 marked transparent.
    const std::vector<unsigned char> gif{
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x04, 0x00, 0x04, 0x00, 0xf1, 0x00, 0x00, 0xc8, 0x28, 0x28, 0x28, 0x28,
        0xc8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x02, 0x00, 0x2c, 0x00, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x02, 0x06, 0x84, 0x03, 0x62, 0xa6, 0x0b, 0x05, 0x00, 0x3b};
    WriteBytes(dir / "holes.gif", gif);
    Result<Picture> loaded = LoadPicture(dir / "holes.gif");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    const Picture& picture = loaded.value();
    ASSERT_FALSE(picture.alpha.empty());
    EXPECT_EQ(picture.alpha.at(1, 1), 0.0f);
    EXPECT_EQ(picture.alpha.at(0, 0), 255.0f);

    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        Load(dir / "holes.gif");
        if (filtered)
            state.RunFilter();
        Save(dir / "again.gif");
        OIIO::ImageSpec spec;
        const auto samples = ReadImage<std::uint8_t>(dir / "again.gif", spec);
        ASSERT_EQ(spec.nchannels, 4);
        ASSERT_EQ(samples.size(), 64u);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(samples[std::size_t(4 * (4 * y + x) + 3)], (x == y && (x == 1 || x == 2)) ? 0 : 255)
                    << x << "," << y;
        if (!filtered) {
            EXPECT_EQ(std::vector<unsigned char>(samples.begin(), samples.begin() + 3),
                      (std::vector<unsigned char>{200, 40, 40}));
            EXPECT_EQ(std::vector<unsigned char>(samples.begin() + 12, samples.begin() + 15),
                      (std::vector<unsigned char>{40, 40, 200}));
        }
    }
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// A Photoshop file: `channels` planes of `bits` (1, 8 or 16), each w * h
// samples top row first, raw or PackBits (one literal run a row), after a
// layer info block holding only `layerCount` when it is not zero, and with
// `colourData` (an indexed file's colour table).
std::vector<unsigned char> PsdBytes(int w, int h, int mode, int bits,
                                    const std::vector<std::vector<std::uint16_t>>& planes, int layerCount, bool rle,
                                    const std::vector<std::uint8_t>& colourData = {})
{
    std::vector<unsigned char> out{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    auto put = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    put(planes.size(), 2);
    put(std::uint32_t(h), 4);
    put(std::uint32_t(w), 4);
    put(std::uint32_t(bits), 2);
    put(std::uint32_t(mode), 2);
    put(colourData.size(), 4);
    out.insert(out.end(), colourData.begin(), colourData.end());
    put(0, 4); // image resources
    if (layerCount != 0) {
        put(8, 4); // layer and mask information
        put(2, 4); // layer info: the count alone
        put(std::uint16_t(layerCount), 2);
        put(0, 2); // padding
    } else {
        put(0, 4);
    }
    put(rle ? 1 : 0, 2);
    const int rowBytes = (w * bits + 7) / 8;
    std::vector<std::vector<unsigned char>> rows;
    for (const auto& plane : planes)
        for (int y = 0; y < h; ++y) {
            std::vector<unsigned char> row(bits == 1 ? std::size_t(rowBytes) : 0);
            for (int x = 0; x < w; ++x) {
                const std::uint16_t v = plane[std::size_t(y * w + x)];
                if (bits == 1) {
                    row[std::size_t(x / 8)] |= std::uint8_t((v & 1) << (7 - x % 8));
                    continue;
                }
                if (bits == 16)
                    row.push_back(std::uint8_t(v >> 8));
                row.push_back(std::uint8_t(v));
            }
            if (rle)
                row.insert(row.begin(), std::uint8_t(rowBytes - 1));
            rows.push_back(row);
        }
    if (rle)
        for (const auto& row : rows)
            put(row.size(), 2);
    for (const auto& row : rows)
        out.insert(out.end(), row.begin(), row.end());
    return out;
}

// Layouts whose packaged readers crash, damage the heap or give wrong
// colours, read right or refused: a Photoshop file's merged picture (also
// one whose layer count declares a transparency it has no channel for),
// its transparency blended over white taken back off, CMYK made RGB, its
// layers counted as further frames; tiled TIFFs; CMYK TIFFs, tiled, with
// alpha, JPEG-compressed.
TEST_F(PictureTest, LayeredPhotoshopFilesAndTiledOrCmykTiffs)
{
    using Planes = std::vector<std::vector<std::uint16_t>>;
    const std::vector<std::uint16_t> r{0, 50, 100, 150, 200, 255}, g{255, 0, 10, 20, 30, 40}, b{9, 8, 7, 6, 5, 4};
    const std::vector<std::uint16_t> a{0, 51, 102, 153, 204, 255};
    std::vector<std::uint16_t> r16, matted;
    for (std::size_t i = 0; i < 6; ++i) {
        r16.push_back(std::uint16_t(r[i] * 257 + 3));
        // r over white by alpha, as Photoshop stores a transparent merged picture
        matted.push_back(std::uint16_t(std::lround(r[i] * a[i] / 255.0 + 255.0 - a[i])));
    }
    using Plane = std::array<float, 6>;
    auto of = [](const std::vector<std::uint16_t>& v, double scale) {
        Plane p{};
        for (std::size_t i = 0; i < 6; ++i)
            p[i] = float(double(v[i]) / scale);
        return p;
    };
    Plane unmatted{};
    for (std::size_t i = 0; i < 6; ++i) {
        const double ai = a[i];
        unmatted[i] = ai == 0 ? float(matted[i])
                              : float(std::nearbyint(std::clamp((matted[i] - (255.0 - ai)) * 255.0 / ai, 0.0, 255.0)));
    }
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        int channels, frames;
        Plane red, alpha;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"RGB 8-bit, raw, flat", PsdBytes(6, 1, 3, 8, Planes{r, g, b}, 0, false), 3, 1, of(r, 1), {}, nullptr},
        {"RGB 16-bit, PackBits, two layers",
         PsdBytes(6, 1, 3, 16, Planes{r16, g, b}, 2, true),
         3,
         2,
         of(r16, 257),
         {},
         nullptr},
        {"RGBA merged picture over white", PsdBytes(6, 1, 3, 8, Planes{matted, g, b, a}, -1, true), 4, 2, unmatted,
         of(a, 1), nullptr},
        {"transparency declared, no alpha channel",
         PsdBytes(6, 1, 3, 8, Planes{r, g, b}, -2, true),
         3,
         2,
         of(r, 1),
         {},
         nullptr},
        {"flat with a fourth channel", PsdBytes(6, 1, 3, 8, Planes{r, g, b, a}, 0, false), 4, 1, of(r, 1), of(a, 1),
         nullptr},
        {"CMYK as stored (no ink at full scale)",
         PsdBytes(6, 1, 4, 8, Planes{r, g, b, {180, 160, 140, 120, 100, 80}}, 0, false),
         3,
         1,
         [&] {
             Plane p{};
             const double k[6] = {180, 160, 140, 120, 100, 80};
             for (std::size_t i = 0; i < 6; ++i)
                 p[i] = float(std::nearbyint(r[i] * k[i] / 255.0));
             return p;
         }(),
         {},
         nullptr},
        {"PackBits row that overruns",
         [&] {
             auto f = PsdBytes(6, 1, 3, 8, Planes{r, g, b}, 0, true);
             f[f.size() - 7] = 60; // the last row's literal run, longer than the row
             return f;
         }(),
         0,
         0,
         {},
         {},
         "damaged"},
        {"cut short",
         [&] {
             auto f = PsdBytes(6, 1, 3, 8, Planes{r, g, b}, 0, false);
             f.erase(f.end() - 4, f.end());
             return f;
         }(),
         0,
         0,
         {},
         {},
         "ends inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSixPixelPsd(c.file, c.refusal, c.channels, c.frames, 6, c.red, nullptr, c.alpha);
    }

    // TIFFs: tiled RGB, and CMYK written from RGB by OpenImageIO (tiled,
    // stripped, with alpha), read back to the RGB they came from.
    const int w = 20, h = 18; // tiles of 16 leave partial tiles at both edges
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < w * h; ++i)
        rgba.insert(rgba.end(), {std::uint8_t(i * 7), std::uint8_t(255 - i), std::uint8_t(i * 13), std::uint8_t(i)});
    struct TiffCase {
        const char* name;
        int channels;
        bool tiled, cmyk;
    };
    for (const TiffCase& c : {TiffCase{"RGB tiled", 3, true, false}, TiffCase{"CMYK tiled", 3, true, true},
                              TiffCase{"CMYK stripped", 3, false, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> samples;
        for (int i = 0; i < w * h; ++i)
            samples.insert(samples.end(), rgba.begin() + 4 * i, rgba.begin() + 4 * i + c.channels);
        const fs::path path = dir / "t.tif";
        WriteImage(path, w, h, c.channels, OIIO::TypeDesc::UINT8, samples, [&](OIIO::ImageSpec& s) {
            if (c.tiled) {
                s.tile_width = 16;
                s.tile_height = 16;
            }
            if (c.cmyk)
                s.attribute("tiff:ColorSpace", "CMYK");
            s.attribute("compression", "lzw");
        });
        Result<Picture> loaded = LoadPicture(path);
        ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
        const Picture& p = *loaded;
        ASSERT_EQ(p.red.width, w);
        EXPECT_EQ(p.format.channels, c.channels);
        for (int i = 0; i < w * h; ++i) {
            const float* planes[3] = {p.red.data.get(), p.green.data.get(), p.blue.data.get()};
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(planes[k][i], rgba[std::size_t(4 * i + k)], 1.0) << i << " " << k;
            if (c.channels == 4) {
                EXPECT_EQ(p.alpha.data[i], rgba[std::size_t(4 * i + 3)]) << i;
            }
        }
    }

    // CMYK with unassociated alpha (ExtraSamples 2): the inks made RGB, alpha
    // as stored.
    {
        const std::vector<std::int64_t> cmyka{0, 0, 0, 0, 255, 40, 120, 200, 30, 77, 255, 255, 255, 255, 0};
        WriteBytes(dir / "inks.tif", TiffBytes(3, 1, 5, 8, 1, 5, cmyka, {{338, 3, 2}}));
        Result<Picture> inks = LoadPicture(dir / "inks.tif");
        ASSERT_TRUE(inks) << PictureStatusText(inks.error());
        EXPECT_EQ(inks->format.channels, 4);
        const float* planes[4] = {inks->red.data.get(), inks->green.data.get(), inks->blue.data.get(),
                                  inks->alpha.data.get()};
        for (int i = 0; i < 3; ++i) {
            const std::int64_t* s = &cmyka[std::size_t(5 * i)];
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(planes[k][i], float(std::nearbyint((255.0 - double(s[k])) * (255.0 - double(s[3])) / 255.0)))
                    << i << " " << k;
            EXPECT_EQ(planes[3][i], float(s[4])) << i;
        }
    }

    // Tiled CMYK, JPEG-compressed (tiffcp -c jpeg -t): one ink mix, 20 x 18.
    Result<Picture> loaded = LoadPicture(fs::path(SORVANE_TEST_DATA_DIR) / "tiff" / "cmyk-jpeg-tiled.tif");
    ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
    const Picture& p = *loaded;
    ASSERT_EQ(p.red.width, 20);
    EXPECT_EQ(p.format.channels, 3);
    const double inks[4] = {40, 120, 200, 30};
    const float* planes[3] = {p.red.data.get(), p.green.data.get(), p.blue.data.get()};
    for (int k = 0; k < 3; ++k)
        for (int i : {0, 19, 20 * 17 + 19})
            EXPECT_NEAR(planes[k][i], (255 - inks[k]) * (255 - inks[3]) / 255, 1.0) << i << " " << k;

    // CMYK of separate planes in compressed strips or tiles, and JPEG with
    // alpha, made from one ink pattern with tiffcp (-p separate; -c lzw -r 4;
    // -c lzw -t -w 16 -l 16; -c jpeg:95 -r 8), 20 x 18 with a partial strip
    // and partial tiles: the RGB and alpha of the same inks stored
    // contiguous and uncompressed, exactly where lossless.
    auto pattern = [](int channels) {
        std::vector<std::int64_t> s;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 20; ++x) {
                const std::int64_t v[5] = {x * 12 % 256, y * 14 % 256, (x + y) * 5 % 256, x * y % 256, 255 - x * 10};
                s.insert(s.end(), v, v + channels);
            }
        return s;
    };
    struct Planar {
        const char* file;
        int channels;
        double tolerance;
    };
    for (const Planar& c :
         {Planar{"cmyk-separate-lzw.tif", 4, 0.0}, Planar{"cmyk-alpha-separate-tiled-lzw.tif", 5, 0.0},
          Planar{"cmyk-alpha-jpeg-separate.tif", 5, 2.0}}) {
        SCOPED_TRACE(c.file);
        WriteBytes(dir / "contiguous.tif",
                   TiffBytes(20, 18, c.channels, 8, 1, 5, pattern(c.channels),
                             c.channels == 5 ? std::vector<TiffTag>{{338, 3, 2}} : std::vector<TiffTag>{}));
        Result<Picture> contiguous = LoadPicture(dir / "contiguous.tif");
        Result<Picture> separate = LoadPicture(fs::path(SORVANE_TEST_DATA_DIR) / "tiff" / c.file);
        ASSERT_TRUE(contiguous) << PictureStatusText(contiguous.error());
        ASSERT_TRUE(separate) << PictureStatusText(separate.error());
        ASSERT_EQ(separate->format.channels, c.channels - 1);
        ASSERT_EQ(separate->red.width, 20);
        ASSERT_EQ(separate->red.height, 18);
        const FloatPlane* want[4] = {&contiguous->red, &contiguous->green, &contiguous->blue, &contiguous->alpha};
        const FloatPlane* got[4] = {&separate->red, &separate->green, &separate->blue, &separate->alpha};
        for (int k = 0; k < c.channels - 1; ++k)
            for (int i = 0; i < 20 * 18; ++i)
                EXPECT_NEAR(got[k]->data[i], want[k]->data[i], c.tolerance) << i << " " << k;
    }
}

// A layer of a Photoshop file: its rectangle on the canvas, its channels
// (id, the rectangle's samples top row first) and their compression: raw,
// PackBits (one literal run a row) or ZIP (declared, with bytes that are no
// ZIP stream). `broken` damages the first channel: 1 a literal run one byte
// longer than its row, 2 row lengths past the channel, 3 a channel length
// past the section.
struct PsdLayer {
    std::int32_t top, left, bottom, right;
    std::vector<std::pair<int, std::vector<std::uint16_t>>> channels;
    int compression = 1;
    int broken = 0;
};

// A Photoshop file without a merged picture: `layers` bottom first, in the
// layer info block, or for 16 bits in an Lr16 block after it, as Photoshop
// writes them.
std::vector<unsigned char> LayeredPsdBytes(int w, int h, int mode, int bits, const std::vector<PsdLayer>& layers)
{
    std::vector<unsigned char> out{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    auto put = [](std::vector<unsigned char>& to, std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            to.push_back(std::uint8_t(v >> (8 * i)));
    };
    put(out, mode == 4 ? 4 : mode == 3 ? 3 : 1, 2);
    put(out, std::uint32_t(h), 4);
    put(out, std::uint32_t(w), 4);
    put(out, std::uint32_t(bits), 2);
    put(out, std::uint32_t(mode), 2);
    put(out, 0, 4); // colour mode data
    put(out, 0, 4); // image resources
    std::vector<unsigned char> info, data;
    put(info, layers.size(), 2);
    for (const PsdLayer& layer : layers) {
        for (std::int32_t v : {layer.top, layer.left, layer.bottom, layer.right})
            put(info, std::uint32_t(v), 4);
        put(info, layer.channels.size(), 2);
        const int lw = layer.right - layer.left, lh = layer.bottom - layer.top;
        const int rowBytes = lw * bits / 8;
        for (std::size_t k = 0; k < layer.channels.size(); ++k) {
            const auto& [id, samples] = layer.channels[k];
            const int broken = k == 0 ? layer.broken : 0;
            std::vector<unsigned char> channel;
            put(channel, std::uint32_t(layer.compression), 2);
            std::vector<std::vector<unsigned char>> rows;
            for (int y = 0; y < lh; ++y) {
                std::vector<unsigned char> row;
                if (layer.compression == 1)
                    row.push_back(std::uint8_t(rowBytes - 1 + (broken == 1 ? 1 : 0)));
                for (int x = 0; x < lw; ++x) {
                    const std::uint16_t v = samples[std::size_t(y * lw + x)];
                    if (bits == 16)
                        row.push_back(std::uint8_t(v >> 8));
                    row.push_back(std::uint8_t(v));
                }
                rows.push_back(row);
            }
            if (layer.compression == 1)
                for (const auto& row : rows)
                    put(channel, row.size() + (broken == 2 ? 100 : 0), 2);
            if (layer.compression == 3)
                channel.insert(channel.end(), {1, 2, 3, 4});
            else
                for (const auto& row : rows)
                    channel.insert(channel.end(), row.begin(), row.end());
            put(info, std::uint16_t(id), 2);
            put(info, channel.size() + (broken == 3 ? 100000 : 0), 4);
            data.insert(data.end(), channel.begin(), channel.end());
        }
        info.insert(info.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
        put(info, 12, 4);
        info.insert(info.end(), 12, 0); // no mask, no blending ranges, an empty name
    }
    info.insert(info.end(), data.begin(), data.end());
    std::vector<unsigned char> section;
    if (bits == 16) {
        while (info.size() % 4 != 0)
            info.push_back(0);
        put(section, 0, 4); // layer info: empty
        put(section, 0, 4); // global layer mask
        section.insert(section.end(), {'8', 'B', 'I', 'M', 'L', 'r', '1', '6'});
        put(section, info.size(), 4);
        section.insert(section.end(), info.begin(), info.end());
    } else {
        if (info.size() % 2 != 0)
            info.push_back(0);
        put(section, info.size(), 4);
        section.insert(section.end(), info.begin(), info.end());
        put(section, 0, 4); // global layer mask
    }
    put(out, section.size(), 4);
    out.insert(out.end(), section.begin(), section.end());
    return out;
}

// Photoshop files the library's reader crashes on or refuses, read by the
// module alone: without a merged picture, the first layer holding pixels
// (group markers hold none) at its rectangle of a transparent black canvas,
// as ImageMagick shows such files; indexed files through their colour
// table; bitmap files with a set bit black. ZIP, damaged layers and colour
// modes not read are refused with a message of the module's own. The canvas
// is 3 x 2.
TEST_F(PictureTest, PhotoshopLayersIndexedAndBitmapFiles)
{
    using Samples = std::vector<std::uint16_t>;
    using Plane = std::array<float, 6>;
    const Samples lr{10, 20}, lg{100, 110}, lb{200, 210}, la{255, 90};
    const PsdLayer marker{0, 0, 0, 0, {{0, {}}, {1, {}}, {2, {}}}};
    const PsdLayer second{0, 0, 2, 3, {{0, Samples(6, 1)}, {1, Samples(6, 2)}, {2, Samples(6, 3)}}};
    // Transparent, at (1, 1) to (3, 2); channels listed transparency first.
    const PsdLayer first{1, 1, 2, 3, {{-1, la}, {0, lr}, {1, lg}, {2, lb}}};
    auto broken = [&](int how) {
        PsdLayer l = first;
        l.broken = how;
        return l;
    };
    // Raw, opaque, over the top edge: only its bottom-left pixel, (2, 0), lies on the canvas.
    const PsdLayer over{-1, 2, 1, 4, {{0, {1, 2, 3, 4}}, {1, {5, 6, 7, 8}}, {2, {9, 10, 11, 12}}}, 0};
    const Samples wide{0, 1000, 30000, 40000, 65535, 257};
    const PsdLayer covering{0, 0, 2, 3, {{0, wide}, {1, wide}, {2, wide}}};
    auto wordsOf = [](const Samples& v) {
        Plane p{};
        for (std::size_t i = 0; i < 6; ++i)
            p[i] = float(v[i] / 257.0);
        return p;
    };
    PsdLayer zip = first;
    zip.compression = 3;

    std::vector<std::uint8_t> table(768);
    for (int i = 0; i < 256; ++i) {
        table[std::size_t(i)] = std::uint8_t(i * 3);
        table[std::size_t(512 + i)] = std::uint8_t(255 - i);
    }
    const Samples indices{0, 1, 2, 255, 85, 7};
    auto indexed = [&](int i) { return float(std::uint8_t(indices[std::size_t(i)] * 3)); };
    auto psd = [](int mode, int bits, std::vector<Samples> planes, bool rle, std::vector<std::uint8_t> colours = {}) {
        return PsdBytes(3, 2, mode, bits, planes, 0, rle, colours);
    };
    // Image resources: one with a name and odd data (both padded), then the
    // transparent colour (1047), `index`.
    auto transparent = [](std::vector<unsigned char> f, int index) {
        const std::size_t at = 26 + 4 + 768;
        const std::vector<unsigned char> resources{
            0, 0, 0, 32, '8', 'B', 'I', 'M', 0x03, 0xed, 2, 'a', 'b', 0, 0, 0, 0, 3,
            1, 2, 3, 0,  '8', 'B', 'I', 'M', 0x04, 0x17, 0, 0,   0,   0, 0, 2, 0, std::uint8_t(index)};
        f.erase(f.begin() + at, f.begin() + at + 4);
        f.insert(f.begin() + at, resources.begin(), resources.end());
        return f;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        int channels, frames;
        Plane red, blue, alpha;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"no merged picture: the first layer with pixels, PackBits, transparent",
         LayeredPsdBytes(3, 2, 3, 8, {marker, first, second}),
         4,
         2,
         {0, 0, 0, 0, 10, 20},
         {0, 0, 0, 0, 200, 210},
         {0, 0, 0, 0, 255, 90},
         nullptr},
        {"no merged picture: a raw opaque layer over the canvas' edge",
         LayeredPsdBytes(3, 2, 3, 8, {over}),
         4,
         1,
         {0, 0, 3, 0, 0, 0},
         {0, 0, 11, 0, 0, 0},
         {0, 0, 255, 0, 0, 0},
         nullptr},
        {"no merged picture: a 16-bit layer covering the canvas (Lr16)",
         LayeredPsdBytes(3, 2, 3, 16, {covering}),
         3,
         1,
         wordsOf(wide),
         wordsOf(wide),
         {},
         nullptr},
        {"no merged picture: a CMYK layer, no ink at full scale",
         LayeredPsdBytes(3, 2, 4, 8,
                         {{0,
                           0,
                           2,
                           3,
                           {{0, {255, 0, 100, 255, 255, 255}},
                            {1, Samples(6, 255)},
                            {2, {0, 0, 0, 50, 0, 255}},
                            {3, {255, 255, 255, 255, 128, 0}}}}}),
         3,
         1,
         {255, 0, 100, 255, 128, 0},
         {0, 0, 0, 50, 0, 0},
         {},
         nullptr},
        {"indexed, through its colour table",
         psd(2, 8, {indices}, true, table),
         3,
         1,
         {indexed(0), indexed(1), indexed(2), indexed(3), indexed(4), indexed(5)},
         {255, 254, 253, 0, 170, 248},
         {},
         nullptr},
        {"indexed with a transparent colour",
         transparent(psd(2, 8, {indices}, true, table), 85),
         4,
         1,
         {indexed(0), indexed(1), indexed(2), indexed(3), indexed(4), indexed(5)},
         {255, 254, 253, 0, 170, 248},
         {255, 255, 255, 255, 0, 255},
         nullptr},
        {"bitmap, a set bit black",
         psd(0, 1, {{1, 0, 1, 0, 0, 1}}, false),
         1,
         1,
         {0, 255, 0, 255, 255, 0},
         {0, 255, 0, 255, 255, 0},
         {},
         nullptr},
        {"bitmap, PackBits",
         psd(0, 1, {{0, 0, 1, 1, 1, 0}}, true),
         1,
         1,
         {255, 255, 0, 0, 0, 255},
         {255, 255, 0, 0, 0, 255},
         {},
         nullptr},
        {"ZIP-compressed layer", LayeredPsdBytes(3, 2, 3, 8, {zip}), 0, 0, {}, {}, {}, "ZIP-compressed"},
        {"layer row that overruns", LayeredPsdBytes(3, 2, 3, 8, {broken(1)}), 0, 0, {}, {}, {}, "damaged"},
        {"layer row lengths past the channel", LayeredPsdBytes(3, 2, 3, 8, {broken(2)}), 0, 0, {}, {}, {}, "run past"},
        {"layer channel past the section", LayeredPsdBytes(3, 2, 3, 8, {broken(3)}), 0, 0, {}, {}, {}, "runs past"},
        {"layers cut short",
         [&] {
             auto f = LayeredPsdBytes(3, 2, 3, 8, {first});
             f.erase(f.end() - 9, f.end());
             return f;
         }(),
         0,
         0,
         {},
         {},
         {},
         "ends inside"},
        {"only a group marker", LayeredPsdBytes(3, 2, 3, 8, {marker}), 0, 0, {}, {}, {}, "nor a layer with pixels"},
        {"no merged picture, no layers", LayeredPsdBytes(3, 2, 3, 8, {}), 0, 0, {}, {}, {}, "nor a layer"},
        {"indexed without its colour table", psd(2, 8, {indices}, false), 0, 0, {}, {}, {}, "colour table"},
        {"duotone", psd(8, 8, {indices}, false), 0, 0, {}, {}, {}, "duotone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSixPixelPsd(c.file, c.refusal, c.channels, c.frames, 3, c.red, &c.blue, c.alpha);
    }
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// Every format the program writes, from every layout and depth a picture
// can have, over an earlier file: each save either leaves a file that
// loads as the picture written (the same samples where the format keeps
// them) or fails with a reason and leaves the earlier file as it was. A
// TIFF loaded with a compression its writer cannot encode (old-style JPEG)
// is saved with the writer's own.
TEST(PictureSaves, EverySaveLoadsAsWrittenOrFailsAndKeepsTheOldFile)
{
    TempDir dir;
    const std::int32_t w = 40, h = 36;
    const struct {
        const char* name;
        std::int32_t channels;
        SampleDepth depth;
        bool associated;
        const char* compression;
    } layouts[] = {
        {"grey 8", 1, SampleDepth::UInt8, false, nullptr},
        {"grey alpha 8", 2, SampleDepth::UInt8, false, nullptr},
        {"rgb 8", 3, SampleDepth::UInt8, false, nullptr},
        {"rgba 8", 4, SampleDepth::UInt8, false, nullptr},
        {"rgba 8 associated", 4, SampleDepth::UInt8, true, nullptr},
        {"grey 16", 1, SampleDepth::UInt16, false, nullptr},
        {"grey alpha 16", 2, SampleDepth::UInt16, false, nullptr},
        {"rgb 16", 3, SampleDepth::UInt16, false, nullptr},
        {"rgba 16", 4, SampleDepth::UInt16, false, nullptr},
        {"grey float", 1, SampleDepth::Float, false, nullptr},
        {"grey alpha float", 2, SampleDepth::Float, false, nullptr},
        {"rgb float", 3, SampleDepth::Float, false, nullptr},
        {"rgba float associated", 4, SampleDepth::Float, true, nullptr},
        {"rgb half", 3, SampleDepth::Half, false, nullptr},
        {"rgb 8 loaded old-style JPEG", 3, SampleDepth::UInt8, false, "ojpeg"},
        {"rgb 16 loaded JPEG", 3, SampleDepth::UInt16, false, "jpeg"},
    };
    // Formats that keep every sample of an 8-bit RGB picture.
    const std::set<std::string> lossy{"jpeg", "webp", "heif", "hdr", "gif"};
    std::map<std::string, std::string> extensionOf;
    for (const std::string& ext : WritableExtensions())
        extensionOf.emplace(OutputFormatForPath("x." + ext, "bmp"), ext);
    extensionOf.erase("bmp"); // its own writer, tested with it
    int saved = 0;
    for (const auto& [format, ext] : extensionOf) {
        for (const auto& l : layouts) {
            if (l.compression != nullptr && format != "tiff")
                continue;
            SCOPED_TRACE(format + ", " + l.name);
            FloatPlane planes[4];
            const double max = l.depth == SampleDepth::UInt8 ? 255.0 : l.depth == SampleDepth::UInt16 ? 65535.0 : 1.0;
            for (int c = 0; c < 4; ++c) {
                planes[c].Resize(w, h);
                for (std::int32_t y = 0; y < h; ++y)
                    for (std::int32_t x = 0; x < w; ++x) {
                        const int v = (x * 7 + y * 13 + c * 50) % 256;
                        // Colours on 0..255 (between the levels for the deeper
                        // depths), alpha in the depth's own units.
                        planes[c].row(y)[x] = c == 3 ? float((x % 3 == 0 ? 255 : v) * max / 255.0)
                                                     : float(l.depth == SampleDepth::UInt8 ? v : v + 0.25 * (y % 4));
                    }
            }
            if (l.channels <= 2) {
                planes[1].CopyFrom(planes[0]);
                planes[2].CopyFrom(planes[0]);
            }
            PictureFormat source;
            source.format = l.compression != nullptr ? "tiff" : "png";
            source.depth = l.depth;
            source.channels = l.channels;
            source.associatedAlpha = l.associated;
            PictureMetadata metadata;
            if (l.compression != nullptr)
                metadata.attributes.push_back({"compression", 's', l.compression});
            const fs::path path = dir / ("out." + ext);
            WriteBytes(path, {'o', 'l', 'd'});
            const FloatPlane none;
            FileError error;
            const bool ok =
                test::Succeeded(WritePicture(path, format, planes[0], planes[1], planes[2],
                                             l.channels % 2 == 0 ? planes[3] : none, source, metadata, SaveOptions{}),
                                &error);
            // Only formats of one grey channel refuse colour, up front;
            // every other layout is written in one the format holds.
            const bool refused = (format == "fits" || format == "zfile") && l.channels >= 3;
            EXPECT_EQ(ok, !refused) << error.Message();
            if (!ok) {
                EXPECT_EQ(
                    error.Message().rfind(path.string() + ": cannot write: only grey pictures are written as ", 0), 0u)
                    << error.Message();
                EXPECT_EQ(ReadBytes(path), (std::vector<unsigned char>{'o', 'l', 'd'}));
                EXPECT_TRUE(l.compression == nullptr) << error.Message();
                continue;
            }
            ++saved;
            Result<Picture> back = LoadPicture(path);
            EXPECT_TRUE(back) << PictureStatusText(back.error());
            if (!back)
                continue;
            EXPECT_EQ(back->red.width, w);
            EXPECT_EQ(back->red.height, h);
            // Where the file comes back with the samples written: colours
            // where alpha is full (a reader may take them as multiplied by
            // it), alpha everywhere.
            // A grey picture written in colour comes back grey in each
            // (where the format keeps the samples).
            if (l.channels <= 2 && back->format.channels >= 3 && lossy.count(format) == 0) {
                EXPECT_TRUE(
                    std::equal(back->red.data.get(), back->red.data.get() + back->red.count(), back->green.data.get()));
                EXPECT_TRUE(
                    std::equal(back->red.data.get(), back->red.data.get() + back->red.count(), back->blue.data.get()));
            }
            // GIF keeps a picture of at most 256 colours (the opaque grey
            // ones here).
            const bool exact = lossy.count(format) == 0 || (format == "gif" && l.channels == 1);
            if (l.depth == SampleDepth::UInt8 && back->format.depth == SampleDepth::UInt8 && !l.associated && exact) {
                for (int c = 0; c < 3; ++c) {
                    const FloatPlane& got = c == 0 ? back->red : c == 1 ? back->green : back->blue;
                    std::size_t differ = 0;
                    for (std::size_t i = 0; i < got.count(); ++i)
                        if ((l.channels % 2 != 0 || planes[3].data[i] == 255.0f) && got.data[i] != planes[c].data[i])
                            ++differ;
                    EXPECT_EQ(differ, 0u) << "colour " << c;
                }
                if (l.channels % 2 == 0 && !back->alpha.empty()) { // where the format holds alpha
                    EXPECT_TRUE(std::equal(back->alpha.data.get(), back->alpha.data.get() + back->alpha.count(),
                                           planes[3].data.get()));
                }
            }
        }
    }
    EXPECT_GT(saved, 100);
}

// Writers whose files once failed only at their read-back (or took the
// helper down): each picture either saves and loads as written, or is
// refused before anything is written with a reason of its own, the earlier
// file kept.
TEST(PictureSaves, FormatsWithPackagedFaultsSaveOrRefuseUpFront)
{
    TempDir dir;
    const struct {
        const char* name;
        const char* ext;
        std::int32_t w, h, channels;
        SampleDepth depth;
        const char* refusal; // nullptr: saves
    } cases[] = {
        // The packaged ICO reader wrote past its buffer reading these back.
        {"ICO 20 x 16 RGB", "ico", 20, 16, 3, SampleDepth::UInt8, nullptr},
        {"ICO 17 x 17 RGB", "ico", 17, 17, 3, SampleDepth::UInt8, nullptr},
        {"ICO 3 x 5 grey", "ico", 3, 5, 1, SampleDepth::UInt8, nullptr},
        {"ICO 17 x 17 RGBA", "ico", 17, 17, 4, SampleDepth::UInt8, nullptr},
        // IFF takes tiles, not scanlines; its RGB files read back misread.
        {"IFF 16 x 20 RGB", "iff", 16, 20, 3, SampleDepth::UInt8, nullptr},
        {"IFF 130 x 65 RGB", "iff", 130, 65, 3, SampleDepth::UInt8, nullptr},
        {"IFF 333 x 77 RGB 16", "iff", 333, 77, 3, SampleDepth::UInt16, nullptr},
        {"IFF 70 x 3 RGBA", "iff", 70, 3, 4, SampleDepth::UInt8, nullptr},
        // The packaged FITS writer's rows and channels read back as another
        // picture: grey is written as the format lays it out, colour refused.
        {"FITS grey", "fits", 5, 4, 1, SampleDepth::UInt8, nullptr},
        {"FITS grey 16, as floats", "fits", 37, 23, 1, SampleDepth::UInt16, nullptr},
        {"FITS grey with alpha", "fits", 3, 2, 2, SampleDepth::UInt8, nullptr},
        {"FITS RGB", "fits", 16, 20, 3, SampleDepth::UInt8,
         "cannot write: only grey pictures are written as FITS: its reader takes colours in no layout of the "
         "format's own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloatPlane planes[4];
        const double max = c.depth == SampleDepth::UInt8 ? 255.0 : 65535.0;
        for (int k = 0; k < 4; ++k) {
            planes[k].Resize(c.w, c.h);
            for (std::int32_t y = 0; y < c.h; ++y)
                for (std::int32_t x = 0; x < c.w; ++x)
                    planes[k].row(y)[x] = k == 3 ? float(max) : float((x * 7 + y * 13 + k * 50) % 256);
        }
        if (c.channels <= 2) {
            planes[1].CopyFrom(planes[0]);
            planes[2].CopyFrom(planes[0]);
        }
        PictureFormat source;
        source.format = "png";
        source.depth = c.depth;
        source.channels = c.channels;
        const fs::path path = dir / (std::string("out.") + c.ext);
        WriteBytes(path, {'o', 'l', 'd'});
        const FloatPlane none;
        FileError error;
        const bool ok = test::Succeeded(WritePicture(path, OutputFormatForPath(path, ""), planes[0], planes[1],
                                                     planes[2], c.channels % 2 == 0 ? planes[3] : none, source,
                                                     PictureMetadata{}, SaveOptions{}),
                                        &error);
        if (c.refusal != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.Message(), path.string() + ": " + c.refusal);
            EXPECT_EQ(ReadBytes(path), (std::vector<unsigned char>{'o', 'l', 'd'}));
            continue;
        }
        EXPECT_TRUE(ok) << error.Message();
        Result<Picture> back = LoadPicture(path);
        EXPECT_TRUE(back) << PictureStatusText(back.error());
        if (!ok || !back || back->red.width != c.w || back->red.height != c.h) {
            ADD_FAILURE() << "not saved at its size";
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const FloatPlane& got = k == 0 ? back->red : k == 1 ? back->green : back->blue;
            // Floats hold the levels as v / 255.
            const float near = back->format.depth == SampleDepth::Float ? 1e-3f : 0.0f;
            EXPECT_TRUE(std::equal(got.data.get(), got.data.get() + got.count(), planes[k].data.get(),
                                   [&](float a, float b) { return std::abs(a - b) <= near; }))
                << "colour " << k;
        }
        if (!back->alpha.empty()) { // opaque, where the format adds it
            const float full = back->format.depth == SampleDepth::UInt8    ? 255.0f
                               : back->format.depth == SampleDepth::UInt16 ? 65535.0f
                                                                           : 1.0f;
            EXPECT_TRUE(std::all_of(back->alpha.data.get(), back->alpha.data.get() + back->alpha.count(),
                                    [&](float a) { return a == full; }));
        }
    }
}

// The kilobytes resident in this process of the mappings whose name holds `name`.
long ResidentKib(const std::string& name)
{
    std::ifstream smaps("/proc/self/smaps");
    long kib = 0;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16)
            inside = line.find(name) != std::string::npos;
        else if (inside && line.rfind("Rss:", 0) == 0)
            kib += std::stol(line.substr(4));
    }
    return kib;
}

// Given back between pictures, the strip buffer's pages leave this process
// and come back with the next read, which reads as ever.
TEST(PictureReads, ReadBuffersGivenBackFaultInAgain)
{
    TempDir dir;
    const int w = 600, h = 500; // more rows than a strip holds
    std::vector<std::uint8_t> first, second;
    for (int i = 0; i < w * h * 3; ++i) {
        first.push_back(std::uint8_t(i * 7));
        second.push_back(std::uint8_t(i * 13 + 5));
    }
    WriteImage(dir / "first.png", w, h, 3, OIIO::TypeDesc::UINT8, first);
    WriteImage(dir / "second.png", w, h, 3, OIIO::TypeDesc::UINT8, second);
    ASSERT_TRUE(LoadPicture(dir / "first.png"));
    const long before = ResidentKib("sorvane-strips");
    ReleaseReadBuffers();
    if (before == 0)
        GTEST_SKIP() << "the codecs run in this process";
    EXPECT_EQ(ResidentKib("sorvane-strips"), 0);
    Result<Picture> again = LoadPicture(dir / "second.png");
    ASSERT_TRUE(again) << PictureStatusText(again.error());
    EXPECT_GT(ResidentKib("sorvane-strips"), 0);
    for (int i = 0; i < w * h; ++i) {
        ASSERT_EQ(again->red.data[std::size_t(i)], float(second[std::size_t(3 * i)])) << i;
        ASSERT_EQ(again->blue.data[std::size_t(i)], float(second[std::size_t(3 * i + 2)])) << i;
    }
}

// Planes already made the bytes an 8-bit save stores (as the batch tool
// holds them) save as the same file as the planes they came from, with
// some planes as bytes and some as floats on the way to the encoder too;
// where the file multiplies colours by alpha they would not, and the claim
// is not made.
TEST(PictureSaves, PlanesOfTheirSavedBytesSaveAsTheSameFile)
{
    TempDir dir;
    const std::int32_t w = 41, h = 29;
    std::map<std::string, std::string> extensionOf;
    for (const std::string& ext : WritableExtensions())
        extensionOf.emplace(OutputFormatForPath("x." + ext, "bmp"), ext);
    const struct {
        const char* name;
        std::int32_t channels;
        bool associated;
    } layouts[] = {{"rgb", 3, false},
                   {"grey", 1, false},
                   {"rgba", 4, false},
                   {"grey alpha", 2, false},
                   {"rgba associated", 4, true}};
    const std::set<std::string> holdAlpha{"png", "tiff", "targa"}; // and multiply it back in
    for (const char* format : {"jpeg", "png", "tiff", "webp", "gif", "targa", "pnm"}) {
        ASSERT_EQ(extensionOf.count(format), 1u) << format;
        for (const auto& l : layouts) {
            SCOPED_TRACE(std::string(format) + ", " + l.name);
            PictureFormat source;
            source.format = "png";
            source.channels = l.channels;
            source.associatedAlpha = l.associated;
            const bool claimed = SavesClampedBytes(format, source);
            EXPECT_EQ(claimed, !l.associated);
            if (!claimed && holdAlpha.count(format) == 0)
                continue;
            // Their writers take no single channel.
            if (l.channels == 1 && (std::string(format) == "webp" || std::string(format) == "gif"))
                continue;
            // Between the levels, beyond both ends, NaN, -0: as a filter leaves them.
            FloatPlane filtered[3], saved[3], alpha;
            alpha.Resize(w, h);
            for (int c = 0; c < 3; ++c) {
                filtered[c].Resize(w, h);
                saved[c].Resize(w, h);
                for (std::size_t i = 0; i < filtered[c].count(); ++i) {
                    float v = float(int(i * 37 + std::size_t(c) * 71) % 300 - 20) + 0.37f * float(i % 3);
                    if (l.channels <= 2 && c > 0)
                        v = filtered[0].data[i];
                    else if (i % 97 == 5)
                        v = std::nanf("");
                    else if (i % 89 == 7)
                        v = -0.0f;
                    filtered[c].data[i] = v;
                    saved[c].data[i] = float(SampleToByte(std::clamp(v, 0.0f, 255.0f)));
                    alpha.data[i] = float(i % 5 == 0 ? 255 : (i * 13) % 256);
                }
            }
            const FloatPlane none;
            const FloatPlane& a = l.channels % 2 == 0 ? alpha : none;
            const auto save = [&](const char* name, const FloatPlane& r, const FloatPlane& g, const FloatPlane& b) {
                const fs::path path = dir / (std::string(name) + "." + extensionOf[format]);
                FileError error;
                EXPECT_TRUE(test::Succeeded(
                    WritePicture(path, format, r, g, b, a, source, PictureMetadata{}, SaveOptions{}), &error))
                    << error.Message();
                return ReadBytes(path);
            };
            const auto fromFloats = save("floats", filtered[0], filtered[1], filtered[2]);
            const auto fromBytes = save("bytes", saved[0], saved[1], saved[2]);
            const auto mixed = save("mixed", saved[0], filtered[1], saved[2]);
            ASSERT_FALSE(fromFloats.empty());
            if (claimed) {
                EXPECT_TRUE(fromBytes == fromFloats);
                EXPECT_TRUE(mixed == fromFloats);
            } else {
                EXPECT_FALSE(fromBytes == fromFloats);
            }
        }
    }
}

// A BMP whose header gives no width or height loads as an empty picture, as
// the BMP reader takes it; saving it in another format says why it cannot,
// and the BMP writer still writes it.
TEST(PictureSaves, EmptyPictureIsRefusedByOtherFormats)
{
    TempDir dir;
    for (const auto& [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        WriteBytes(dir / "empty.bmp", BmpBytes(w, h, {}));
        Result<Picture> loaded = LoadPicture(dir / "empty.bmp");
        ASSERT_TRUE(loaded) << PictureStatusText(loaded.error());
        EXPECT_TRUE(loaded->red.empty());
        for (const char* name : {"out.png", "out.tif"}) {
            const fs::path path = dir / name;
            FileError error;
            EXPECT_FALSE(test::Succeeded(WritePicture(path, OutputFormatForPath(path, ""), loaded->red, loaded->green,
                                                      loaded->blue, loaded->alpha, loaded->format, loaded->metadata,
                                                      SaveOptions{}),
                                         &error));
            EXPECT_EQ(error.Message(), path.string() + ": cannot write: the picture is empty (0 pixels wide or high), "
                                                       "which only a BMP file can hold");
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

// Whole numbers reach a 16-bit writer by its own rule, whichever way they
// travel to the encoder.
TEST(PictureSaves, WholeNumbersSaveAtSixteenBitsAsTheirLevels)
{
    TempDir dir;
    const std::int32_t w = 13, h = 7;
    FloatPlane planes[3];
    std::vector<std::uint16_t> words;
    for (int c = 0; c < 3; ++c)
        planes[c].Resize(w, h);
    for (std::size_t i = 0; i < planes[0].count(); ++i)
        for (int c = 0; c < 3; ++c) {
            const int v = int(i * 29 + std::size_t(c) * 101) % 256;
            // Green between the levels: a plane of floats beside two of bytes.
            planes[c].data[i] = float(v) + (c == 1 ? 0.5f : 0.0f);
            words.push_back(SampleToWord(planes[c].data[i]));
        }
    PictureFormat source;
    source.format = "png";
    source.depth = SampleDepth::UInt16;
    FileError error;
    const fs::path path = dir / "deep.png";
    ASSERT_TRUE(test::Succeeded(WritePicture(path, "png", planes[0], planes[1], planes[2], FloatPlane(), source,
                                             PictureMetadata{}, SaveOptions{}),
                                &error))
        << error.Message();
    OIIO::ImageSpec spec;
    EXPECT_EQ(ReadImage<std::uint16_t>(path, spec), words);
    EXPECT_EQ(spec.format, OIIO::TypeDesc::UINT16);
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// A GIF's bytes depend on its picture alone: the same picture saved first
// in a fresh helper, after other GIFs of its size in the same helper, and
// in a fresh helper again gives the same file. Both a picture of few colours
// (kept exactly) and one of many (reduced to a palette).
TEST(PictureSaves, GifBytesDependOnThePictureAlone)
{
    TempDir dir;
    const auto picture = [&](int seed, int levels, FloatPlane(&planes)[3], std::int32_t w = 48, std::int32_t h = 40) {
        for (int c = 0; c < 3; ++c) {
            planes[c].Resize(w, h);
            for (std::int32_t y = 0; y < h; ++y)
                for (std::int32_t x = 0; x < w; ++x)
                    planes[c].row(y)[x] = float((x * (7 + seed) + y * (13 + c * seed) + c * 50) % levels);
        }
    };
    PictureFormat source;
    source.format = "png";
    source.channels = 3;
    const FloatPlane none;
    const auto save = [&](const FloatPlane(&planes)[3], const fs::path& path) {
        FileError error;
        EXPECT_TRUE(test::Succeeded(
            WritePicture(path, "gif", planes[0], planes[1], planes[2], none, source, PictureMetadata{}, SaveOptions{}),
            &error))
            << error.Message();
        return ReadBytes(path);
    };
    const auto freshHelpers = [] {
        for (int pid : formats::IdleHelperProcesses())
            ::kill(pid, SIGKILL);
    };
    for (const int levels : {2, 6, 256}) {
        SCOPED_TRACE(std::to_string(levels) + " levels");
        FloatPlane shown[3], other[3];
        picture(1, levels, shown);
        freshHelpers();
        const std::vector<unsigned char> first = save(shown, dir / "first.gif");
        // Other saves before it: GIFs and other formats, of its size.
        for (int seed = 2; seed < 5; ++seed) {
            picture(seed, 256, other, 48 + 30 * seed, 40 + 17 * seed);
            for (const char* ext : {"gif", "png", "jpg", "tif", "webp"}) {
                FileError error;
                const fs::path path = dir / (std::string("other.") + ext);
                EXPECT_TRUE(test::Succeeded(WritePicture(path, OutputFormatForPath(path, ""), other[0], other[1],
                                                         other[2], none, source, PictureMetadata{}, SaveOptions{}),
                                            &error))
                    << error.Message();
            }
        }
        EXPECT_EQ(save(shown, dir / "after.gif"), first);
        freshHelpers();
        EXPECT_EQ(save(shown, dir / "fresh.gif"), first);
    }
}

} // namespace
} // namespace sorvane
