// The one filter loop: the band of a stable run, the first iteration that
// leaves it, and what each way of advancing keeps of the iterations before.

#include "state/FilterRun.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"
#include "StableBand.h"
#include "CollectingShell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using planecheck::SameBits;

FloatPlane Plane(std::int32_t w, std::int32_t h, std::uint32_t seed, float low = 0.0f, float high = 255.0f)
{
    FloatPlane p;
    p.Resize(w, h);
    std::uint32_t state = seed * 2654435761u + 7u;
    for (std::size_t i = 0; i < p.count(); ++i) {
        state = state * 1664525u + 1013904223u;
        p.data[i] =
            float(std::floor(double(low) + (double(high) - double(low)) * double(state >> 8) / double(1u << 24)));
    }
    return p;
}

// Iterations of the bare engine on `loaded` until one leaves the band: its
// 1-based index (0 if none within `most`), and the planes before it.
struct Reference {
    std::int32_t unstableAt = 0;
    std::vector<FloatPlane> kept;
};

Reference Diverge(const std::vector<FloatPlane>& loaded, const FilterParameters& parameters, std::int32_t most)
{
    FilterEngine engine(1);
    Reference r;
    for (const FloatPlane& p : loaded)
        r.kept.emplace_back().CopyFrom(p);
    for (std::int32_t i = 1; i <= most; ++i) {
        std::vector<FloatPlane> next(loaded.size());
        bool bounded = true;
        for (std::size_t c = 0; c < loaded.size(); ++c) {
            engine.FilterStep(loaded[c], r.kept[c], next[c], parameters);
            bounded = bounded && planecheck::InStableBand(loaded[c], next[c]);
        }
        if (!bounded) {
            r.unstableAt = i;
            return r;
        }
        r.kept = std::move(next);
    }
    return r;
}

// Two threads, or as many as SORVANE_TEST_MAX_THREADS allows (the emulated
// aarch64 run, whose emulator cannot start threads here, keeps to one).
int Threads()
{
    const char* most = std::getenv("SORVANE_TEST_MAX_THREADS");
    return most != nullptr && *most != '\0' ? std::clamp(std::atoi(most), 1, 2) : 2;
}

FilterParameters Steep()
{
    FilterParameters p;
    p.timeStep = 10.0f;
    return p;
}

TEST(StableBand, TheLoadedRangeWidenedByItsWidthOr255)
{
    const struct {
        const char* name;
        float low, high;
        float bandLow, bandHigh;
    } rows[] = {
        {"8-bit picture", 0.0f, 255.0f, -255.0f, 510.0f},
        {"a narrow range: 255 on either side", 100.0f, 130.0f, -155.0f, 385.0f},
        {"a wide range (floating point): its own width", -100.0f, 900.0f, -1100.0f, 1900.0f},
        {"flat", 77.0f, 77.0f, -178.0f, 332.0f},
        {"near the float range: clipped to it", -3e38f, 3e38f, -std::numeric_limits<float>::max(),
         std::numeric_limits<float>::max()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FloatPlane p = Plane(9, 7, 3, row.low, row.high);
        p.data[0] = row.low;
        p.data[1] = row.high;
        const StableBand band = StableBandOf(p);
        EXPECT_FLOAT_EQ(band.low, row.bandLow);
        EXPECT_FLOAT_EQ(band.high, row.bandHigh);
        EXPECT_FALSE(band.loadedNotFinite);
        EXPECT_TRUE(band.Holds({row.bandLow, row.bandHigh, true})) << "the bounds belong to the band";
        EXPECT_FALSE(band.Holds({row.low, row.high, false})) << "a value that is not finite never does";
    }
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        FloatPlane p = Plane(9, 7, 3);
        p.data[20] = bad;
        EXPECT_TRUE(StableBandOf(p).loadedNotFinite) << bad;
    }
}

