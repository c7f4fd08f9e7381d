// Undo and redo: the stored states of the picture.

#include "History.h"

#include "state/ImageState.h"

#include <cstring>
#include <new>

namespace sorvane {

namespace {

PlaneSet CopyOf(const PlaneSet& planes)
{
    PlaneSet set;
    set.red.CopyFrom(planes.red);
    set.green.CopyFrom(planes.green);
    set.blue.CopyFrom(planes.blue);
    return set;
}

} // namespace

std::size_t PictureSnapshot::Bytes() const
{
    return current.Bytes() + (originals ? originals->Bytes() : 0) + mask.count() * sizeof(float);
}

void History::Reset(const ImageState& image)
{
    undo_.clear();
    redo_.clear();
    loaded_.reset();
    originalsAsLoaded_ = true;
    loadedMonochrome_ = image.monochrome();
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
    const std::size_t planeBytes = (image.currentRed().count() + image.currentGreen().count() +
                                    image.currentBlue().count()) * sizeof(float);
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
        step->current = image.CopyCurrent();
        step->outputClamped = image.OutputClamped();
        step->stateId = stateId;
        if (withOriginals) {
            step->originals = std::make_shared<const PlaneSet>(image.CopyOriginals());
            step->monochrome = image.monochrome();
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

std::unique_ptr<PictureSnapshot> History::CaptureMask(const ImageState& image, std::uint64_t stateId)
{
    redo_.clear();
    const std::size_t needed = image.mask().count() * sizeof(float);
    if (needed > budget_ || maxSteps_ == 0)
        return nullptr;
    Trim(needed);
    try {
        auto step = std::make_unique<PictureSnapshot>();
        step->maskStep = true;
        step->mask.CopyFrom(image.mask());
        step->stateId = stateId;
        return step;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void History::PushMask(std::unique_ptr<PictureSnapshot> before, std::uint64_t stateId)
{
    redo_.clear();
    if (!before)
        return;
    before->maskStep = true;
    before->stateId = stateId;
    Push(std::move(before));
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
    if (step.maskStep) {
        auto other = std::make_unique<PictureSnapshot>();
        other->maskStep = true;
        other->stateId = stateId;
        other->mask.CopyFrom(image.mask()); // may throw: nothing changed yet
        image.SetMask(std::move(step.mask));
        return other;
    }
    // Everything that can fail comes first.
    auto other = std::make_unique<PictureSnapshot>();
    std::shared_ptr<PlaneSet> originals;
    if (step.originals)
        originals = std::make_shared<PlaneSet>(CopyOf(*step.originals));

    // From here on only moves and copies into planes of the same size.
    other->stateId = stateId;
    other->outputClamped = image.OutputClamped();
    std::optional<std::int32_t> monochrome = step.monochrome;
    image.Exchange(step.current, originals.get(), monochrome, step.outputClamped);
    other->current = std::move(step.current);
    other->originals = std::move(originals);
    other->monochrome = monochrome;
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
    target.current = loaded_ ? CopyOf(*loaded_) : image.CopyOriginals();
    if (loaded_)
        target.originals = loaded_;
    target.monochrome = loadedMonochrome_;
    target.stateId = 0;
    auto before = Exchange(image, target, stateId);
    redo_.clear();
    Push(std::move(before));
}

} // namespace sorvane
