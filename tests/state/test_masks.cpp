// Masks through the image state, in both its kinds (shown and save-only),
// and the parametric masks on a synthetic gradient.
#include "state/ImageState.h"
#include "state/Mask.h"

#include "core/MaskBlend.h"
#include "CollectingShell.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <cstring>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::CollectingShell;
using testing::PatternPixels;
using testing::SamePlane;
using testing::TempDir;
using testing::WriteBytes;

// Checks that a mask decides, sample by sample, how much of the filtered planes and how much of
// the loaded picture reaches an ImageState's outputs. The state tests run once shown and once
// save-only: they load a 12 x 9 BMP into a fresh state, run the filter, set masks and compare the
// outputs with snapshots from unmasked runs. Further tests hold the scalar MaskBlend to fixed
// results, use it as the reference for the engine's blend, and check the weights that parsed
// ranges give on known pixels.
constexpr std::int32_t kWidth = 12, kHeight = 9;

FloatPlane Filled(float value, std::int32_t width = kWidth, std::int32_t height = kHeight)
{
    FloatPlane p;
    p.Resize(width, height);
    for (std::size_t i = 0; i < p.count(); ++i)
        p.data[i] = value;
    return p;
}

// 1 on the left half (x < kWidth / 2), 0 on the right.
FloatPlane HalfMask()
{
    FloatPlane p = Filled(0.0f);
    for (std::int32_t y = 0; y < kHeight; ++y)
        for (std::int32_t x = 0; x < kWidth / 2; ++x)
            p.at(x, y) = 1.0f;
    return p;
}

// The pointers lead into the state, so they must not outlive it. The tests fetch them afresh for
// every comparison, and use Copies where samples have to survive a later change.
std::array<const FloatPlane*, 3> Outputs(const ImageState& s)
{
    return {&s.outputRed(), &s.outputGreen(), &s.outputBlue()};
}
std::array<const FloatPlane*, 3> Originals(const ImageState& s)
{
    return {&s.originalRed(), &s.originalGreen(), &s.originalBlue()};
}

std::vector<FloatPlane> Copies(const std::array<const FloatPlane*, 3>& planes)
{
    std::vector<FloatPlane> copies(3);
    for (int i = 0; i < 3; ++i)
        copies[i].CopyFrom(*planes[i]);
    return copies;
}

::testing::AssertionResult SameSample(float a, float b)
{
    // Compares bits, not values: 0.0f and -0.0f count as different, and a NaN equals a NaN of the
    // same bits. The == operator would decide both the other way.
    if (std::memcmp(&a, &b, sizeof a) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b;
}

// Two threads, or fewer by SORVANE_TEST_MAX_THREADS (the emulated run has
// one): the blend is spread over the engine's threads.
int TestThreads()
{
    const char* max = std::getenv("SORVANE_TEST_MAX_THREADS");
    // Unset or empty gives 2, "1" gives 1 and "8" is cut to 2. Text that atoi reads as 0 is raised
    // to 1, so the count stays in 1..2.
    return max != nullptr && *max != '\0' ? std::max(1, std::min(2, std::atoi(max))) : 2;
}

// The parameter is true for a save-only state and false for a shown one. SetUp writes the picture
// before each test body, so Loaded can be called as often as a test needs.
class MaskStateTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { WriteBytes(picture, BmpBytes(kWidth, kHeight, PatternPixels(kWidth, kHeight))); }
    // A state of the kind under test (save-only or shown), loaded.
    std::unique_ptr<ImageState> Loaded(std::int32_t iterations)
    {
        auto s = std::make_unique<ImageState>(shell, TestThreads());
        s->SetSaveOnly(GetParam());
        s->SetIterations(iterations);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(s->LoadFile(picture));
        return s;
    }
    // What the filter gives without a mask after `iterations`.
    std::vector<FloatPlane> Unmasked(std::int32_t iterations)
    {
        auto s = Loaded(iterations);
        s->RunFilter();
        // The state dies on return, so its planes have to be copied out.
        return Copies(Outputs(*s));
    }
    // Must stay declared before picture, whose initialiser builds its path from dir; members are
    // initialised in declaration order.
    TempDir dir;
    std::filesystem::path picture = dir / "pattern.bmp";
    CollectingShell shell;
};

