// The batch tool's masks and presets: run as a user would, and the command
// line's override order in process.
#include "TestFiles.h"
#include "ToolProcess.h"
#include "io/PictureFile.h"
#include "state/Mask.h"
#include "state/Preset.h"
#include "tools/BatchOptions.h"
#include "IoResults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SORVANE_BATCH_TOOL
#error "SORVANE_BATCH_TOOL must name the built tool"
#endif

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::ReadToolOutput;
using testing::Rgb;
using testing::SpawnTool;
using testing::TempDir;
using testing::WriteBytes;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// The built tool with `args`, XDG_CONFIG_HOME set to `config`.
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args, const std::filesystem::path& config)
{
    const pid_t pid = SpawnTool(SORVANE_BATCH_TOOL, dir, args, {{"XDG_CONFIG_HOME", config.string()}});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ReadToolOutput(dir, r.out, r.err);
    return r;
}

constexpr std::int32_t kWidth = 10, kHeight = 6;

// A grey picture file of `values` (0..1), 8- or 16-bit, PNG or TIFF.
void WriteGreyMask(const std::filesystem::path& path, const std::vector<float>& values, std::int32_t width,
                   std::int32_t height, SampleDepth depth)
{
    FloatPlane plane;
    plane.Resize(width, height);
    for (std::size_t i = 0; i < plane.count(); ++i)
        plane.data[i] = values[i] * 255.0f;
    PictureFormat grey;
    grey.format = path.extension() == ".png" ? "png" : "tiff";
    grey.depth = depth;
    grey.channels = 1;
    FileError error;
    ASSERT_TRUE(test::Succeeded(
        WritePicture(path, grey.format, plane, plane, plane, FloatPlane(), grey, PictureMetadata(), {}), &error))
        << error.Message();
}

std::vector<float> MaskValues(bool left, bool right)
{
    std::vector<float> v;
    for (std::int32_t y = 0; y < kHeight; ++y)
        for (std::int32_t x = 0; x < kWidth; ++x)
            v.push_back((x < kWidth / 2 ? left : right) ? 1.0f : 0.0f);
    return v;
}

Picture Loaded(const std::filesystem::path& path)
{
    Result<Picture> p = LoadPicture(path);
    EXPECT_TRUE(p.ok()) << path;
    return p.ok() ? std::move(*p) : Picture();
}

// Each pixel of `got` is the one of `filtered` on a side marked so, else of `original`.
void ExpectSides(const Picture& got, const Picture& filtered, const Picture& original, bool left, bool right)
{
    ASSERT_EQ(got.red.width, kWidth);
    for (std::int32_t y = 0; y < kHeight; ++y)
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const Picture& want = (x < kWidth / 2 ? left : right) ? filtered : original;
            ASSERT_EQ(got.red.at(x, y), want.red.at(x, y)) << x << "," << y;
            ASSERT_EQ(got.green.at(x, y), want.green.at(x, y)) << x << "," << y;
            ASSERT_EQ(got.blue.at(x, y), want.blue.at(x, y)) << x << "," << y;
        }
}

class BatchMaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Dark on the left, bright on the right, with texture for the filter to change.
        std::vector<Rgb> pixels = PatternPixels(kWidth, kHeight);
        for (std::int32_t y = 0; y < kHeight; ++y)
            for (std::int32_t x = 0; x < kWidth; ++x) {
                Rgb& p = pixels[std::size_t(y * kWidth + x)];
                const int base = x < kWidth / 2 ? 0 : 190;
                p = {std::uint8_t(base + p.r % 60), std::uint8_t(base + p.g % 60), std::uint8_t(base + p.b % 60)};
            }
        WriteBytes(input, BmpBytes(kWidth, kHeight, pixels));
        ASSERT_EQ(Tool({input.string(), (dir / "plain.bmp").string(), "--iterations", "3"}).status, 0);
        ASSERT_EQ(Tool({input.string(), (dir / "loaded.bmp").string(), "--iterations", "0"}).status, 0);
        plain = Loaded(dir / "plain.bmp");
        original = Loaded(dir / "loaded.bmp");
    }
    ToolRun Tool(const std::vector<std::string>& args) { return RunTool(dir, args, dir / "config"); }
    TempDir dir;
    const std::filesystem::path input = dir / "input.bmp";
    Picture plain, original;
};

