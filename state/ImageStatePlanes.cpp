// Sharing and separating the current, original and output planes, the mask blend and the display.

#include "state/ImageState.h"

#include "state/ImageStateParts.h"

#include <limits>
#include <new>
#include <utility>

namespace sorvane {

using detail::CopySamples;
using detail::SameSamples;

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