// All 1: today's result bit for bit; all 0: the picture as loaded; half:
// each side its own; then another mask on the same run, without filtering,
// and a further run continuing from the unmasked planes.
TEST_P(MaskStateTest, OutputsAreTheBlendAndTheFilterKeepsItsOwnPlanes)
{
    // The second snapshot is the reference for two runs of 2 iterations on one state, which must
    // add up to 4.
    const std::vector<FloatPlane> once = Unmasked(2), twice = Unmasked(4);
    auto s = Loaded(2);
    const std::vector<FloatPlane> loaded = Copies(Originals(*s));
    // Set before the run (the window) and after it (the batch tool).
    s->SetMask(Filled(0.0f));
    for (int p = 0; p < 3; ++p)
        EXPECT_TRUE(SamePlane(*Outputs(*s)[p], loaded[p]));
    s->RunFilter();
    struct Case {
        const char* name;
        FloatPlane mask;
        bool leftFiltered, rightFiltered;
    };
    // An empty plane means no mask, so the last case expects filtered samples on both sides, like
    // the all-1 mask.
    Case cases[] = {{"all 0", Filled(0.0f), false, false},
                    {"all 1", Filled(1.0f), true, true},
                    {"half", HalfMask(), true, false},
                    {"none", FloatPlane(), true, true}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        s->SetMask(std::move(c.mask));
        for (int p = 0; p < 3; ++p)
            for (std::int32_t y = 0; y < kHeight; ++y)
                for (std::int32_t x = 0; x < kWidth; ++x) {
                    // With 12 columns the half mask changes sides between x = 5, still filtered,
                    // and x = 6, the loaded picture.
                    const bool filtered = x < kWidth / 2 ? c.leftFiltered : c.rightFiltered;
                    ASSERT_TRUE(SameSample(Outputs(*s)[p]->at(x, y), (filtered ? once : loaded)[p].at(x, y)))
                        << "plane " << p << " at " << x << "," << y;
                }
    }
    // The filtered and the original samples differ somewhere, or the cases prove nothing.
    EXPECT_FALSE(SamePlane(once[0], loaded[0]));
    // This run happens under the half mask, which is then removed to expose the filter's own
    // planes. Had the run started from the blended outputs, the right half would have restarted
    // from the loaded picture and missed the 4-iteration result.
    s->SetMask(HalfMask());
    s->RunFilter();
    s->SetMask(FloatPlane());
    for (int p = 0; p < 3; ++p)
        EXPECT_TRUE(SamePlane(*Outputs(*s)[p], twice[p]));
}

TEST_P(MaskStateTest, AMaskBetweenMixesInDoubleAndTheDisplayShowsIt)
{
    const std::vector<FloatPlane> once = Unmasked(1);
    auto s = Loaded(1);
    s->RunFilter();
    s->SetMask(Filled(0.3f));
    for (int p = 0; p < 3; ++p)
        for (std::size_t i = 0; i < once[p].count(); ++i) {
            // The mask value is widened from float, since double(0.3f) is not 0.3, and the sum is
            // rounded to float once, at the end. Rounding in between could change the last bit,
            // which SameSample would report.
            const float expected = static_cast<float>(double(Originals(*s)[p]->data[i]) * (1.0 - double(0.3f)) +
                                                      double(once[p].data[i]) * double(0.3f));
            ASSERT_TRUE(SameSample(Outputs(*s)[p]->data[i], expected)) << i;
        }
    if (!GetParam()) {
        // The display holds three floats a pixel on a 0..1 scale, so column 3 is the red of pixel
        // 1: 3 * 1 + 0.
        EXPECT_EQ(s->display().at(3, 2), static_cast<float>(double(s->outputRed().at(1, 2)) / 255.0));
        EXPECT_FALSE(s->OutputClamped()); // the blend is what the outputs should hold
    }
}

TEST_P(MaskStateTest, AMaskOfAnotherSizeIsRefusedAndChangesNothing)
{
    auto s = Loaded(1);
    s->RunFilter();
    s->SetMask(HalfMask());
    const std::vector<FloatPlane> before = Copies(Outputs(*s));
    try {
        // One row too many: 12 x 10 against 12 x 9. FAIL returns from the test if no exception
        // comes.
        s->SetMask(Filled(1.0f, kWidth, kHeight + 1));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the mask is 12x10, the picture 12x9");
    }
    EXPECT_TRUE(SamePlane(s->mask(), HalfMask()));
    for (int p = 0; p < 3; ++p)
        EXPECT_TRUE(SamePlane(*Outputs(*s)[p], before[p]));
    // A new picture drops the mask.
    EXPECT_TRUE(s->LoadFile(picture));
    // The reloaded picture has the same size, so the old mask would still fit; it is the load
    // itself that drops it.
    EXPECT_FALSE(s->HasMask());
}