TEST_F(BatchMaskTest, AMaskFileShowsTheResultWhereItIsWhite)
{
    struct Case {
        const char* file;
        SampleDepth depth;
        bool left, right;
    };
    const Case cases[] = {{"ones.png", SampleDepth::UInt8, true, true},
                          {"zeros.png", SampleDepth::UInt16, false, false},
                          {"half.png", SampleDepth::UInt16, true, false},
                          {"half8.tif", SampleDepth::UInt8, true, false},
                          {"otherhalf.tif", SampleDepth::UInt16, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto mask = dir / c.file;
        WriteGreyMask(mask, MaskValues(c.left, c.right), kWidth, kHeight, c.depth);
        const auto out = dir / (std::string(c.file) + ".bmp");
        const ToolRun r = Tool({input.string(), out.string(), "--iterations", "3", "--mask", mask.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectSides(Loaded(out), plain, original, c.left, c.right);
    }
    // All 1: the very bytes of the run without a mask.
    EXPECT_EQ(ReadBytes(dir / "ones.png.bmp"), ReadBytes(dir / "plain.bmp"));
}

TEST_F(BatchMaskTest, ParametricMasksMeasureThePictureAsLoaded)
{
    struct Case {
        std::vector<std::string> options;
        bool left, right;
    };
    const Case cases[] = {{{"--mask-luminance", "0:0.5"}, true, false},
                          {{"--mask-luminance", "0.5:1:0.01"}, false, true},
                          {{"--mask-saturation", "0:1"}, true, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const auto out = dir / ("p" + std::to_string(n++) + ".bmp");
        std::vector<std::string> args{input.string(), out.string(), "--iterations", "3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectSides(Loaded(out), plain, original, c.left, c.right);
    }
    // Combined with a mask file by multiplication: half times bright is nothing.
    WriteGreyMask(dir / "half.png", MaskValues(true, false), kWidth, kHeight, SampleDepth::UInt16);
    const ToolRun r = Tool({input.string(), (dir / "none.bmp").string(), "--iterations", "3", "--mask",
                            (dir / "half.png").string(), "--mask-luminance", "0.5:1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectSides(Loaded(dir / "none.bmp"), plain, original, false, false);
}

TEST_F(BatchMaskTest, BadMasksAreRefusedBeforeAnyOutput)
{
    WriteGreyMask(dir / "small.png", std::vector<float>(kWidth * (kHeight - 1), 1.0f), kWidth, kHeight - 1,
                  SampleDepth::UInt8);
    const auto out = dir / "out.bmp";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--mask", (dir / "small.png").string()},
         1,
         (dir / "small.png").string() + ": the mask is 10x5, the picture 10x6; a mask must have the picture's size"},
        {{"--mask", input.string()},
         1,
         input.string() + ": a mask must be a grey picture without alpha, this one has 3 channels"},
        {{"--mask", out.string()}, 2, "OUTPUT " + out.string() + " is the same file as --mask " + out.string()},
        {{"--mask-luminance", "0.2"},
         2,
         "--mask-luminance must be LOW:HIGH or LOW:HIGH:SOFT, each a number from 0 to 1 and LOW no more than HIGH, "
         "got '0.2'"},
        {{"--mask-saturation", "0:1", "--mask-luminance", "0:1"},
         2,
         "--mask-luminance and --mask-saturation exclude each other (one parametric mask)"},
        {{"--mask", ""}, 2, "--mask needs a FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{input.string(), out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = Tool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "sorvane-batch: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The mask file is read before the picture, yet a picture that cannot be
// read is what the user hears of, as without a mask: the same lines and
// status whatever the mask's own fault.
TEST_F(BatchMaskTest, APictureFaultIsToldBeforeTheMasks)
{
    WriteGreyMask(dir / "small.png", std::vector<float>(kWidth * (kHeight - 1), 1.0f), kWidth, kHeight - 1,
                  SampleDepth::UInt8);
    WriteBytes(dir / "broken.bmp", {'B', 'M', 1, 2, 3});
    const auto out = dir / "out.bmp";
    for (const std::filesystem::path& picture : {dir / "missing.bmp", dir / "broken.bmp"}) {
        SCOPED_TRACE(picture.string());
        const ToolRun plain = Tool({picture.string(), out.string()});
        ASSERT_NE(plain.status, 0);
        for (const std::filesystem::path& mask : {dir / "small.png", input, dir / "no-mask.png"}) {
            SCOPED_TRACE(mask.string());
            const ToolRun r = Tool({picture.string(), out.string(), "--mask", mask.string()});
            EXPECT_EQ(r.status, plain.status);
            EXPECT_EQ(r.err, plain.err);
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

TEST_F(BatchMaskTest, PresetsFromYourFolderAndBesideTheProgram)
{
    const auto mine = dir / "config" / "Zentrova" / "presets";
    std::filesystem::create_directories(mine);
    std::ofstream(mine / "strong noise.ini") << "[Filter]\nIterations=3\n";
    std::ofstream(mine / "Broken.ini") << "[Filter]\nIterations=3\nThreshold=300\n";
    const ToolRun list = Tool({"--list-presets"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The shipped ones from the build tree; yours hides the shipped one of its name.
    EXPECT_NE(list.out.find("Broken\t" + (mine / "Broken.ini").string() + "\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("strong noise\t" + (mine / "strong noise.ini").string() + "\n"), std::string::npos);
    EXPECT_NE(list.out.find("Light noise\t"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Strong noise\t"), std::string::npos) << list.out;

    const ToolRun byName = Tool({input.string(), (dir / "named.bmp").string(), "--preset", "Strong Noise"});
    ASSERT_EQ(byName.status, 0) << byName.err;
    EXPECT_EQ(ReadBytes(dir / "named.bmp"), ReadBytes(dir / "plain.bmp"));
    const ToolRun broken = Tool({input.string(), (dir / "broken.bmp").string(), "--preset", "broken"});
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.err, "sorvane-batch: --preset: " + (mine / "Broken.ini").string() +
                              ":3: Threshold must be between 1 and 255, got '300'\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "broken.bmp"));
    const ToolRun shipped = Tool({input.string(), (dir / "shipped.bmp").string(), "--preset", "Soften skin"});
    EXPECT_EQ(shipped.status, 0) << shipped.err;
}

// A mask saved is read back as it was, to 16 bits; formats without grey
// 16-bit samples are refused.
TEST(MaskFileTest, SavedMasksReadBackAndOnlyPngOrTiff)
{
    TempDir dir;
    FloatPlane mask;
    mask.Resize(7, 3);
    for (std::size_t i = 0; i < mask.count(); ++i)
        mask.data[i] = float(i) / 20.0f;
    mask.data[0] = -1.0f; // clamped to 0
    for (const char* name : {"m.png", "m.tif", "M.TIFF"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(SaveMask(dir / name, mask), "");
        FloatPlane back;
        ASSERT_EQ(LoadMask(dir / name, {7, 3}, back), "");
        for (std::size_t i = 0; i < mask.count(); ++i)
            EXPECT_NEAR(back.data[i], std::max(0.0f, mask.data[i]), 0.6 / 65535) << i; // within half a 16-bit step
        FloatPlane other;
        EXPECT_EQ(LoadMask(dir / name, {3, 7}, other),
                  (dir / name).string() + ": the mask is 7x3, the picture 3x7; a mask must have the picture's size");
        EXPECT_TRUE(other.empty());
    }
    EXPECT_EQ(SaveMask(dir / "m.jpg", mask),
              (dir / "m.jpg").string() + ": a mask is saved as PNG or TIFF (.png, .tif, .tiff)");
    EXPECT_FALSE(std::filesystem::exists(dir / "m.jpg"));
}

// Every option given wins over the preset, wherever it stands; what neither
// names keeps its default.
TEST(BatchPresetOptionsTest, OptionsOverrideThePresetWhereverTheyStand)
{
    TempDir dir;
    const auto file = dir / "p.ini";
    std::ofstream(file) << "[Filter]\nTimeStep=3\nIterations=4\nThreshold=50\nMonochrome=1\n[Mask]\nKind=luminance\n"
                           "Range=0.1:0.6:0.2\n";
    const std::string f = file.string();
    struct Case {
        std::vector<std::string> args;
        float timeStep, threshold;
        std::int32_t iterations;
        bool monochrome;
        MaskRule rule;
    };
    const MaskRule fromPreset{MaskKind::Luminance, {0.1, 0.6, 0.2}};
    const Case cases[] = {
        {{"--preset", f}, 3.0f, 50.0f, 4, true, fromPreset},
        {{"--time-step", "5", "--preset", f}, 5.0f, 50.0f, 4, true, fromPreset},
        {{"--preset", f, "--iterations", "2", "--threshold", "9"}, 3.0f, 9.0f, 2, true, fromPreset},
        {{"--preset", f, "--mask-saturation", "0:1"}, 3.0f, 50.0f, 4, true, {MaskKind::Saturation, {0, 1, 0}}},
        {{"--mask-luminance", "0.5:1"},
         kDefaultTimeStep,
         kDefaultThreshold,
         kDefaultIterations,
         false,
         {MaskKind::Luminance, {0.5, 1, 0}}},
    };
    const std::vector<std::filesystem::path> folders{dir / "none"};
    for (const Case& c : cases) {
        std::vector<std::string> args{"sorvane-batch", "in.bmp", "out.bmp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const batch::CommandLine cl = batch::ParseCommandLine(args, nullptr, false, &folders);
        ASSERT_EQ(cl.action, batch::CommandLine::Action::Run) << cl.err;
        EXPECT_EQ(cl.options.timeStep, c.timeStep);
        EXPECT_EQ(cl.options.threshold, c.threshold);
        EXPECT_EQ(cl.options.iterations, c.iterations);
        EXPECT_EQ(cl.options.monochrome, c.monochrome);
        EXPECT_EQ(cl.options.sensitivity, kDefaultSensitivity);
        EXPECT_EQ(cl.options.maskRule, c.rule);
    }
}

} // namespace
} // namespace sorvane
