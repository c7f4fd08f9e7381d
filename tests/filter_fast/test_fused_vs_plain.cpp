// The fused step against the plain stages, bit for bit: every picture size
// from 1 x 1 up, parameters inside and far outside the Preferences ranges,
// several iterations, and 1, 2 and 3 threads.

#include "filter/FilterEngine.h"
#include "reference/DiffusionTensor.h"
#include "reference/SemiImplicitStep.h"
#include "reference/StructureTensor.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"
#include "StableBand.h"
#include "../state/CollectingShell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <oneapi/tbb/info.h>
#include <limits>
#include <string>
#include <stdexcept>
#include <vector>

#include "TestThreads.h"

namespace sorvane {
namespace {

// ---------------------------------------------------------------------------
// Pictures and parameters.

enum class Content {
    Photo, // 0..255 with edges, ramps and noise, as a loaded picture has
    Wild,  // negative, huge, tiny and non-integer values, where float and double orders part
    Flat,  // constant: flat points everywhere
};

std::uint32_t NextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

FloatPlane MakePicture(std::int32_t w, std::int32_t h, Content content, std::uint32_t seed)
{
    FloatPlane p;
    p.Resize(w, h);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint32_t r = NextRandom(state);
            float v = 0.0f;
            switch (content) {
            case Content::Photo: {
                const float edge = (x * 3 > w * 2 || y * 2 > h) ? 180.0f : 40.0f;
                v = std::floor(edge + float(x + 2 * y) * 0.5f + float(r % 23));
                v = std::min(v, 255.0f);
                break;
            }
            case Content::Wild: {
                static const float kinds[] = {1e30f, -3.5e-20f, 7.0f / 3.0f, 16777217.0f, -255.0f, 1e-40f, 0.1f};
                v = kinds[r % 7] * float(1 + (r >> 4) % 5) + float(r % 1000) * 0.001f;
                break;
            }
            case Content::Flat: v = 77.0f; break;
            }
            p.at(x, y) = v;
        }
    }
    return p;
}

struct Parameters {
    const char* name;
    FilterParameters values;
};

const Parameters kParameters[] = {
    {"defaults", {2.0f, 0.9f, 2.0f, 30.0f, true}},
    {"lower bounds", {0.1f, 0.01f, 1.0f, 1.0f, true}},
    {"upper bounds", {10.0f, 1.0f, 10000.0f, 255.0f, true}},
    {"no space control", {2.0f, 0.9f, 2.0f, 30.0f, false}},
    {"tiny time step", {1e-6f, 0.9f, 2.0f, 30.0f, true}},
    {"huge time step", {1e6f, 0.9f, 50.0f, 30.0f, false}},
    {"isotropy zero", {3.7f, 0.5f, 0.0f, 30.0f, true}},
    {"isotropy negative", {1.3f, 0.7f, -4.0f, 12.0f, false}},
    {"threshold zero", {2.0f, 0.9f, 2.0f, 0.0f, true}},
    {"threshold negative", {2.0f, 0.9f, 2.0f, -8.0f, true}},
    {"sensitivity above one", {0.5f, 7.5f, 300.0f, 2.0f, true}},
    {"sensitivity zero", {2.0f, 0.0f, 2.0f, 30.0f, false}},
};

void Apply(const Parameters& p, FilterWorkspace& ws)
{
    ws.parameters = p.values;
}

struct Size {
    std::int32_t w, h;
};

const Size kSizes[] = {{1, 1},  {1, 2},  {2, 1},   {1, 9},  {9, 1},    {2, 2},   {3, 3},   {2, 5},
                       {5, 2},  {4, 7},  {16, 16}, {17, 3}, {3, 17},   {15, 33}, {33, 15}, {31, 32},
                       {1, 40}, {40, 1}, {47, 50}, {64, 9}, {200, 37}, {37, 210}};

// ---------------------------------------------------------------------------
// Bitwise comparison with the first mismatch named.

std::uint32_t Bits(float v)
{
    return std::bit_cast<std::uint32_t>(v);
}

// Equal bits, except that any NaN matches any NaN: which NaN an operation on
// NaNs yields depends on the order the compiler picks for the operands of a
// commutative operation, in the plain code as much as in the fast one.
bool Same(float expected, float actual)
{
    return Bits(expected) == Bits(actual) || (std::isnan(expected) && std::isnan(actual));
}

std::string Show(float v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", double(v), unsigned(Bits(v)));
    return text;
}