// The window's undo trades the current planes and turns monochrome on: the
// outputs follow through the mask both times.
TEST_P(MaskStateTest, UndoAndMonochromeKeepTheBlend)
{
    const std::vector<FloatPlane> once = Unmasked(1);
    auto s = Loaded(1);
    const std::vector<FloatPlane> loaded = Copies(Originals(*s));
    s->RunFilter();
    if (!GetParam()) {
        // Holds the planes after the first run. The second run moves the state on, and Exchange
        // brings these back, so the left half must show the 1-iteration result again and not the
        // second run's.
        PlaneSet before = s->CopyCurrent();
        s->RunFilter();
        s->SetMask(HalfMask());
        std::optional<std::int32_t> keep;
        s->Exchange(before, nullptr, keep, false);
        for (int p = 0; p < 3; ++p)
            for (std::int32_t y = 0; y < kHeight; ++y)
                for (std::int32_t x = 0; x < kWidth; ++x)
                    ASSERT_TRUE(SameSample(Outputs(*s)[p]->at(x, y), (x < kWidth / 2 ? once : loaded)[p].at(x, y)));
        EXPECT_FALSE(s->OutputClamped());
    } else {
        // Both branches reach the monochrome step with the half mask set and the planes of one run
        // current.
        s->SetMask(HalfMask());
    }
    s->ApplyMonochrome(1);
    for (std::int32_t y = 0; y < kHeight; ++y)
        for (std::int32_t x = 0; x < kWidth; ++x) {
            // Read after ApplyMonochrome, so both sides are compared with the planes as that call
            // left them. Red stands for the grey that all three outputs must hold.
            const float grey = x < kWidth / 2 ? s->currentRed().at(x, y) : s->originalRed().at(x, y);
            for (int p = 0; p < 3; ++p)
                ASSERT_TRUE(SameSample(Outputs(*s)[p]->at(x, y), grey)) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(ShownAndSaveOnly, MaskStateTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SaveOnly" : "Shown"; });

TEST(MaskBlendTest, EndsKeepTheSampleBitsAndTheMiddleRoundsOnce)
{
    const float negativeZero = -0.0f, nan = std::nanf("");
    // The arguments are original, filtered, mask. Working out 7 * 0 + -0 * 1 would give +0, so a
    // weight of 1 has to pass the filtered sample through.
    EXPECT_TRUE(SameSample(MaskBlend(7.0f, negativeZero, 1.0f), negativeZero));
    // NaN times 0 is still NaN, so the side with no weight must not enter the sum at either end.
    EXPECT_TRUE(SameSample(MaskBlend(nan, 3.0f, 1.0f), 3.0f));
    EXPECT_TRUE(SameSample(MaskBlend(3.0f, nan, 0.0f), 3.0f));
    EXPECT_TRUE(
        SameSample(MaskBlend(1.0f, 2.0f, 0.1f), static_cast<float>(1.0 * (1.0 - double(0.1f)) + 2.0 * double(0.1f))));
}

// The engine's blend, on every instruction-set target this processor runs,
// gives MaskBlend's bits, the ends and odd values of the mask among them.
TEST(MaskBlendTest, TheEnginesBlendIsMaskBlendOnEveryTarget)
{
    const std::int32_t width = 37, height = 3; // not a whole number of vectors
    FloatPlane original[3], filtered[3], out[3], mask;
    mask.Resize(width, height);
    // These fill the first ten mask samples: both ends, values outside 0..1, a NaN, a denormal and
    // the largest float below 1.
    const float special[] = {0.0f, 1.0f, -0.0f, std::nanf(""), 1.5f, -0.25f, 1e-40f, 0.99999994f, 0.5f, 0.1f};
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < mask.count(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the quotient lies in 0..1 with
        // 1 itself excluded. The fixed seed repeats the same mask on every run.
        mask.data[i] = i < std::size(special) ? special[i] : float(seed >> 8) / float(1 << 24);
    }
    for (int p = 0; p < 3; ++p) {
        original[p].Resize(width, height);
        filtered[p].Resize(width, height);
        out[p].Resize(width, height);
        for (std::size_t i = 0; i < mask.count(); ++i) {
            original[p].data[i] = float((i * 37 + 11 * p) % 256) + 0.25f;
            // Sample 1 meets the mask value 1.0f, so its negative zero must come out with the sign
            // kept. The others run from -20.5 to 278.5, past both ends of 0..255.
            filtered[p].data[i] = i == 1 ? -0.0f : float((i * 91 + 5 * p) % 300) - 20.5f;
        }
    }
    const FloatPlane* o[] = {&original[0], &original[1], &original[2]};
    const FloatPlane* f[] = {&filtered[0], &filtered[1], &filtered[2]};
    FloatPlane* to[] = {&out[0], &out[1], &out[2]};
    for (std::int64_t target : FilterEngine::Targets()) {
        SCOPED_TRACE(FilterEngine::TargetName(target));
        // Set before the engine is built, so that construction and blend both happen under the
        // chosen target.
        hwy::SetSupportedTargetsForTest(target);
        FilterEngine engine(1);
        engine.BlendPlanes(o, f, mask, to, 3);
        for (int p = 0; p < 3; ++p)
            for (std::size_t i = 0; i < mask.count(); ++i)
                ASSERT_TRUE(
                    SameSample(out[p].data[i], MaskBlend(original[p].data[i], filtered[p].data[i], mask.data[i])))
                    << "plane " << p << " sample " << i << " mask " << mask.data[i];
    }
    // Zero lifts the override, which is global to the process, so later tests get the normal
    // choice of target.
    hwy::SetSupportedTargetsForTest(0);
}

// A grey ramp 0..255 across 256 columns, and a colour row for saturation.
TEST(ParametricMaskTest, RangesWithSoftEdgesOnAGradient)
{
    FloatPlane grey;
    grey.Resize(256, 1);
    for (std::int32_t x = 0; x < 256; ++x)
        grey.at(x, 0) = float(x);
    struct Case {
        const char* range;
        std::int32_t x;
        double weight;
    };
    // A hard range cuts between neighbouring levels: 63 / 255 is 0.247, outside, and 64 / 255 is
    // 0.251, inside. A third number adds a linear ramp outside the range: 51 / 255 is 0.2, which
    // is 0.05 below 0.25, so a ramp of 0.1 gives 0.5. Level 38, at 0.149, lies just past the
    // ramp's end at 0.15.
    const Case cases[] = {
        {"0.25:0.5", 63, 0.0},
        {"0.25:0.5", 64, 1.0},
        {"0.25:0.5", 127, 1.0},
        {"0.25:0.5", 128, 0.0},
        {"0.25:0.5:0.1", 51, 1.0 - (0.25 - 51 / 255.0) / 0.1},
        {"0.25:0.5:0.1", 38, 0.0},
        {"0.25:0.5:0.1", 140, 1.0 - (140 / 255.0 - 0.5) / 0.1},
        {"0:1", 0, 1.0},
        {"0:1", 255, 1.0},
        {"1:1:0.5", 191, (191 / 255.0 - 0.5) / 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " at " + std::to_string(c.x));
        MaskRule rule{MaskKind::Luminance, {}};
        // An empty string is the parser's success; otherwise it returns a message.
        ASSERT_EQ(ParseMaskRange(c.range, rule.range), "");
        const FloatPlane mask = ParametricMask(grey, grey, grey, rule);
        EXPECT_NEAR(mask.at(c.x, 0), c.weight, 1e-6);
    }
    // Saturation: grey 0, pure red 1, half-strength pink 0.5; black 0.
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(4, 1);
    const float rgb[4][3] = {{100, 100, 100}, {255, 0, 0}, {200, 100, 100}, {0, 0, 0}};
    for (int x = 0; x < 4; ++x) {
        r.at(x, 0) = rgb[x][0];
        g.at(x, 0) = rgb[x][1];
        b.at(x, 0) = rgb[x][2];
    }
    // The pink pixel's (200 - 100) / 200 is exactly the lower bound, which belongs to the range,
    // so it weighs 1 even without a soft edge.
    const FloatPlane high = ParametricMask(r, g, b, {MaskKind::Saturation, {0.5, 1.0, 0.0}});
    EXPECT_EQ(high.at(0, 0), 0.0f);
    EXPECT_EQ(high.at(1, 0), 1.0f);
    EXPECT_EQ(high.at(2, 0), 1.0f);
    EXPECT_EQ(high.at(3, 0), 0.0f);
    // A default rule gives an empty plane, the value SetMask takes as no mask.
    EXPECT_TRUE(ParametricMask(r, g, b, {}).empty());
}

TEST(ParametricMaskTest, BadRangesAreRefused)
{
    for (const char* text : {"", "0.5", "0.6:0.5", "0:1:0:1", "-0.1:1", "0:1.5", "0:1:2", "a:b", "0 :1", "0::1"}) {
        SCOPED_TRACE(text);
        // Preset to values that no text in the list spells out, so a parser that stored some
        // numbers before refusing, such as the 0 and 1 of "0:1:2", would be caught below.
        MaskRange range{0.1, 0.2, 0.3};
        EXPECT_NE(ParseMaskRange(text, range), "");
        EXPECT_EQ(range, (MaskRange{0.1, 0.2, 0.3}));
    }
}

} // namespace
} // namespace sorvane
