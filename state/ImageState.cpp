// Loading, filtering and saving the picture, and trading its planes for undo.

#include "state/ImageState.h"

#include "core/MaskBlend.h"
#include "io/Bmp.h"
#include "io/FormatModule.h"
#include "io/Samples.h"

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

namespace {

// Copies between planes of equal size; never resizes.
void CopySamples(const FloatPlane& from, FloatPlane& to)
{
    if (from.data && to.data)
        std::memcpy(to.data.get(), from.data.get(), from.count() * sizeof(float));
}

class WaitCursor {
public:
    explicit WaitCursor(ShellServices& services) : services_(services) { services_.BeginWaitCursor(); }
    ~WaitCursor() { services_.EndWaitCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    ShellServices& services_;
};

bool SameSamples(const FloatPlane& a, const FloatPlane& b)
{
    return a.width == b.width && a.height == b.height &&
           (a.count() == 0 || std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0);
}

PlaneSet CopyOf(const FloatPlane& r, const FloatPlane& g, const FloatPlane& b)
{
    PlaneSet set;
    set.red.CopyFrom(r);
    set.green.CopyFrom(g);
    set.blue.CopyFrom(b);
    return set;
}

// Refills an output plane from its current plane without allocating (the
// sizes agree within one picture), clamped like a save would.
void RefillOutput(const FloatPlane& current, FloatPlane& output, bool clamped)
{
    if (output.width != current.width || output.height != current.height)
        output.Resize(current.size());
    if (current.count() != 0)
        std::memcpy(output.data.get(), current.data.get(), current.count() * sizeof(float));
    if (clamped)
        output.Clamp(0.0f, 255.0f);
}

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
    BytePlane(BytePlane&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)), count_(std::exchange(other.count_, 0)) {}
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

void AverageToGrey(FloatPlane& red, FloatPlane& green, FloatPlane& blue)
{
    const std::size_t n = red.count();
    for (std::size_t i = 0; i < n; ++i)
        red.data[i] = static_cast<float>(((double(green.data[i]) + double(red.data[i])) + double(blue.data[i])) / 3.0);
    CopySamples(red, green);
    CopySamples(red, blue);
}

FilterParameters ImageState::parameters() const
{
    return parameters_;
}

void ImageState::SetParameters(const FilterParameters& parameters)
{
    parameters_ = parameters;
}

bool ImageState::LoadFile(const std::filesystem::path& path)
{
    // Everything is built in planes of our own and taken over only when the
    // read and every sizing succeeded, so no failure leaves a half-loaded picture.
    // Beside the three original planes: current, output and the display's three floats.
    // Save-only: the outputs and a plane of scratch for the runs.
    const bool keepDisplay = !saveOnly_ && keepDisplay_;
    const std::uint64_t morePlaneBytesPerPixel =
        saveOnly_ ? 4 * (3 + 1) : shareCurrent_ ? 4 * (keepDisplay ? 3 : 0) : 4 * (3 + 3 + (keepDisplay ? 3 : 0));
    Result<Picture> loaded = LoadPicture(path, morePlaneBytesPerPixel);
    if (!loaded) {
        services_->ShowPictureError(loaded.error());
        return false;
    }
    Picture& picture = *loaded;
    FloatPlane origR = std::move(picture.red), origG = std::move(picture.green), origB = std::move(picture.blue);
    FloatPlane curR, curG, curB, outR, outG, outB, disp;
    const bool shared = !saveOnly_ && shareCurrent_;
    if (!saveOnly_ && !shared) {
        curR.Resize(origR.size());
        curG.Resize(origG.size());
        curB.Resize(origB.size());
    }
    // Outputs-only: the others are made as the run reaches their planes.
    const bool allOutputs = !(saveOnly_ && outputsOnly_) || origR.count() == 0;
    if (!shared)
        outR.Resize(origR.size());
    if (allOutputs && !shared) {
        outG.Resize(origG.size());
        outB.Resize(origB.size());
    }
    if (keepDisplay) {
        if (3 * std::int64_t(origR.width) > std::numeric_limits<std::int32_t>::max())
            throw std::bad_alloc();
        disp.Resize(3 * origR.width, origR.height);
    }

    if (monochrome_ != 0)
        AverageToGrey(origR, origG, origB);
    // The originals' ranges, for the bands of a stable run, are taken by
    // the copy that passes over them anyway.
    PlaneRange ranges[6];
    {
        const FloatPlane* from[] = {&origR, &origG, &origB, &origR, &origG, &origB};
        FloatPlane* to[] = {&outR, &outG, &outB, &curR, &curG, &curB};
        // Shared: the loaded planes are the outputs, nothing is copied.
        const std::size_t copies = !saveOnly_ ? (shared ? 0 : 6) : allOutputs ? 3 : 1;
        if (copies > 0)
            engine_.CopyPlanes(from, to, copies, ranges);
        // Outputs-only: the originals not copied still give their ranges.
        if (copies < 3)
            engine_.CopyPlanes(from + copies, nullptr, 3 - copies, ranges + copies);
    }
    std::string title = path.stem().string();

    if (shared) {
        outR = std::move(origR);
        outG = std::move(origG);
        outB = std::move(origB);
    }

    // Nothing below can fail.
    originalRed_ = std::move(origR);
    originalGreen_ = std::move(origG);
    originalBlue_ = std::move(origB);
    currentRed_ = std::move(curR);
    currentGreen_ = std::move(curG);
    currentBlue_ = std::move(curB);
    outputRed_ = std::move(outR);
    outputGreen_ = std::move(outG);
    outputBlue_ = std::move(outB);
    display_ = std::move(disp);
    currentInOutputs_ = shared;
    originalsInOutputs_ = shared;
    currentIsOriginal_ = false;
    fileTitle_ = std::move(title);
    loadedFormat_ = std::move(picture.format);
    metadata_ = std::move(picture.metadata);
    alpha_ = std::move(picture.alpha);
    engine_.Release(); // sized for the previous picture
    stepScratch_ = FloatPlane();
    for (int c = 0; c < 3; ++c)
        bands_[c] = StableBandOf(ranges[c]);
    bandsKnown_ = true;
    mask_ = FloatPlane(); // it belonged to the previous picture

    FillDisplay();
    services_->UpdateTitle();
    services_->RedrawView();
    return true;
}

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
            throw std::logic_error("an outputs-only run goes plane by plane: it cannot stop or report between iterations");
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

void ImageState::SeparateForRunPlanes()
{
    if (currentIsOriginal_ && currentInOutputs_)
        return; // done already (SeparateForRun)
    if (originalsInOutputs_ && shareCurrent_ && !saveOnly_ && !HasMask()) {
        SeparateOriginals();
        currentIsOriginal_ = true;
        return;
    }
    SeparateCurrent();
}

void ImageState::SeparateCurrent()
{
    currentIsOriginal_ = false;
    if (!currentInOutputs_)
        return;
    // Every plane first, so that a failure changes nothing; copied on the
    // engine's threads, which also spreads the first touches of fresh pages.
    const bool originals = originalsInOutputs_;
    FloatPlane planes[6];
    for (int p = 0; p < (originals ? 6 : 3); ++p)
        planes[p].Resize(outputRed_.size());
    const FloatPlane* from[] = {&outputRed_, &outputGreen_, &outputBlue_, &outputRed_, &outputGreen_, &outputBlue_};
    FloatPlane* to[] = {&planes[0], &planes[1], &planes[2], &planes[3], &planes[4], &planes[5]};
    engine_.CopyPlanes(from, to, originals ? 6 : 3);
    currentRed_ = std::move(planes[0]);
    currentGreen_ = std::move(planes[1]);
    currentBlue_ = std::move(planes[2]);
    currentInOutputs_ = false;
    if (originals) {
        originalRed_ = std::move(planes[3]);
        originalGreen_ = std::move(planes[4]);
        originalBlue_ = std::move(planes[5]);
        originalsInOutputs_ = false;
    }
}

void ImageState::SeparateOriginals()
{
    if (!originalsInOutputs_)
        return;
    FloatPlane planes[3];
    for (FloatPlane& plane : planes)
        plane.Resize(outputRed_.size());
    const FloatPlane* from[] = {&outputRed_, &outputGreen_, &outputBlue_};
    FloatPlane* to[] = {&planes[0], &planes[1], &planes[2]};
    engine_.CopyPlanes(from, to, 3);
    originalRed_ = std::move(planes[0]);
    originalGreen_ = std::move(planes[1]);
    originalBlue_ = std::move(planes[2]);
    originalsInOutputs_ = false;
}

void ImageState::JoinCurrent() noexcept
{
    if (!shareCurrent_ || saveOnly_ || currentInOutputs_ || HasMask() || currentRed_.empty())
        return;
    if (!(SameSamples(outputRed_, currentRed_) && SameSamples(outputGreen_, currentGreen_) &&
          SameSamples(outputBlue_, currentBlue_)))
        return; // clamped by a save
    currentRed_ = FloatPlane();
    currentGreen_ = FloatPlane();
    currentBlue_ = FloatPlane();
    currentInOutputs_ = true;
    // Kept in the plane cache they would stay resident beside the picture.
    ReleaseCachedPlanes();
}

void ImageState::ShareCurrent() noexcept
{
    currentRed_ = FloatPlane();
    currentGreen_ = FloatPlane();
    currentBlue_ = FloatPlane();
    currentInOutputs_ = true;
    ReleaseCachedPlanes();
}

void ImageState::RestoreOutputFromCurrent() noexcept
{
    const auto restore = [](const FloatPlane& current, FloatPlane& output) {
        // Only equal sizes, so this never allocates while storage is short.
        if (output.width == current.width && output.height == current.height)
            CopySamples(current, output);
    };
    restore(currentRed_, outputRed_);
    restore(currentGreen_, outputGreen_);
    restore(currentBlue_, outputBlue_);
    if (HasMask() && !saveOnly_ && mask_.count() == currentRed_.count()) {
        try {
            BlendOutputs(); // planes of one size: nothing to allocate
        } catch (...) {
        }
    }
}

void ImageState::BlendOutputs()
{
    if (outputRed_.empty() || currentInOutputs_)
        return; // (with a mask the current planes are apart)
    if (saveOnly_ && currentRed_.empty()) {
        if (!HasMask())
            return; // the outputs are the filter's own planes
        // The filter's planes move apart, for a later run or another mask.
        FloatPlane r, g, b;
        r.Resize(outputRed_.size());
        g.Resize(outputGreen_.size());
        b.Resize(outputBlue_.size());
        currentRed_ = std::move(outputRed_);
        currentGreen_ = std::move(outputGreen_);
        currentBlue_ = std::move(outputBlue_);
        outputRed_ = std::move(r);
        outputGreen_ = std::move(g);
        outputBlue_ = std::move(b);
    }
    const FloatPlane* filtered[] = {&currentRed_, &currentGreen_, &currentBlue_};
    FloatPlane* to[] = {&outputRed_, &outputGreen_, &outputBlue_};
    if (!HasMask()) {
        engine_.CopyPlanes(filtered, to, 3);
        return;
    }
    const FloatPlane* original[] = {&originalRed_, &originalGreen_, &originalBlue_};
    engine_.BlendPlanes(original, filtered, mask_, to, 3);
}

void ImageState::KeepOnlyOutputs()
{
    if (!saveOnly_)
        return; // the window's state shows and undoes from all its planes
    originalRed_ = FloatPlane();
    originalGreen_ = FloatPlane();
    originalBlue_ = FloatPlane();
    currentRed_ = FloatPlane();
    currentGreen_ = FloatPlane();
    currentBlue_ = FloatPlane();
    mask_ = FloatPlane();
    stepScratch_ = FloatPlane();
    engine_.Release();
}

void ImageState::SetMask(FloatPlane mask)
{
    const bool beforeRun = saveOnly_ && outputsOnly_;
    if (beforeRun && !mask.empty() && !CanFilter())
        throw std::logic_error("an outputs-only state takes its mask before its run");
    if (!mask.empty() && (mask.width != originalRed().width || mask.height != originalRed().height))
        throw std::invalid_argument("the mask is " + std::to_string(mask.width) + "x" + std::to_string(mask.height) +
                                    ", the picture " + std::to_string(originalRed().width) + "x" +
                                    std::to_string(originalRed().height));
    if (beforeRun) {
        // The outputs still hold the originals, which any mask shows as they
        // are: the run blends each plane as soon as it is done.
        mask_ = std::move(mask);
        return;
    }
    if (!mask.empty())
        SeparateCurrent(); // the blend overwrites the outputs
    FloatPlane previous = std::move(mask_);
    mask_ = std::move(mask);
    try {
        BlendOutputs();
    } catch (...) {
        mask_ = std::move(previous);
        throw;
    }
    JoinCurrent();
    FillDisplay();
    services_->RedrawView();
}

void ImageState::EditMask(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                          const std::function<void(FloatPlane&)>& edit)
{
    if (!HasMask() || saveOnly_)
        return;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, mask_.width);
    y1 = std::min(y1, mask_.height);
    edit(mask_);
    if (x0 >= x1 || y0 >= y1 || outputRed_.width != mask_.width || outputRed_.height != mask_.height)
        return;
    const FloatPlane* original[] = {&originalRed_, &originalGreen_, &originalBlue_};
    const FloatPlane* filtered[] = {&currentRed_, &currentGreen_, &currentBlue_};
    FloatPlane* to[] = {&outputRed_, &outputGreen_, &outputBlue_};
    const bool display = display_.width == 3 * mask_.width && display_.height == mask_.height;
    for (std::int32_t y = y0; y < y1; ++y) {
        const float* m = mask_.row(y);
        for (int c = 0; c < 3; ++c) {
            const float* o = original[c]->row(y);
            const float* f = filtered[c]->row(y);
            float* out = to[c]->row(y);
            for (std::int32_t x = x0; x < x1; ++x)
                out[x] = MaskBlend(o[x], f[x], m[x]);
        }
        if (display) {
            float* d = display_.row(y);
            for (std::int32_t x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c)
                    d[3 * x + c] = float(double(to[c]->row(y)[x]) / 255.0);
        }
    }
}