::testing::AssertionResult SameBits(const std::string& what, const FloatPlane& expected, const FloatPlane& actual)
{
    if (expected.width != actual.width || expected.height != actual.height)
        return ::testing::AssertionFailure() << what << ": size " << actual.width << " x " << actual.height
                                             << ", expected " << expected.width << " x " << expected.height;
    if (expected.empty() != actual.empty())
        return ::testing::AssertionFailure() << what << ": storage differs";
    for (std::int32_t y = 0; y < expected.height; ++y)
        for (std::int32_t x = 0; x < expected.width; ++x)
            if (!Same(expected.at(x, y), actual.at(x, y)))
                return ::testing::AssertionFailure()
                       << what << ": first mismatch at pixel (" << x << ", " << y << "): " << Show(actual.at(x, y))
                       << ", expected " << Show(expected.at(x, y));
    return ::testing::AssertionSuccess();
}

// The thread counts tried: 1, 2 and 3, none above SORVANE_TEST_MAX_THREADS
// where that is set (the emulated aarch64 run: its emulator cannot start
// threads here).
std::vector<int> ThreadCounts()
{
    return testing::AllowedThreadCounts({1, 2, 3});
}

// Every instruction-set target the processor runs: each has kernels of its own.
std::string TargetText(std::int64_t target)
{
    return "target " + FilterEngine::TargetName(target);
}

std::string Describe(Size s, const Parameters& p, Content c, int threads)
{
    return std::to_string(s.w) + "x" + std::to_string(s.h) + " " + p.name + " content " + std::to_string(int(c)) +
           " threads " + std::to_string(threads);
}

// One step of the plain stages on a plane, as the image state's loop runs them.
void PlainStep(const FloatPlane& original, const FloatPlane& current, FloatPlane& output, FilterWorkspace& ws)
{
    ComputeStructureTensor(current, ws);
    ComputeDiffusionTensor(original, ws, current);
    SemiImplicitStep(output, current, ws);
}

// The range a step reports against the output it wrote: every value finite
// or not, and then its least and greatest value.
::testing::AssertionResult SameRange(const FloatPlane& output, const PlaneRange& range)
{
    float low = std::numeric_limits<float>::infinity(), high = -low;
    bool finite = true;
    for (std::size_t i = 0; i < output.count(); ++i) {
        finite = finite && std::isfinite(output.data[i]);
        low = std::min(low, output.data[i]);
        high = std::max(high, output.data[i]);
    }
    if (range.finite != finite)
        return ::testing::AssertionFailure()
               << "range says finite " << range.finite << ", the output is " << (finite ? "finite" : "not finite");
    if (finite && (range.low != low || range.high != high))
        return ::testing::AssertionFailure() << "range " << Show(range.low) << " .. " << Show(range.high)
                                             << ", the output spans " << Show(low) << " .. " << Show(high);
    return ::testing::AssertionSuccess();
}

// How many steps CheckStep saw with a finite output and with one that is not.
struct RangeKinds {
    int finite = 0, notFinite = 0;
};
RangeKinds g_rangeKinds;

// One step on a plane that has drifted from its original (so that space
// control weighs): the fused step against the plain stages, and the range
// it reports against its output.
void CheckStep(FilterEngine& engine, Size size, const Parameters& params, Content content, int threads)
{
    SCOPED_TRACE(Describe(size, params, content, threads));
    engine.SetThreads(threads);
    const FloatPlane original = MakePicture(size.w, size.h, content, 1);
    FloatPlane current = MakePicture(size.w, size.h, content, 1);
    for (std::size_t i = 0; i < current.count(); i += 3)
        current.data[i] = current.data[i] + float(i % 40) - 9.5f;

    FilterWorkspace plain;
    Apply(params, plain);
    FloatPlane plainOut;
    PlainStep(original, current, plainOut, plain);

    FilterWorkspace fused;
    Apply(params, fused);
    FloatPlane fusedOut;
    const PlaneRange range = engine.FilterStep(original, current, fusedOut, fused);
    ASSERT_TRUE(SameBits("fused output", plainOut, fusedOut));
    ASSERT_TRUE(SameRange(fusedOut, range));
    ++(range.finite ? g_rangeKinds.finite : g_rangeKinds.notFinite);
}

TEST(FusedStepTest, EveryTargetSizeAndParameterSetMatchesPlainStages)
{
    FilterEngine engine;
    g_rangeKinds = {};
    for (std::int64_t target : FilterEngine::Targets()) {
        SCOPED_TRACE(TargetText(target));
        engine.ForceTarget(target);
        for (const Size& size : kSizes)
            for (const Parameters& params : kParameters)
                for (Content content : {Content::Photo, Content::Wild})
                    CheckStep(engine, size, params, content, 1);
    }
    // The wild values overflow to infinity and NaN: the ranges were checked
    // on outputs of both kinds.
    EXPECT_GT(g_rangeKinds.finite, 0);
    EXPECT_GT(g_rangeKinds.notFinite, 0);
}