// A picture of noise at time step 10 diverges within a few iterations: the
// loop ends at the first iteration outside the band, and with Copy and Swap
// the current planes hold, bit for bit, the iterations before it.
TEST(FilterRun, EndsAtTheFirstUnstableIterationKeepingTheOnesBefore)
{
    std::vector<FloatPlane> loaded;
    for (std::uint32_t c = 0; c < 3; ++c)
        loaded.push_back(Plane(48, 40, c + 1));
    const Reference expected = Diverge(loaded, Steep(), 60);
    ASSERT_GT(expected.unstableAt, 1) << "the picture must diverge after a few bounded iterations";

    for (const Advance advance : {Advance::Copy, Advance::Swap, Advance::SwapEachPlane}) {
        SCOPED_TRACE(int(advance));
        FilterEngine engine(Threads());
        std::vector<FloatPlane> current(3), output(3);
        FloatPlane shared;
        std::vector<RunPlane> planes;
        for (std::size_t c = 0; c < 3; ++c)
            planes.push_back({&loaded[c], &current[c], advance == Advance::SwapEachPlane ? &shared : &output[c],
                              StableBandOf(loaded[c]), &loaded[c]});
        std::vector<std::int32_t> started, done;
        FilterRunControl control;
        control.iterationStarting = [&](std::int32_t index, std::int32_t) { started.push_back(index); };
        control.iterationDone = [&](std::int32_t kept, std::int32_t) { done.push_back(kept); };
        const FilterRunOutcome outcome = RunFilterIterations(engine, Steep(), 60, planes, advance, control);

        ASSERT_TRUE(outcome.unstable.has_value());
        EXPECT_EQ(outcome.unstable->iteration, expected.unstableAt);
        EXPECT_EQ(outcome.unstable->timeStep, 10.0f);
        EXPECT_EQ(outcome.done, expected.unstableAt - 1);
        EXPECT_FALSE(outcome.stopped);
        EXPECT_EQ(std::int32_t(started.size()), expected.unstableAt) << "the unstable iteration started";
        EXPECT_EQ(std::int32_t(done.size()), expected.unstableAt - 1) << "and was never reported done";
        const StableBand& band = outcome.unstable->band;
        EXPECT_FALSE(band.Holds(outcome.unstable->range));
        if (advance != Advance::SwapEachPlane) {
            for (std::size_t c = 0; c < 3; ++c)
                EXPECT_TRUE(SameBits(current[c], expected.kept[c])) << "plane " << c;
        } else {
            // Only the planes before the unstable one went ahead.
            for (std::size_t c = outcome.unstable->plane; c < 3; ++c)
                EXPECT_TRUE(SameBits(current[c], expected.kept[c])) << "plane " << c;
        }
    }
}

// A bounded run is the plain loop of steps, whatever the advance; a stop
// request ends it between whole iterations, or between planes when asked.
TEST(FilterRun, BoundedRunsAndStops)
{
    std::vector<FloatPlane> loaded;
    for (std::uint32_t c = 0; c < 2; ++c)
        loaded.push_back(Plane(33, 21, c + 5));
    FilterParameters gentle; // the defaults
    const Reference five = Diverge(loaded, gentle, 5);
    ASSERT_EQ(five.unstableAt, 0);
    for (const Advance advance : {Advance::Copy, Advance::Swap, Advance::SwapEachPlane}) {
        SCOPED_TRACE(int(advance));
        FilterEngine engine(1);
        std::vector<FloatPlane> current(2), output(2);
        for (std::size_t c = 0; c < 2; ++c)
            current[c].CopyFrom(loaded[c]); // no start plane: the current planes are the input
        std::vector<RunPlane> planes;
        for (std::size_t c = 0; c < 2; ++c)
            planes.push_back({&loaded[c], &current[c], &output[c], StableBandOf(loaded[c])});
        const FilterRunOutcome outcome = RunFilterIterations(engine, gentle, 5, planes, advance);
        EXPECT_EQ(outcome.done, 5);
        EXPECT_FALSE(outcome.unstable.has_value());
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_TRUE(SameBits(current[c], five.kept[c]));
    }

    // Stops: asked after the second iteration; between planes, asked during the first.
    for (const bool betweenPlanes : {false, true}) {
        SCOPED_TRACE(betweenPlanes ? "between planes" : "between iterations");
        FilterEngine engine(1);
        std::vector<FloatPlane> current(2), output(2);
        std::vector<RunPlane> planes;
        for (std::size_t c = 0; c < 2; ++c)
            planes.push_back({&loaded[c], &current[c], &output[c], StableBandOf(loaded[c]), &loaded[c]});
        std::atomic<bool> stop{false};
        FilterRunControl control;
        control.stop = &stop;
        control.stopBetweenPlanes = betweenPlanes;
        control.iterationStarting = [&](std::int32_t index, std::int32_t) { stop = betweenPlanes && index == 1; };
        control.iterationDone = [&](std::int32_t kept, std::int32_t) { stop = stop || kept == 2; };
        const FilterRunOutcome outcome = RunFilterIterations(engine, gentle, 5, planes, Advance::Copy, control);
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(outcome.done, betweenPlanes ? 0 : 2);
    }

    // A caller that polls for its reason to stop does so between the planes
    // and is heard there: asked between the planes of the second iteration,
    // the run keeps the first.
    {
        FilterEngine engine(1);
        std::vector<FloatPlane> current(2), output(2);
        std::vector<RunPlane> planes;
        for (std::size_t c = 0; c < 2; ++c)
            planes.push_back({&loaded[c], &current[c], &output[c], StableBandOf(loaded[c]), &loaded[c]});
        std::atomic<bool> stop{false};
        int polls = 0;
        FilterRunControl control;
        control.stop = &stop;
        control.stopBetweenPlanes = true;
        control.betweenPlanes = [&] { stop = ++polls == 2; };
        const FilterRunOutcome outcome = RunFilterIterations(engine, gentle, 5, planes, Advance::Copy, control);
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(outcome.done, 1);
        EXPECT_EQ(polls, 2);
    }
}