bool ImageState::SaveFile(const std::filesystem::path& path, const SaveOptions& options)
{
    OutputSet single;
    return SaveFile(path, single, options);
}

bool ImageState::SaveFile(const std::filesystem::path& path, OutputSet& together, const SaveOptions& options)
{
    saveNotes_.clear();
    const std::string format = OutputFormatForPath(path, loadedFormat_.format);
    // Without the format module no extension but ".bmp" is known, and a
    // ".png" must not quietly become a BMP file. Out of memory loading it
    // throws, as for any save.
    if (format == "bmp" && !path.extension().empty() && OutputFormatForPath(path, std::string()) != "bmp") {
        if (const Result<const formats::Interface*> module = formats::ModuleForPicture(); !module) {
            services_->ShowPictureError({bmp::CannotWriteFile, path, "cannot write: " + module.error().reason});
            return false;
        }
    }
    if (ClampsOnSave(format)) {
        PrepareSave(path);
        outputRed_.Clamp(0.0f, 255.0f);
        outputGreen_.Clamp(0.0f, 255.0f);
        outputBlue_.Clamp(0.0f, 255.0f);
    }
    if (format == "bmp") {
        Result<void> written = WriteBmp(path, outputRed_, outputGreen_, outputBlue_, &together);
        if (!written) {
            const PictureError& error = written.error();
            services_->ShowPictureError({error.status, error.file, error.reason});
            return false;
        }
        saveNotes_ = std::move(written.notes);
        return true;
    }
    Result<void> written = WritePicture(path, format, outputRed_, outputGreen_, outputBlue_, alpha_, loadedFormat_,
                                        metadata_, options, &together);
    if (!written) {
        const PictureError& error = written.error();
        services_->ShowPictureError({bmp::CannotWriteFile, error.file, error.reason});
        return false;
    }
    saveNotes_ = std::move(written.notes);
    return true;
}