TEST(FusedStepTest, FlatPictureMatchesPlainStages)
{
    FilterEngine engine;
    for (const Size& size : {Size{1, 1}, Size{6, 5}, Size{33, 17}})
        for (const Parameters& params : kParameters)
            CheckStep(engine, size, params, Content::Flat, ThreadCounts().back());
}

// Every target forced in turn, at 1, 2 and 3 threads: sizes that split into
// several row blocks and column bands, and pieces left over at both ends.
TEST(FusedStepTest, EveryTargetAndThreadCountMatchesPlainStages)
{
    FilterEngine engine;
    for (std::int64_t target : FilterEngine::Targets()) {
        SCOPED_TRACE(TargetText(target));
        engine.ForceTarget(target);
        for (int threads : ThreadCounts())
            for (const Size& size : {Size{1, 1}, Size{1, 37}, Size{37, 1}, Size{35, 49}, Size{130, 97}})
                for (Content content : {Content::Photo, Content::Wild})
                    CheckStep(engine, size, kParameters[0], content, threads);
    }
}

// Pictures wider than the row pass's column tiles: the tiles' edges, a last
// tile of one, two (the tile before then reaches the right corner cells) and
// a few columns, tiles across several row blocks.
TEST(FusedStepTest, PicturesWiderThanATileMatchPlainStages)
{
    FilterEngine engine;
    for (std::int64_t target : FilterEngine::Targets()) {
        SCOPED_TRACE(TargetText(target));
        engine.ForceTarget(target);
        for (const Parameters& params : kParameters)
            CheckStep(engine, Size{530, 21}, params, Content::Wild, 1);
        for (int threads : ThreadCounts())
            for (const Size& size : {Size{513, 9}, Size{514, 9}, Size{1100, 70}})
                CheckStep(engine, size, kParameters[0], Content::Photo, threads);
    }
}

