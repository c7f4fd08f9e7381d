#pragma once

// The fast filter: one whole filter step on a plane with the three stages
// fused, so that the tensors never leave the caches, and the display fill.
// Every output bit is the one the plain stages give (ComputeStructureTensor,
// ComputeDiffusionTensor, SemiImplicitStep). The engine holds what a run
// needs besides the planes: the thread count, the instruction-set target of
// its kernels and its scratch storage, which it keeps from step to step while
// the picture's size is unchanged.

#include "core/FloatPlane.h"
#include "filter/FilterParameters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

// What one filter step wrote: its least and greatest value and whether every
// value is finite. With a value that is not finite, low and high cover only
// what the comparisons saw and mean nothing; an empty plane has low above high.
struct PlaneRange {
    float low;
    float high;
    bool finite;
};

// The range of a plane's samples, or of `count` samples, on the calling
// thread; MergeRange widens `into` by `part`.
PlaneRange RangeOfSamples(const FloatPlane& plane);
PlaneRange RangeOfSamples(const float* samples, std::size_t count);
void MergeRange(PlaneRange& into, const PlaneRange& part);

class FilterEngine {
public:
    FilterEngine();
    // As FilterEngine() followed by SetThreads(count), without first
    // starting the threads of the default count.
    explicit FilterEngine(int count);
    ~FilterEngine();
    FilterEngine(const FilterEngine&) = delete;
    FilterEngine& operator=(const FilterEngine&) = delete;

    // Threads the work is spread over; 0 means all cores. Without a call,
    // SORVANE_THREADS (0 to kMaxFilterThreads) sets it, else all cores
    // (ThreadsForRun, filter/ThreadPolicy.h). The
    // results do not depend on it, only the speed does: no more threads run
    // than there are cores, and a worker the system cannot start leaves the
    // work to those that did (at worst the calling thread alone). The worker
    // threads are obtained here, never by a later call. std::invalid_argument
    // above kMaxFilterThreads; std::bad_alloc when memory is short.
    void SetThreads(int count);
    // The count in force, at least 1.
    int Threads() const;

    // The instruction-set targets this processor runs the kernels for, best
    // first; the engine starts with the first.
    static std::vector<std::int64_t> Targets();
    static std::string TargetName(std::int64_t target);
    // Runs the kernels of `target`, one of Targets() (for tests and benchmarks:
    // the results are the same on every target); 0 picks the best again.
    void ForceTarget(std::int64_t target);
    std::int64_t Target() const { return target_; }

    // One filter step on a plane: output (resized like current) gets exactly
    // what the three plain stages write with these parameters. Scratch that cannot be obtained
    // throws std::bad_alloc before any work starts, output then unchanged
    // unless it had to be resized. Returns the range of the output, found
    // while it is written.
    PlaneRange FilterStep(const FloatPlane& original, const FloatPlane& current, FloatPlane& output,
                          const FilterParameters& parameters);

    // display = red, green, blue interleaved, each divided by 255 (the quotient
    // in double precision rounded to float). Three planes of w x h and a
    // display of 3w x h, sized by the caller.
    void FillDisplay(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue, FloatPlane& display);

    // Copies each from[i] into to[i] (planes of one size, sized by the
    // caller) on the engine's threads. Fresh planes fault in as they are
    // written, which costs more than the copy itself: spread over the
    // threads, a large picture's planes are ready several times sooner.
    // With `ranges`, ranges[i] gets the range of from[i], taken as it is
    // copied; with `to` null, only the ranges are taken.
    void CopyPlanes(const FloatPlane* const* from, FloatPlane* const* to, std::size_t count,
                    PlaneRange* ranges = nullptr);
    // The range of a plane's samples, on the engine's threads (an empty plane
    // has low above high).
    PlaneRange RangeOf(const FloatPlane& plane);

    // to[i] = MaskBlend(original[i], filtered[i], mask) sample by sample
    // (core/MaskBlend.h), on the engine's threads; every plane of the mask's
    // size, sized by the caller. `to[i]` may be `filtered[i]` or `original[i]`.
    void BlendPlanes(const FloatPlane* const* original, const FloatPlane* const* filtered, const FloatPlane& mask,
                     FloatPlane* const* to, std::size_t count);

    // body(first, end) over pieces first .. end - 1 of 0 .. pieces - 1, spread
    // over the engine's threads, for per-pixel work outside the filter (the
    // masks of state/). The body must not throw.
    void Spread(std::int32_t pieces, const std::function<void(std::int32_t first, std::int32_t end)>& body);

    // Gives back the scratch storage (the picture went away).
    void Release();
    // Bytes of scratch storage held (for tests and benchmarks).
    std::size_t ScratchBytes() const;

private:
    struct Threading;
    struct Storage;

    int threads_;
    std::int64_t target_;
    std::unique_ptr<Threading> threading_;
    std::unique_ptr<Storage> storage_;
};

} // namespace sorvane
