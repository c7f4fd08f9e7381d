// The filter loop every front end runs, and the band of a stable run.

#include "state/FilterRun.h"

#include "state/ArgumentChecks.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>
#include <utility>

namespace sorvane {

StableBand StableBandOf(const PlaneRange& loaded)
{
    // The open band only marks the cause: Holds also asks for finite values, so a step that yields
    // NaN or infinity still ends the run.
    if (!loaded.finite)
        return {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), true};
    float low = loaded.low, high = loaded.high;
    if (!(low <= high)) // an empty plane
        low = high = 0.0f;
    // In double: the margin of a picture near the float range must not
    // overflow into a band that lets infinity through.
    const double margin = std::max(double(high) - double(low), double(kStableMarginFloor));
    // A range of 0 to 255 gives the band -255 to 510; 10 to 20 is only 10 wide, so the floor
    // applies and gives -245 to 275. Limiting the ends to the largest float keeps the conversion
    // back to float defined.
    const double max = std::numeric_limits<float>::max();
    return {float(std::max(double(low) - margin, -max)), float(std::min(double(high) + margin, max)), false};
}

StableBand StableBandOf(const FloatPlane& loaded)
{
    return StableBandOf(RangeOfSamples(loaded));
}

std::string UnstableText(const UnstableIteration& unstable)
{
    // Comes first because the time step is not to blame here, so the message must not name it.
    if (unstable.band.loadedNotFinite)
        return "the picture holds samples that are not finite (NaN or infinity), which the filter spreads";
    std::string text = "iteration " + std::to_string(unstable.iteration) + " went unstable at time step " +
                       ShortestText(unstable.timeStep) + ": ";
    if (!unstable.range.finite)
        return text + "its values are no longer finite";
    // One decimal, as the pixel readout shows values.
    const auto oneDecimal = [](float v) {
        // The largest float takes 39 digits, so with sign, point, decimal and terminator 64
        // characters are enough.
        char number[64];
        std::snprintf(number, sizeof number, "%.1f", double(v));
        return std::string(number);
    };
    return text + "its values reached " + oneDecimal(unstable.range.low) + " to " + oneDecimal(unstable.range.high) +
           ", beyond the " + oneDecimal(unstable.band.low) + " to " + oneDecimal(unstable.band.high) +
           " a stable run keeps to";
}

// Each iteration has two phases: all planes are filtered and checked, then all are advanced.
// Leaving during the first phase therefore drops the whole iteration, except under SwapEachPlane,
// which advances inside it. With no iterations to run, no plane is touched and done stays 0.
FilterRunOutcome RunFilterIterations(FilterEngine& engine, const FilterParameters& parameters, std::int32_t iterations,
                                     std::span<const RunPlane> planes, Advance advance, const FilterRunControl& control)
{
    FilterRunOutcome outcome;
    if (control.threads)
        engine.SetThreads(*control.threads);
    const auto stopAsked = [&] { return control.stop != nullptr && control.stop->load(); };
    for (std::int32_t i = 0; i < iterations; ++i) {
        if (stopAsked()) {
            outcome.stopped = true;
            break;
        }
        if (control.iterationStarting)
            control.iterationStarting(i + 1, iterations);
        // Holds for all planes of the first iteration, as done rises only after the last plane;
        // from then on the current planes are filled.
        const bool first = outcome.done == 0;
        for (std::size_t p = 0; p < planes.size(); ++p) {
            if (p > 0 && control.stopBetweenPlanes) {
                if (control.betweenPlanes)
                    control.betweenPlanes();
                if (stopAsked()) {
                    outcome.stopped = true;
                    return outcome;
                }
            }
            const RunPlane& plane = planes[p];
            const FloatPlane& input = first && plane.start != nullptr ? *plane.start : *plane.current;
            const PlaneRange range = engine.FilterStep(*plane.original, input, *plane.output, parameters);
            // Checked before any trade or copy of this plane, so its unstable values stay in the
            // output.
            if (!plane.band.Holds(range)) {
                outcome.unstable = UnstableIteration{i + 1, parameters.timeStep, p, range, plane.band};
                return outcome;
            }
            // Hands the old current plane on as scratch: when planes share one output, the next
            // step overwrites it.
            if (advance == Advance::SwapEachPlane)
                std::swap(*plane.current, *plane.output);
        }
        // With CopyBeforeLast and 3 iterations, the first two are copied and the third stays in
        // the outputs.
        const bool copies = advance == Advance::Copy || (advance == Advance::CopyBeforeLast && i + 1 < iterations);
        for (const RunPlane& plane : planes) {
            if (copies)
                plane.current->CopyFrom(*plane.output);
            else if (advance == Advance::Swap)
                std::swap(*plane.current, *plane.output);
        }
        // Counted after the advance, so iterationDone finds the result already in place.
        ++outcome.done;
        if (control.iterationDone)
            control.iterationDone(outcome.done, iterations);
    }
    return outcome;
}

} // namespace sorvane