// Forcing a target is the engine's own: another engine keeps the best.
TEST(FusedStepTest, ForcedTargetBelongsToOneEngine)
{
    const std::vector<std::int64_t> targets = FilterEngine::Targets();
    ASSERT_FALSE(targets.empty());
    FilterEngine forced, other;
    forced.ForceTarget(targets.back());
    EXPECT_EQ(forced.Target(), targets.back());
    EXPECT_EQ(other.Target(), targets.front());
    forced.ForceTarget(0);
    EXPECT_EQ(forced.Target(), targets.front());
    EXPECT_THROW(forced.ForceTarget(std::int64_t(1) << 40), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Whole iterations through the image state against the plain stages.

using SilentShell = testing::RedrawCounter;

void LoadInto(ImageState& state, Size size, Content content)
{
    using P = ImageStateProbe;
    FloatPlane* originals[] = {&P::originalRed(state), &P::originalGreen(state), &P::originalBlue(state)};
    FloatPlane* currents[] = {&P::currentRed(state), &P::currentGreen(state), &P::currentBlue(state)};
    FloatPlane* outputs[] = {&P::outputRed(state), &P::outputGreen(state), &P::outputBlue(state)};
    for (int c = 0; c < 3; ++c) {
        *originals[c] = MakePicture(size.w, size.h, content, std::uint32_t(10 + c));
        currents[c]->CopyFrom(*originals[c]);
        outputs[c]->CopyFrom(*originals[c]);
    }
    P::display(state).Resize(3 * size.w, size.h);
}

TEST(FastIterationsTest, ImageStateIterationsMatchPlainStages)
{
    const Size sizes[] = {{1, 1}, {2, 3}, {1, 12}, {12, 1}, {19, 23}, {64, 48}};
    const std::vector<int> threadCounts = ThreadCounts();
    int run = 0, unstableRuns = 0, boundedIterations = 0;
    for (const Size& size : sizes)
        for (const Parameters& params :
             {kParameters[0], kParameters[1], kParameters[2], kParameters[3], kParameters[5], kParameters[8]})
            for (Content content : {Content::Photo, Content::Wild}) {
                const int threads = threadCounts[std::size_t(run++) % threadCounts.size()];
                SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " " + params.name + " threads " +
                             std::to_string(threads));
                SilentShell shell;
                ImageState state(shell);
                state.engine().SetThreads(threads);
                state.SetParameters(params.values);
                LoadInto(state, size, content);

                FilterWorkspace ref;
                Apply(params, ref);
                FloatPlane orig[3], cur[3], out[3];
                orig[0].CopyFrom(state.originalRed());
                orig[1].CopyFrom(state.originalGreen());
                orig[2].CopyFrom(state.originalBlue());
                for (int c = 0; c < 3; ++c)
                    cur[c].CopyFrom(orig[c]);

                for (int iteration = 1; iteration <= 4; ++iteration) {
                    SCOPED_TRACE("iteration " + std::to_string(iteration));
                    state.SetIterations(1);
                    const std::int32_t done = state.RunFilter();
                    bool bounded = true;
                    for (int c = 0; c < 3; ++c) {
                        PlainStep(orig[c], cur[c], out[c], ref);
                        bounded = bounded && planecheck::InStableBand(orig[c], out[c]);
                    }
                    if (!bounded) {
                        // Unstable: the state keeps the iteration before,
                        // the plain steps' input.
                        EXPECT_EQ(done, 0);
                        ASSERT_TRUE(state.unstable().has_value());
                        EXPECT_EQ(state.unstable()->iteration, 1);
                        ASSERT_TRUE(SameBits("kept red", cur[0], state.outputRed()));
                        ASSERT_TRUE(SameBits("kept green", cur[1], state.outputGreen()));
                        ASSERT_TRUE(SameBits("kept blue", cur[2], state.outputBlue()));
                        ASSERT_TRUE(SameBits("kept current blue", cur[2], state.currentBlue()));
                        ++unstableRuns;
                        break;
                    }
                    EXPECT_EQ(done, 1);
                    EXPECT_FALSE(state.unstable().has_value());
                    ++boundedIterations;
                    for (int c = 0; c < 3; ++c)
                        cur[c].CopyFrom(out[c]);
                    ASSERT_TRUE(SameBits("red", out[0], state.outputRed()));
                    ASSERT_TRUE(SameBits("green", out[1], state.outputGreen()));
                    ASSERT_TRUE(SameBits("blue", out[2], state.outputBlue()));
                    ASSERT_TRUE(SameBits("current red", out[0], state.currentRed()));
                }
            }
    // The wild values overflow: both rules were seen at work.
    EXPECT_GT(unstableRuns, 0);
    EXPECT_GT(boundedIterations, 0);
}

TEST(FastIterationsTest, DisplayBufferMatchesPlainDivision)
{
    SilentShell shell;
    ImageState state(shell);
    LoadInto(state, {37, 5}, Content::Wild);
    for (int threads : ThreadCounts())
        for (std::int64_t target : FilterEngine::Targets()) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " " + TargetText(target));
            state.engine().SetThreads(threads);
            state.engine().ForceTarget(target);
            std::fill_n(state.display().data.get(), state.display().count(), -1.0f);
            state.FillDisplay();
            for (std::int32_t y = 0; y < 5; ++y)
                for (std::int32_t x = 0; x < 37; ++x) {
                    const float expected[] = {static_cast<float>(double(state.outputRed().at(x, y)) / 255.0),
                                              static_cast<float>(double(state.outputGreen().at(x, y)) / 255.0),
                                              static_cast<float>(double(state.outputBlue().at(x, y)) / 255.0)};
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(Bits(expected[c]), Bits(state.display().at(3 * x + c, y)))
                            << "pixel (" << x << ", " << y << ") plane " << c;
                }
        }
}

// Every entry point copes with planes of no size, whichever side is 0 (or,
// in a plane put together by hand, negative): no row is mapped, nothing is
// read, and the output takes the size given.
TEST(EngineEdgeTest, EmptyPlanesAtEveryEntryPoint)
{
    const struct {
        std::int32_t w, h;
    } sizes[] = {{0, 0}, {7, 0}, {0, 7}, {7, -20}, {-20, 7}};
    FilterEngine engine;
    FilterWorkspace ws;
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.w << " x " << size.h);
        FloatPlane empty;
        empty.width = size.w;
        empty.height = size.h;
        FloatPlane output = MakePicture(3, 3, Content::Photo, 1);
        PlaneRange range{};
        EXPECT_NO_THROW(range = engine.FilterStep(empty, empty, output, ws));
        // Nothing written: a range no value is outside of.
        EXPECT_TRUE(range.finite);
        EXPECT_GT(range.low, range.high);
        EXPECT_TRUE(output.empty());
        FloatPlane display;
        EXPECT_NO_THROW(engine.FillDisplay(empty, empty, empty, display));
        EXPECT_TRUE(display.empty());
    }
    // Planes of different sizes are refused, not read past their ends.
    const FloatPlane red = MakePicture(8, 4, Content::Photo, 1), small = MakePicture(2, 2, Content::Photo, 1);
    FloatPlane display;
    display.Resize(24, 4);
    EXPECT_THROW(engine.FillDisplay(red, red, small, display), std::invalid_argument);
    display.Resize(6, 2);
    EXPECT_THROW(engine.FillDisplay(red, red, red, display), std::invalid_argument);
    engine.Release();
    EXPECT_EQ(engine.ScratchBytes(), 0u);
}

