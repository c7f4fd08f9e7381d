// Loading and saving the picture, its mask and mode, and trading its planes for undo.

#include "state/ImageState.h"

#include "core/MaskBlend.h"
#include "io/Bmp.h"
#include "io/FormatModule.h"
#include "state/ImageStateParts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace sorvane {

using detail::CopySamples;
using detail::SameSamples;

namespace {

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
    const bool keepDisplay = !saveOnly_ && keepDisplay_;
    const std::uint64_t morePlaneBytesPerPixel = saveOnly_       ? 4 * (3 + 1)
                                                 : shareCurrent_ ? 4 * (keepDisplay ? 3 : 0)
                                                                 : 4 * (3 + 3 + (keepDisplay ? 3 : 0));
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
    // The planes that hold the current picture, wherever they are, trade
    // with the given ones; the originals and the mode go along.
    const auto trade = [&](FloatPlane& red, FloatPlane& green, FloatPlane& blue) {
        std::swap(red, current.red);
        std::swap(green, current.green);
        std::swap(blue, current.blue);
        if (originals != nullptr) {
            bandsKnown_ = false;
            std::swap(originalRed_, originals->red);
            std::swap(originalGreen_, originals->green);
            std::swap(originalBlue_, originals->blue);
        }
        if (monochrome)
            std::swap(monochrome_, *monochrome);
    };
    if (currentInOutputs_) {
        // No mask while the outputs hold the current planes.
        if (!outputClamped) {
            trade(outputRed_, outputGreen_, outputBlue_);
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
    trade(currentRed_, currentGreen_, currentBlue_);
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

} // namespace sorvane
