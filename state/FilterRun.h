// The one loop that runs filter iterations over planes, for every front end
// (the window's run and its preview, the batch tool, the Python module): the
// stop request, the progress calls, the thread count, and the check that
// ends a run which has gone unstable.
#pragma once

#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"
#include "filter/FilterParameters.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace sorvane {

// The values a stable run of one plane stays within. The semi-implicit step
// keeps its mixed-derivative term explicit: at large time steps or over many
// iterations it can grow without bound, as a checkerboard that doubles every
// few iterations. Stable runs overshoot the loaded range a little (ringing
// at edges); a run whose values leave this band, or stop being finite, has
// gone unstable.
struct StableBand {
    float low;
    float high;
    // The loaded plane held a value that is not finite (NaN or infinity):
    // no time step keeps such a run finite.
    bool loadedNotFinite = false;

    bool Holds(const PlaneRange& range) const { return range.finite && !(range.low < low) && !(range.high > high); }
};

// Beyond the loaded range the band reaches as far again as the range is
// wide, at least this far, on either side. Measured (bench/stability_sweep.cpp,
// the sample pictures and pictures of edges, lines, dots, stripes and noise,
// up to 1,000 iterations): runs that stay bounded overshoot the loaded
// 0..255 by at most 75 (time step 10 on pixel-wide stripes), single
// iterations at time step 10 by up to 107 (one-pixel lines) and time step 1
// over 1,000 iterations by up to 113 (hubble); runs that diverge pass 255
// within a few to a few dozen iterations of passing 64, and then grow
// without bound.
inline constexpr float kStableMarginFloor = 255.0f;

// The time step up to which the sample pictures (rocket, rocket-noisy,
// hubble) stayed within their bands over 100 iterations at the default
// settings, in steps of 0.1 (bench/stability_sweep.cpp; rocket-noisy left
// its band at 2.5): shown beside the time-step fields as a hint, never used
// as a limit.
inline constexpr const char* kStableTimeStepText = "2.4";

// The band of a plane loaded as `loaded` (the original a run diffuses from):
// its range widened on both sides by the range's own width, at least by
// kStableMarginFloor. From the plane's range where a pass over it has taken
// it already (FilterEngine::CopyPlanes, RangeOf), else from the plane (a pass
// of its own on the calling thread).
StableBand StableBandOf(const PlaneRange& loaded);
StableBand StableBandOf(const FloatPlane& loaded);

// One plane of a run.
struct RunPlane {
    const FloatPlane* original; // the loaded plane the step diffuses from
    FloatPlane* current;        // each iteration's input; after the run, the last kept iteration
    FloatPlane* output;         // where each iteration is computed
    StableBand band;
    // The first iteration's input when `current` does not hold it yet (the
    // loaded plane, say, which then needs no copy); `current` is filled by
    // the first kept iteration.
    const FloatPlane* start = nullptr;
};

// How a kept iteration's outputs become the next iteration's inputs.
enum class Advance {
    // Copied into the current planes: the outputs keep the result too (the
    // window shows and saves them).
    Copy,
    // As Copy, but the run's last iteration stays in the outputs alone: for
    // a caller that takes the outputs as its current planes once the run is
    // over. An iteration followed by a stop is copied as usual.
    CopyBeforeLast,
    // Traded with the current planes.
    Swap,
    // Each plane's output traded with its current plane right after its
    // step, so that one scratch plane can serve as every plane's output. An
    // unstable or failed iteration, or one stopped between its planes, then
    // leaves the planes before it one iteration ahead: for callers that
    // discard such a run.
    SwapEachPlane,
};

// The first iteration whose values left the band, and what it reached.
struct UnstableIteration {
    std::int32_t iteration = 0; // 1-based: iteration - 1 iterations were kept
    float timeStep = 0.0f;
    std::size_t plane = 0; // the first plane found outside its band
    PlaneRange range{};
    StableBand band{};
};

// What went wrong, for a message: "iteration 12 went unstable at time step
// 10: ...", or that the loaded picture already held values that are not
// finite. Without the advice, which kUnstableAdvice gives where it applies.
std::string UnstableText(const UnstableIteration& unstable);
// True when a smaller time step avoids the instability (not for a picture
// that held non-finite values already).
inline bool SmallerStepHelps(const UnstableIteration& unstable)
{
    return !unstable.band.loadedNotFinite;
}
inline constexpr const char* kUnstableAdvice = "a smaller time step avoids it";

// Lets a caller follow a filter run and end it early, also from another
// thread than the one running it.
struct FilterRunControl {
    // Called on the filtering thread before iteration `index` (1-based) of `count`.
    std::function<void(std::int32_t index, std::int32_t count)> iterationStarting;
    // Called on the filtering thread after each kept iteration (the outputs
    // already advanced into the current planes) with the number kept so far.
    std::function<void(std::int32_t done, std::int32_t count)> iterationDone;
    // Read before each iteration: once set, the run ends, keeping every
    // completed iteration.
    const std::atomic<bool>* stop = nullptr;
    // Also read between the planes of an iteration, which is then dropped:
    // the current planes keep the last completed iteration, the outputs are
    // partly written (for Advance::Copy and Advance::Swap).
    bool stopBetweenPlanes = false;
    // With stopBetweenPlanes, called on the filtering thread between the
    // planes of an iteration, just before the stop request is read there: a
    // caller that polls for its reason to stop (Python's signals) sets it
    // from here.
    std::function<void()> betweenPlanes;
    // The engine's thread count for the run (FilterEngine::SetThreads); none:
    // as the engine has it.
    std::optional<int> threads;
};

struct FilterRunOutcome {
    std::int32_t done = 0; // iterations kept
    bool stopped = false;  // ended by the stop request
    std::optional<UnstableIteration> unstable;
};

// Runs up to `iterations` filter iterations over `planes` with `engine`.
// Each iteration filters every plane from its current (or start) plane into
// its output; when all of them stay in their bands, the iteration is kept
// and advanced as `advance` says. The first iteration with a plane outside
// its band ends the run: with Advance::Copy and Advance::Swap the current
// planes then hold the last kept iteration (the outputs the unstable one).
// An exception from a step (std::bad_alloc) passes on with the current
// planes as after the last kept iteration (not for SwapEachPlane).
FilterRunOutcome RunFilterIterations(FilterEngine& engine, const FilterParameters& parameters, std::int32_t iterations,
                                     std::span<const RunPlane> planes, Advance advance,
                                     const FilterRunControl& control = {});

} // namespace sorvane