// Scratch is sized by the threads that run: no more than the cores, nor
// than the pieces of work. The most threads a run may ask for is 256.
// The ranges the copy takes on its way (the bands of a stable run come from
// them): planes of many pieces and of none, each run of pieces merged, NaN
// and infinity seen wherever they are.
TEST(EngineEdgeTest, CopiesTakeTheRangeOfEachPlane)
{
    const struct {
        std::int32_t w, h;
        std::size_t at; // where a special value goes
        float special;
    } rows[] = {
        {1, 1, 0, 0.0f},
        {37, 5, 36, -std::numeric_limits<float>::infinity()},
        {1500, 1100, 1500 * 1100 - 1, std::numeric_limits<float>::quiet_NaN()},
        {1500, 1100, 777777, std::numeric_limits<float>::infinity()},
        {1500, 1100, 524288, -1e30f},
    };
    for (int threads : ThreadCounts()) {
        FilterEngine engine(threads);
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << row.w << " x " << row.h << " threads " << threads);
            FloatPlane a = MakePicture(row.w, row.h, Content::Photo, 3),
                       b = MakePicture(row.w, row.h, Content::Wild, 4);
            a.data[row.at] = row.special;
            FloatPlane copyA, copyB;
            copyA.Resize(a.size());
            copyB.Resize(b.size());
            const FloatPlane* from[] = {&a, &b};
            FloatPlane* to[] = {&copyA, &copyB};
            PlaneRange ranges[2];
            engine.CopyPlanes(from, to, 2, ranges);
            EXPECT_TRUE(SameBits("copy", a, copyA));
            EXPECT_TRUE(SameBits("copy", b, copyB));
            EXPECT_TRUE(SameRange(a, ranges[0]));
            EXPECT_TRUE(SameRange(b, ranges[1]));
            EXPECT_EQ(ranges[0].finite, std::isfinite(row.special));
            EXPECT_TRUE(SameRange(a, engine.RangeOf(a)));
            EXPECT_TRUE(SameRange(a, RangeOfSamples(a)));
        }
    }
    FilterEngine engine;
    const PlaneRange none = engine.RangeOf(FloatPlane());
    EXPECT_TRUE(none.finite);
    EXPECT_GT(none.low, none.high);
}

TEST(EngineEdgeTest, ScratchFollowsTheThreadsThatRun)
{
    if (ThreadCounts().size() < 2)
        GTEST_SKIP() << "this run keeps to one thread";
    const int cores = std::max(tbb::info::default_concurrency(), 1);
    const FloatPlane picture = MakePicture(300, 200, Content::Photo, 1);
    FilterWorkspace ws;
    const auto scratchFor = [&](int threads) {
        FilterEngine engine;
        engine.SetThreads(threads);
        FloatPlane output;
        engine.FilterStep(picture, picture, output, ws);
        return engine.ScratchBytes();
    };
    const std::size_t one = scratchFor(1);
    const std::size_t atCores = scratchFor(cores);
    EXPECT_GE(atCores, one);
    EXPECT_LE(atCores, std::size_t(cores) * one);
    for (int threads : {cores + 1, 64, 256}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(scratchFor(threads), atCores);
    }
    // A picture of one row block and one band has work for one thread only.
    const FloatPlane strip = MakePicture(3, 2, Content::Photo, 1);
    std::size_t oneThread = 0, many = 0;
    for (int threads : {1, 256}) {
        FilterEngine engine;
        engine.SetThreads(threads);
        FloatPlane output;
        engine.FilterStep(strip, strip, output, ws);
        (threads == 1 ? oneThread : many) = engine.ScratchBytes();
    }
    EXPECT_EQ(many, oneThread);
    FilterEngine engine;
    EXPECT_THROW(engine.SetThreads(257), std::invalid_argument);
    EXPECT_THROW(engine.SetThreads(4096), std::invalid_argument);
}

} // namespace
} // namespace sorvane
