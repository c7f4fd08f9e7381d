// Loading, filtering and saving the picture, and trading its planes for undo.

#include "state/ImageState.h"

#include "core/MaskBlend.h"
#include "io/Bmp.h"
#include "io/FormatModule.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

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
    const std::uint64_t morePlaneBytesPerPixel = saveOnly_ ? 4 * (3 + 1) : 4 * (3 + 3 + 3);
    Result<Picture> loaded = LoadPicture(path, morePlaneBytesPerPixel);
    if (!loaded) {
        services_->ShowPictureError(loaded.error());
        return false;
    }
    Picture& picture = *loaded;
    FloatPlane origR = std::move(picture.red), origG = std::move(picture.green), origB = std::move(picture.blue);
    FloatPlane curR, curG, curB, outR, outG, outB, disp;
    if (!saveOnly_) {
        curR.Resize(origR.size());
        curG.Resize(origG.size());
        curB.Resize(origB.size());
    }
    outR.Resize(origR.size());
    outG.Resize(origG.size());
    outB.Resize(origB.size());
    if (!saveOnly_) {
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
        engine_.CopyPlanes(from, to, saveOnly_ ? 3 : 6, ranges);
    }
    std::string title = path.stem().string();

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
    if (!bandsKnown_) {
        // The originals changed since they were loaded (or were set by hand).
        for (int c = 0; c < 3; ++c)
            bands_[c] = StableBandOf(engine_.RangeOf(*originals[c]));
        bandsKnown_ = true;
    }
    for (std::size_t c = 0; c < count; ++c) {
        planes[c].original = originals[c];
        planes[c].current = saveOnly_ ? outputs[c] : currents[c];
        planes[c].output = saveOnly_ ? &stepScratch_ : outputs[c];
        planes[c].band = bands_[c];
    }
    FilterRunControl run = control;
    run.iterationStarting = [&](std::int32_t index, std::int32_t total) {
        services_->IterationStarting(index, total);
        if (control.iterationStarting)
            control.iterationStarting(index, total);
    };
    run.iterationDone = [&](std::int32_t done, std::int32_t total) {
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
                                      saveOnly_ ? Advance::SwapEachPlane : Advance::Copy, run);
    } catch (...) {
        // A stage that fails may leave an output plane half computed (rows
        // solved, columns not) or one colour an iteration ahead. Put the
        // output planes back to the last completed iteration, which the
        // current planes and the display still hold, so that Save never
        // writes a half-filtered picture.
        RestoreOutputFromCurrent();
        throw;
    }
    if (outcome.unstable) {
        // As after a failure: the outputs of the last completed iteration,
        // which the display still shows.
        RestoreOutputFromCurrent();
        unstable_ = outcome.unstable;
    } else if (saveOnly_ && HasMask()) {
        BlendOutputs();
    }
    return outcome.done;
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
    if (outputRed_.empty())
        return;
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

void ImageState::SetMask(FloatPlane mask)
{
    if (!mask.empty() && (mask.width != originalRed_.width || mask.height != originalRed_.height))
        throw std::invalid_argument("the mask is " + std::to_string(mask.width) + "x" + std::to_string(mask.height) +
                                    ", the picture " + std::to_string(originalRed_.width) + "x" +
                                    std::to_string(originalRed_.height));
    FloatPlane previous = std::move(mask_);
    mask_ = std::move(mask);
    try {
        BlendOutputs();
    } catch (...) {
        mask_ = std::move(previous);
        throw;
    }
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
    if (std::string why; format == "bmp" && !path.extension().empty() &&
                         OutputFormatForPath(path, std::string()) != "bmp" &&
                         formats::ModuleForPicture(why) == nullptr) {
        services_->ShowPictureError({bmp::CannotWriteFile, path, "cannot write: " + why});
        return false;
    }
    FileError error;
    const SampleDepth depth = format == "bmp" ? SampleDepth::UInt8 : OutputDepth(format, loadedFormat_.depth);
    if (depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16) {
        outputRed_.Clamp(0.0f, 255.0f);
        outputGreen_.Clamp(0.0f, 255.0f);
        outputBlue_.Clamp(0.0f, 255.0f);
    }
    if (format == "bmp") {
        BmpStatus status = bmp::NotSet;
        if (!WriteBmp(path, outputRed_, outputGreen_, outputBlue_, status, error, &together, &saveNotes_)) {
            services_->ShowPictureError({status, std::move(error.file), std::move(error.reason)});
            return false;
        }
        return true;
    }
    if (!WritePicture(path, format, outputRed_, outputGreen_, outputBlue_, alpha_, loadedFormat_, metadata_, options,
                      error, &together, &saveNotes_)) {
        services_->ShowPictureError({bmp::CannotWriteFile, std::move(error.file), std::move(error.reason)});
        return false;
    }
    return true;
}

void ImageState::ApplyMonochrome(std::int32_t newValue)
{
    if (monochrome_ == 0 && newValue != 0) {
        AverageToGrey(originalRed_, originalGreen_, originalBlue_);
        bandsKnown_ = false;
        if (saveOnly_ && currentRed_.empty()) {
            AverageToGrey(outputRed_, outputGreen_, outputBlue_);
        } else {
            AverageToGrey(currentRed_, currentGreen_, currentBlue_);
            BlendOutputs();
        }
        FillDisplay();
        services_->RedrawView();
    }
    monochrome_ = newValue;
}

PlaneSet ImageState::CopyCurrent() const
{
    return CopyOf(currentRed_, currentGreen_, currentBlue_);
}

PlaneSet ImageState::CopyOriginals() const
{
    return CopyOf(originalRed_, originalGreen_, originalBlue_);
}

bool ImageState::OutputClamped() const
{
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
    FillDisplay();
}

void ImageState::FillDisplay()
{
    if (outputRed_.height == 0 || display_.empty())
        return;
    // Each sample as float(double(sample) / 255.0), rows spread over the cores.
    engine_.FillDisplay(outputRed_, outputGreen_, outputBlue_, display_);
}

} // namespace sorvane
