// Filtering the picture: the interleaved run and the plane-by-plane run with its byte planes.

#include "state/ImageState.h"

#include "io/Samples.h"
#include "state/ImageStateParts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

namespace sorvane {

using detail::CopySamples;

namespace {

class WaitCursor {
public:
    explicit WaitCursor(ShellServices& services) : services_(services) { services_.BeginWaitCursor(); }
    ~WaitCursor() { services_.EndWaitCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    ShellServices& services_;
};

// A plane held as bytes, in memory of its own: freed, it goes back to the
// system at once (from the heap it could stay resident beside the planes
// that come next).
class BytePlane {
public:
    BytePlane() = default;
    explicit BytePlane(std::size_t count) : count_(count)
    {
        if (count == 0)
            return;
        void* p = ::mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        bytes_ = static_cast<std::uint8_t*>(p);
    }
    BytePlane(BytePlane&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), count_(std::exchange(other.count_, 0))
    {
    }
    BytePlane& operator=(BytePlane&& other) noexcept
    {
        if (this != &other) {
            Free();
            bytes_ = std::exchange(other.bytes_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~BytePlane() { Free(); }

    bool empty() const { return bytes_ == nullptr; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::size_t size() const { return count_; }

private:
    void Free() noexcept
    {
        if (bytes_ != nullptr)
            ::munmap(bytes_, count_);
        bytes_ = nullptr;
        count_ = 0;
    }
    std::uint8_t* bytes_ = nullptr;
    std::size_t count_ = 0;
};

// body(begin, end) over the samples 0 .. count - 1 in pieces of 1 Mi, on
// the engine's threads: the conversions below are bound by memory.
void SpreadSamples(FilterEngine& engine, std::size_t count, const std::function<void(std::size_t, std::size_t)>& body)
{
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    const std::size_t pieces = (count + kPiece - 1) / kPiece;
    if (pieces > std::size_t(std::numeric_limits<std::int32_t>::max()))
        throw std::bad_alloc();
    engine.Spread(std::int32_t(pieces), [&](std::int32_t first, std::int32_t end) {
        body(std::size_t(first) * kPiece, std::min(count, std::size_t(end) * kPiece));
    });
}

// The plane as bytes when every sample is one of 0 .. 255 exactly (an 8-bit
// picture as loaded), so that the bytes give back the same bits; else empty.
BytePlane ExactBytes(FilterEngine& engine, const FloatPlane& plane)
{
    BytePlane bytes(plane.count());
    std::atomic<bool> exact{true};
    SpreadSamples(engine, bytes.size(), [&](std::size_t begin, std::size_t end) {
        bool all = true;
        for (std::size_t i = begin; i < end; ++i) {
            const float v = plane.data[i];
            const auto b = static_cast<std::uint8_t>(v >= 0.0f && v <= 255.0f ? v : 0.0f);
            const float back = float(b);
            all &= std::memcmp(&back, &v, sizeof v) == 0; // also -0 and NaN
            bytes[i] = b;
        }
        if (!all)
            exact.store(false);
    });
    return exact.load() ? std::move(bytes) : BytePlane();
}

// The bytes an 8-bit save stores for the plane: as whole numbers, they save
// as themselves.
BytePlane SavedBytes(FilterEngine& engine, const FloatPlane& plane)
{
    BytePlane bytes(plane.count());
    SpreadSamples(engine, bytes.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            bytes[i] = SampleToByte(std::clamp(plane.data[i], 0.0f, 255.0f));
    });
    return bytes;
}

// A mask sample as an 8-bit mask file gives it (white 1, black 0).
float MaskFromByte(std::uint8_t b)
{
    const float v = float(b);
    return !(v > 0.0f) ? 0.0f : v >= 255.0f ? 1.0f : static_cast<float>(double(v) / 255.0);
}

// The mask as bytes when every sample is MaskFromByte of one (a mask read
// from an 8-bit file), so that the bytes give back the same bits; else empty.
BytePlane ExactMaskBytes(FilterEngine& engine, const FloatPlane& mask)
{
    BytePlane bytes(mask.count());
    std::atomic<bool> exact{true};
    SpreadSamples(engine, bytes.size(), [&](std::size_t begin, std::size_t end) {
        bool all = exact.load(std::memory_order_relaxed);
        for (std::size_t i = begin; i < end && all; ++i) {
            const float m = mask.data[i];
            const auto b = static_cast<std::uint8_t>(m >= 0.0f && m <= 1.0f ? m * 255.0f + 0.5f : 0.0f);
            const float back = MaskFromByte(b);
            all = std::memcmp(&back, &m, sizeof m) == 0;
            bytes[i] = b;
        }
        if (!all)
            exact.store(false);
    });
    return exact.load() ? std::move(bytes) : BytePlane();
}

// The mask out of its bytes into `to` (a plane of scratch), for the blend.
void MaskFromBytes(FilterEngine& engine, const BytePlane& mask, FloatPlane::Size size, FloatPlane& to)
{
    std::array<float, 256> weight;
    for (int b = 0; b < 256; ++b)
        weight[std::size_t(b)] = MaskFromByte(std::uint8_t(b));
    to.Resize(size);
    SpreadSamples(engine, mask.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            to.data[i] = weight[mask[i]];
    });
}

void FromBytes(FilterEngine& engine, const BytePlane& bytes, FloatPlane::Size size, FloatPlane& plane)
{
    plane.Resize(size);
    SpreadSamples(engine, bytes.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            plane.data[i] = float(bytes[i]);
    });
}

} // namespace

std::int32_t ImageState::RunFilter(const FilterRunControl& control)
{
    WaitCursor cursor(*services_);
    unstable_.reset();
    // The filter stages cannot work on empty planes (no picture, or a file
    // that loaded as 0 x N).
    if (!CanFilter())
        return 0;
    // The run steps from the current planes into the outputs: apart while it
    // goes. A picture not filtered yet starts from its originals instead and
    // has current planes of its own only once an iteration is kept before
    // another (none in a run of one iteration).
    SeparateForRunPlanes();
    const bool fromOriginals = currentIsOriginal_ && currentInOutputs_;
    currentIsOriginal_ = false;
    if (fromOriginals)
        currentInOutputs_ = false; // empty until the run fills them
    // Without a mask the outputs are the current planes once an iteration is
    // kept (and a run from the originals restores them there): the last
    // iteration needs no copy. A run that kept none leaves outputs that a
    // save may have clamped, which are compared.
    const bool shares = shareCurrent_ && !saveOnly_ && !HasMask();
    std::int32_t kept = 0;
    struct Join {
        ImageState& state;
        bool shares;
        bool fromOriginals;
        const std::int32_t& kept;
        ~Join()
        {
            if (shares && (kept > 0 || fromOriginals))
                state.ShareCurrent();
            else
                state.JoinCurrent();
        }
    } join{*this, shares, fromOriginals, kept};
    const auto restore = [&]() noexcept {
        if (fromOriginals && kept == 0) {
            CopySamples(originalRed_, outputRed_);
            CopySamples(originalGreen_, outputGreen_);
            CopySamples(originalBlue_, outputBlue_);
        } else {
            RestoreOutputFromCurrent();
        }
    };
    if (!bandsKnown_) {
        // The originals changed since they were loaded (or were set by hand).
        const FloatPlane* originals[] = {&originalRed_, &originalGreen_, &originalBlue_};
        for (int c = 0; c < 3; ++c)
            bands_[c] = StableBandOf(engine_.RangeOf(*originals[c]));
        bandsKnown_ = true;
    }
    if (saveOnly_ && outputsOnly_) {
        if (control.stop != nullptr || control.iterationDone)
            throw std::logic_error(
                "an outputs-only run goes plane by plane: it cannot stop or report between iterations");
        return RunPlaneByPlane(control);
    }
    if (saveOnly_ && !currentRed_.empty()) {
        // A masked save-only run kept the filter's planes apart: they are the
        // outputs again, to filter in place; the blend is made afresh at the end.
        std::swap(outputRed_, currentRed_);
        std::swap(outputGreen_, currentGreen_);
        std::swap(outputBlue_, currentBlue_);
        currentRed_ = FloatPlane();
        currentGreen_ = FloatPlane();
        currentBlue_ = FloatPlane();
    }
    // The structure tensor, the diffusion tensor and the step, fused by the
    // engine: the same output bits without the tensors' round trips through
    // memory. One plane stands for all three in monochrome mode; save-only
    // runs filter each output plane into the scratch and trade the two.
    const bool one = FiltersOnePlane();
    FloatPlane* originals[] = {&originalRed_, &originalGreen_, &originalBlue_};
    FloatPlane* currents[] = {&currentRed_, &currentGreen_, &currentBlue_};
    FloatPlane* outputs[] = {&outputRed_, &outputGreen_, &outputBlue_};
    RunPlane planes[3];
    const std::size_t count = one ? 1 : 3;
    if (saveOnly_)
        stepScratch_.Resize(outputRed_.size());
    for (std::size_t c = 0; c < count; ++c) {
        planes[c].original = originals[c];
        planes[c].current = saveOnly_ ? outputs[c] : currents[c];
        planes[c].output = saveOnly_ ? &stepScratch_ : outputs[c];
        planes[c].band = bands_[c];
        planes[c].start = fromOriginals ? originals[c] : nullptr;
    }
    FilterRunControl run = control;
    run.iterationStarting = [&](std::int32_t index, std::int32_t total) {
        services_->IterationStarting(index, total);
        if (control.iterationStarting)
            control.iterationStarting(index, total);
    };
    run.iterationDone = [&](std::int32_t done, std::int32_t total) {
        kept = done;
        if (one) {
            CopySamples(outputRed_, outputGreen_);
            CopySamples(outputRed_, outputBlue_);
            CopySamples(currentRed_, currentGreen_); // (none in a save-only state)
            CopySamples(currentRed_, currentBlue_);
        }
        if (!saveOnly_ && HasMask())
            BlendOutputs();
        FillDisplay();
        services_->RedrawView();
        if (control.iterationDone)
            control.iterationDone(done, total);
    };
    FilterRunOutcome outcome;
    try {
        outcome = RunFilterIterations(engine_, parameters_, iterations_, std::span<const RunPlane>(planes, count),
                                      saveOnly_ ? Advance::SwapEachPlane
                                      : shares  ? Advance::CopyBeforeLast
                                                : Advance::Copy,
                                      run);
    } catch (...) {
        // A stage that fails may leave an output plane half computed (rows
        // solved, columns not) or one colour an iteration ahead. Put the
        // output planes back to the last completed iteration, which the
        // current planes and the display still hold, so that Save never
        // writes a half-filtered picture.
        restore();
        throw;
    }
    if (outcome.unstable) {
        // As after a failure: the outputs of the last completed iteration,
        // which the display still shows.
        restore();
        unstable_ = outcome.unstable;
    } else if (saveOnly_ && HasMask()) {
        BlendOutputs();
    }
    return outcome.done;
}

std::int32_t ImageState::RunPlaneByPlane(const FilterRunControl& control)
{
    // The planes are independent of one another: the same bits as the
    // iterations taken in turn over all three. Without space control the
    // filter never reads the original, so the plane itself is all it needs.
    // A freed plane goes to the plane cache and comes straight back as the
    // next plane, so its pages are not faulted in again.
    FloatPlane* const originals[] = {&originalRed_, &originalGreen_, &originalBlue_};
    FloatPlane* const outputs[] = {&outputRed_, &outputGreen_, &outputBlue_};
    const FloatPlane::Size size = originalRed_.size();
    const int planes = FiltersOnePlane() ? 1 : 3;
    const std::int32_t iterations = std::max(iterations_, 0);
    const bool spaceControl = parameters_.spaceControl && iterations > 0;
    // A mask blends each plane with its original as soon as the plane is
    // done, so the original stays until then even where the filter needs
    // none.
    const bool masked = HasMask();
    const bool keepOriginal = spaceControl || masked;
    // A mask read from an 8-bit file waits as its bytes.
    BytePlane maskBytes;
    try {
        if (masked && !(maskBytes = ExactMaskBytes(engine_, mask_)).empty())
            mask_ = FloatPlane();
        if (planes == 1) {
            // Monochrome and grey pictures hold three copies of one plane.
            originalGreen_ = FloatPlane();
            originalBlue_ = FloatPlane();
        }
        std::optional<UnstableIteration> unstable;
        // Planes held as bytes: originals still to come, outputs done.
        BytePlane bytes[3];
        if (savedAsBytes_ && iterations > 0)
            for (int p = 1; p < planes; ++p)
                if (!(bytes[p] = ExactBytes(engine_, *originals[p])).empty())
                    *originals[p] = FloatPlane();
        if (!keepOriginal)
            originalRed_ = FloatPlane();
        // Kept in the cache, the planes given back would stay resident all
        // along (without iterations nothing more is obtained).
        if (iterations > 0)
            ReleaseCachedPlanes();
        for (int p = 0; p < planes; ++p) {
            FloatPlane& original = *originals[p];
            FloatPlane& output = *outputs[p];
            if (p > 0) {
                // Without the original kept, it becomes the output itself.
                if (!keepOriginal && !bytes[p].empty()) {
                    FromBytes(engine_, bytes[p], size, output);
                    bytes[p] = {};
                } else if (!keepOriginal) {
                    output = std::move(original);
                }
                if (keepOriginal) {
                    output.Resize(size);
                    const FloatPlane* from[] = {&original};
                    FloatPlane* to[] = {&output};
                    engine_.CopyPlanes(from, to, 1);
                }
            }
            // The same loop and band check as the interleaved run. The run
            // goes unstable at the first iteration any plane leaves its
            // band, the first plane on a tie: a later plane need only go as
            // far as the iteration before the earliest found so far.
            const std::int32_t limit = unstable ? unstable->iteration - 1 : iterations;
            if (limit > 0) {
                FilterRunControl run;
                run.threads = control.threads;
                if (p == planes - 1) {
                    run.iterationStarting = [&](std::int32_t index, std::int32_t) {
                        services_->IterationStarting(index, iterations);
                        if (control.iterationStarting)
                            control.iterationStarting(index, iterations);
                    };
                    run.iterationDone = [&](std::int32_t, std::int32_t) { services_->RedrawView(); };
                }
                stepScratch_.Resize(size);
                // Without space control the step never reads the original:
                // the plane stands in for it.
                const RunPlane plane{spaceControl ? &original : &output, &output, &stepScratch_, bands_[p]};
                const FilterRunOutcome outcome = RunFilterIterations(
                    engine_, parameters_, limit, std::span<const RunPlane>(&plane, 1), Advance::Swap, run);
                if (outcome.unstable) {
                    unstable = outcome.unstable;
                    unstable->plane = std::size_t(p);
                }
            }
            if (masked && !unstable) {
                // A mask held as bytes comes back into the step's scratch,
                // idle between planes.
                if (!maskBytes.empty())
                    MaskFromBytes(engine_, maskBytes, size, stepScratch_);
                const FloatPlane* from[] = {&original};
                const FloatPlane* filtered[] = {&output};
                FloatPlane* to[] = {&output};
                engine_.BlendPlanes(from, filtered, maskBytes.empty() ? mask_ : stepScratch_, to, 1);
            }
            original = FloatPlane();
            if (p == planes - 1) {
                mask_ = FloatPlane();
                maskBytes = {};
            }
            if (planeDone_)
                planeDone_(p, output);
            // Kept for the filter or the blend, the next original out of its
            // bytes into the storage just freed, before this plane's bytes
            // are made: never three byte planes at once. (Otherwise this
            // plane's storage is the next one's.)
            if (keepOriginal && p + 1 < planes && !bytes[p + 1].empty()) {
                FromBytes(engine_, bytes[p + 1], size, *originals[p + 1]);
                bytes[p + 1] = {};
            }
            if (savedAsBytes_ && iterations > 0 && p < planes - 1) {
                bytes[p] = SavedBytes(engine_, output);
                output = FloatPlane();
            }
        }
        stepScratch_ = FloatPlane();
        engine_.Release();
        if (unstable) {
            // The planes stand at different iterations: nothing to save.
            unstable_ = unstable;
            KeepOnlyOutputs();
            outputRed_ = FloatPlane();
            outputGreen_ = FloatPlane();
            outputBlue_ = FloatPlane();
            return unstable->iteration - 1;
        }
        for (int p = 0; p < planes; ++p)
            if (!bytes[p].empty())
                FromBytes(engine_, bytes[p], size, *outputs[p]);
        if (planes == 1) {
            outputGreen_.CopyFrom(outputRed_);
            outputBlue_.CopyFrom(outputRed_);
        }
    } catch (...) {
        // Some planes are gone or half filtered: nothing is left to save.
        KeepOnlyOutputs();
        outputRed_ = FloatPlane();
        outputGreen_ = FloatPlane();
        outputBlue_ = FloatPlane();
        throw;
    }
    KeepOnlyOutputs();
    return iterations;
}

} // namespace sorvane