using Quiet = testing::RedrawCounter;

// The image state in each of its ways of running (three planes, one plane,
// save-only): the run ends at the first unstable iteration and says which;
// the outputs, currents and display keep the iteration before, as a stopped
// run's do; a run after it that stays bounded clears the report.
TEST(FilterRun, ImageStateKeepsTheLastStableIterationAndSaysWhich)
{
    using P = ImageStateProbe;
    for (const int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode == 0 ? "colour" : mode == 1 ? "monochrome" : mode == 2 ? "save-only" : "colour, masked");
        Quiet shell;
        ImageState state(shell, Threads());
        state.SetSaveOnly(mode == 2);
        state.SetMonochrome(mode == 1 ? 1 : 0);
        std::vector<FloatPlane> loaded;
        FloatPlane* originals[] = {&P::originalRed(state), &P::originalGreen(state), &P::originalBlue(state)};
        FloatPlane* currents[] = {&P::currentRed(state), &P::currentGreen(state), &P::currentBlue(state)};
        FloatPlane* outputs[] = {&P::outputRed(state), &P::outputGreen(state), &P::outputBlue(state)};
        for (int c = 0; c < 3; ++c) {
            *originals[c] = Plane(48, 40, mode == 1 ? 1 : std::uint32_t(c + 1));
            if (mode != 2)
                currents[c]->CopyFrom(*originals[c]);
            outputs[c]->CopyFrom(*originals[c]);
            if (c == 0 || mode != 1)
                loaded.emplace_back().CopyFrom(*originals[c]);
        }
        if (mode != 2)
            P::display(state).Resize(3 * 48, 40);
        if (mode == 3) {
            // Half the picture shows the result: the outputs are a blend, the
            // currents the filter's own planes.
            FloatPlane mask;
            mask.Resize(48, 40);
            for (std::size_t i = 0; i < mask.count(); ++i)
                mask.data[i] = i % 48 < 24 ? 1.0f : 0.25f;
            state.SetMask(std::move(mask));
        }
        const Reference expected = Diverge(loaded, Steep(), 60);
        ASSERT_GT(expected.unstableAt, 1);

        state.SetParameters(Steep());
        state.SetIterations(60);
        const int redrawsBefore = shell.redraws;
        EXPECT_EQ(state.RunFilter(), expected.unstableAt - 1);
        ASSERT_TRUE(state.unstable().has_value());
        EXPECT_EQ(state.unstable()->iteration, expected.unstableAt);
        EXPECT_EQ(shell.redraws - redrawsBefore, expected.unstableAt - 1);
        if (mode != 2) {
            for (int c = 0; c < 3; ++c) {
                const FloatPlane& kept = expected.kept[mode == 1 ? 0 : std::size_t(c)];
                if (mode != 3) {
                    EXPECT_TRUE(SameBits(*outputs[c], kept)) << "output " << c;
                }
                EXPECT_TRUE(SameBits(*currents[c], kept)) << "current " << c;
            }
            EXPECT_FALSE(state.OutputClamped()) << "the outputs are the kept iteration (blended with a mask)";
            EXPECT_EQ(state.display().at(3 * 47 + 2, 39), static_cast<float>(double(outputs[2]->at(47, 39)) / 255.0));
            if (mode != 3) {
                EXPECT_EQ(outputs[2]->at(47, 39), expected.kept[mode == 1 ? 0 : 2].at(47, 39));
            }
        }
        // A gentle run after it: no report left over.
        state.SetParameters(FilterParameters{});
        state.SetIterations(1);
        EXPECT_EQ(state.RunFilter(), 1);
        EXPECT_FALSE(state.unstable().has_value());
    }
}

TEST(FilterRun, TheMessageSaysTheIterationTheTimeStepAndWhatWasReached)
{
    UnstableIteration u;
    u.iteration = 12;
    u.timeStep = 0.1f;
    u.range = {-1234.56f, 2345.0f, true};
    u.band = {-255.0f, 510.0f};
    EXPECT_EQ(UnstableText(u), "iteration 12 went unstable at time step 0.1: its values reached -1234.6 to 2345.0, "
                               "beyond the -255.0 to 510.0 a stable run keeps to");
    EXPECT_TRUE(SmallerStepHelps(u));
    u.range.finite = false;
    EXPECT_EQ(UnstableText(u), "iteration 12 went unstable at time step 0.1: its values are no longer finite");
    u.band.loadedNotFinite = true;
    EXPECT_EQ(UnstableText(u),
              "the picture holds samples that are not finite (NaN or infinity), which the filter spreads");
    EXPECT_FALSE(SmallerStepHelps(u));
}

} // namespace
} // namespace sorvane
