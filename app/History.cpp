// Undo and redo: the stored states of the picture.

#include "History.h"

#include "state/ImageState.h"

#include <cstring>
#include <new>

namespace sorvane {
namespace {

bool SameSamples(const FloatPlane& a, const FloatPlane& b)
{
    return a.width == b.width && a.height == b.height &&
           (a.count() == 0 || std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0);
}

// Output planes equal to the current ones? (Otherwise a save clamped them.)
bool OutputClamped(const ImageState& image)
{
    return !(SameSamples(image.outputRed, image.currentRed) && SameSamples(image.outputGreen, image.currentGreen) &&
             SameSamples(image.outputBlue, image.currentBlue));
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

std::size_t PictureSnapshot::Bytes() const
{
    return current.Bytes() + (originals ? originals->Bytes() : 0);
}

void History::Reset(const ImageState& image)
{
    undo_.clear();
    redo_.clear();
    loaded_.reset();
    originalsAsLoaded_ = true;
    loadedMonochrome_ = image.monochrome;
}

std::size_t History::bytes() const
{
    std::size_t total = 0;
    for (const auto* stack : {&undo_, &redo_})
        for (const auto& step : *stack)
            total += step->Bytes();
    return total;
}

void History::Trim(std::size_t incoming)
{
    while (!undo_.empty() && (undo_.size() + 1 > maxSteps_ || bytes() + incoming > budget_))
        undo_.pop_front();
}

std::unique_ptr<PictureSnapshot> History::Capture(const ImageState& image, bool withOriginals,
                                                  std::uint64_t stateId)
{
    redo_.clear();
    const std::size_t planeBytes = (image.currentRed.count() + image.currentGreen.count() +
                                    image.currentBlue.count()) * sizeof(float);
    const std::size_t needed = planeBytes * (withOriginals ? 2 : 1);
    if (needed > budget_ || maxSteps_ == 0) {
        // Too big to keep: the older steps no longer lead to this picture's
        // successors either way, but they stay valid states to return to.
        if (withOriginals)
            originalsAsLoaded_ = false;
        return nullptr;
    }
    Trim(needed);
    try {
        auto step = std::make_unique<PictureSnapshot>();
        step->current = CopyOf(image.currentRed, image.currentGreen, image.currentBlue);
        step->outputClamped = OutputClamped(image);
        step->stateId = stateId;
        if (withOriginals) {
            step->originals = std::make_shared<const PlaneSet>(
                CopyOf(image.originalRed, image.originalGreen, image.originalBlue));
            step->monochrome = image.monochrome;
            if (originalsAsLoaded_ && !loaded_)
                loaded_ = step->originals;
            originalsAsLoaded_ = false;
        }
        return step;
    } catch (const std::bad_alloc&) {
        if (withOriginals)
            originalsAsLoaded_ = false;
        return nullptr;
    }
}

void History::Push(std::unique_ptr<PictureSnapshot> before)
{
    if (!before)
        return;
    Trim(before->Bytes());
    if (undo_.size() < maxSteps_ && bytes() + before->Bytes() <= budget_)
        undo_.push_back(std::move(before));
}

std::unique_ptr<PictureSnapshot> History::Exchange(ImageState& image, PictureSnapshot& step, std::uint64_t stateId)
{
    // Everything that can fail comes first.
    auto other = std::make_unique<PictureSnapshot>();
    PlaneSet originals;
    std::shared_ptr<PlaneSet> oldOriginals;
    if (step.originals) {
        originals = CopyOf(step.originals->red, step.originals->green, step.originals->blue);
        oldOriginals = std::make_shared<PlaneSet>();
    }

    // From here on only moves and copies into planes of the same size.
    other->stateId = stateId;
    other->outputClamped = OutputClamped(image);
    other->current.red = std::move(image.currentRed);
    other->current.green = std::move(image.currentGreen);
    other->current.blue = std::move(image.currentBlue);
    image.currentRed = std::move(step.current.red);
    image.currentGreen = std::move(step.current.green);
    image.currentBlue = std::move(step.current.blue);
    if (step.originals) {
        oldOriginals->red = std::move(image.originalRed);
        oldOriginals->green = std::move(image.originalGreen);
        oldOriginals->blue = std::move(image.originalBlue);
        other->originals = std::move(oldOriginals);
        image.originalRed = std::move(originals.red);
        image.originalGreen = std::move(originals.green);
        image.originalBlue = std::move(originals.blue);
    }
    if (step.monochrome) {
        other->monochrome = image.monochrome;
        image.monochrome = *step.monochrome;
    }
    RefillOutput(image.currentRed, image.outputRed, step.outputClamped);
    RefillOutput(image.currentGreen, image.outputGreen, step.outputClamped);
    RefillOutput(image.currentBlue, image.outputBlue, step.outputClamped);
    image.FillDisplay();
    return other;
}

std::uint64_t History::Undo(ImageState& image, std::uint64_t stateId)
{
    if (undo_.empty())
        return stateId;
    PictureSnapshot& step = *undo_.back();
    const std::uint64_t restored = step.stateId;
    auto other = Exchange(image, step, stateId);
    undo_.pop_back();
    redo_.push_back(std::move(other));
    return restored;
}

std::uint64_t History::Redo(ImageState& image, std::uint64_t stateId)
{
    if (redo_.empty())
        return stateId;
    PictureSnapshot& step = *redo_.back();
    const std::uint64_t restored = step.stateId;
    auto other = Exchange(image, step, stateId);
    redo_.pop_back();
    undo_.push_back(std::move(other));
    return restored;
}

void History::Revert(ImageState& image, std::uint64_t stateId)
{
    // The picture as loaded: its originals, unfiltered, with the switch as it was.
    PictureSnapshot target;
    const FloatPlane& r = loaded_ ? loaded_->red : image.originalRed;
    const FloatPlane& g = loaded_ ? loaded_->green : image.originalGreen;
    const FloatPlane& b = loaded_ ? loaded_->blue : image.originalBlue;
    target.current = CopyOf(r, g, b);
    if (loaded_)
        target.originals = loaded_;
    target.monochrome = loadedMonochrome_;
    target.stateId = 0;
    auto before = Exchange(image, target, stateId);
    redo_.clear();
    Push(std::move(before));
}

} // namespace sorvane