bool ImageState::ClampsOnSave(const std::string& format) const
{
    const SampleDepth depth = format == "bmp" ? SampleDepth::UInt8 : OutputDepth(format, loadedFormat_.depth);
    return depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16;
}

void ImageState::PrepareSave(const std::filesystem::path& path)
{
    if (!currentInOutputs_ || !ClampsOnSave(OutputFormatForPath(path, loadedFormat_.format)))
        return;
    // Clamping the outputs in place must leave the current planes (and
    // originals) alone.
    const auto inRange = [](const FloatPlane& plane) {
        for (std::size_t i = 0; i < plane.count(); ++i)
            if (!(plane.data[i] >= 0.0f && plane.data[i] <= 255.0f))
                return false;
        return true;
    };
    if (!(inRange(outputRed_) && inRange(outputGreen_) && inRange(outputBlue_)))
        SeparateCurrent();
}

void ImageState::ApplyMonochrome(std::int32_t newValue)
{
    if (monochrome_ == 0 && newValue != 0 && originalsInOutputs_) {
        // Originals, current planes and outputs are one: grey once.
        AverageToGrey(outputRed_, outputGreen_, outputBlue_);
        bandsKnown_ = false;
        FillDisplay();
        services_->RedrawView();
    } else if (monochrome_ == 0 && newValue != 0) {
        AverageToGrey(originalRed_, originalGreen_, originalBlue_);
        bandsKnown_ = false;
        if (saveOnly_ && currentRed_.empty()) {
            if (outputGreen_.empty()) // outputs-only, before its run
                CopySamples(originalRed_, outputRed_);
            else
                AverageToGrey(outputRed_, outputGreen_, outputBlue_);
        } else if (currentInOutputs_) {
            AverageToGrey(outputRed_, outputGreen_, outputBlue_);
        } else {
            AverageToGrey(currentRed_, currentGreen_, currentBlue_);
            BlendOutputs();
            JoinCurrent();
        }
        FillDisplay();
        services_->RedrawView();
    }
    monochrome_ = newValue;
}

PlaneSet ImageState::CopyCurrent() const
{
    return CopyOf(currentRed(), currentGreen(), currentBlue());
}

PlaneSet ImageState::CopyOriginals() const
{
    return CopyOf(originalRed(), originalGreen(), originalBlue());
}

bool ImageState::OutputClamped() const
{
    if (currentInOutputs_)
        return false;
    if (HasMask() && mask_.count() == currentRed_.count() && outputRed_.count() == currentRed_.count()) {
        const FloatPlane* filtered[] = {&currentRed_, &currentGreen_, &currentBlue_};
        const FloatPlane* original[] = {&originalRed_, &originalGreen_, &originalBlue_};
        const FloatPlane* output[] = {&outputRed_, &outputGreen_, &outputBlue_};
        for (int p = 0; p < 3; ++p)
            for (std::size_t i = 0; i < mask_.count(); ++i) {
                const float blended = MaskBlend(original[p]->data[i], filtered[p]->data[i], mask_.data[i]);
                if (std::memcmp(&blended, &output[p]->data[i], sizeof(float)) != 0)
                    return true;
            }
        return false;
    }
    return !(SameSamples(outputRed_, currentRed_) && SameSamples(outputGreen_, currentGreen_) &&
             SameSamples(outputBlue_, currentBlue_));
}

void ImageState::Exchange(PlaneSet& current, PlaneSet* originals, std::optional<std::int32_t>& monochrome,
                          bool outputClamped)
{
    // The outputs change below: the originals keep their own planes.
    SeparateOriginals();
    currentIsOriginal_ = false;
    if (currentInOutputs_) {
        // No mask while the outputs hold the current planes.
        if (!outputClamped) {
            std::swap(outputRed_, current.red);
            std::swap(outputGreen_, current.green);
            std::swap(outputBlue_, current.blue);
            if (originals != nullptr) {
                bandsKnown_ = false;
                std::swap(originalRed_, originals->red);
                std::swap(originalGreen_, originals->green);
                std::swap(originalBlue_, originals->blue);
            }
            if (monochrome)
                std::swap(monochrome_, *monochrome);
            FillDisplay();
            return;
        }
        // Clamped outputs come apart from the current planes: their storage
        // first, so that a failure changes nothing.
        FloatPlane r, g, b;
        r.Resize(current.red.size());
        g.Resize(current.green.size());
        b.Resize(current.blue.size());
        currentRed_ = std::exchange(outputRed_, std::move(r));
        currentGreen_ = std::exchange(outputGreen_, std::move(g));
        currentBlue_ = std::exchange(outputBlue_, std::move(b));
        currentInOutputs_ = false;
    }
    std::swap(currentRed_, current.red);
    std::swap(currentGreen_, current.green);
    std::swap(currentBlue_, current.blue);
    if (originals != nullptr) {
        bandsKnown_ = false;
        std::swap(originalRed_, originals->red);
        std::swap(originalGreen_, originals->green);
        std::swap(originalBlue_, originals->blue);
    }
    if (monochrome)
        std::swap(monochrome_, *monochrome);
    if (HasMask() && (mask_.width != currentRed_.width || mask_.height != currentRed_.height))
        mask_ = FloatPlane();
    RefillOutput(currentRed_, outputRed_, false);
    RefillOutput(currentGreen_, outputGreen_, false);
    RefillOutput(currentBlue_, outputBlue_, false);
    if (HasMask())
        BlendOutputs();
    if (outputClamped) {
        outputRed_.Clamp(0.0f, 255.0f);
        outputGreen_.Clamp(0.0f, 255.0f);
        outputBlue_.Clamp(0.0f, 255.0f);
    }
    JoinCurrent();
    FillDisplay();
}

FloatPlane ImageState::ProduceDisplay()
{
    FloatPlane display;
    if (outputRed_.empty() || outputRed_.height == 0)
        return display;
    if (3 * std::int64_t(outputRed_.width) > std::numeric_limits<std::int32_t>::max())
        throw std::bad_alloc();
    display.Resize(3 * outputRed_.width, outputRed_.height);
    engine_.FillDisplay(outputRed_, outputGreen_, outputBlue_, display);
    return display;
}

void ImageState::FillDisplay()
{
    if (outputRed_.height == 0 || display_.empty())
        return;
    // Each sample as float(double(sample) / 255.0), rows spread over the cores.
    engine_.FillDisplay(outputRed_, outputGreen_, outputBlue_, display_);
}

} // namespace sorvane
