// Undo and redo: the stored states of the picture.

#include "History.h"

#include "state/ImageState.h"

#include <cstring>
#include <new>

namespace sorvane {

namespace {

PackedPlanes PackCurrent(const ImageState& image)
{
    return PackPlanes(image.currentRed(), image.currentGreen(), image.currentBlue());
}

// The originals, sharing the bytes of any plane equal to one of `current`.
PackedPlanes PackOriginals(const ImageState& image, const PackedPlanes& current)
{
    // The unpacked samples go along with their packed form, in the same order of red, green, blue.
    const FloatPlane* currentSamples[] = {&image.currentRed(), &image.currentGreen(), &image.currentBlue()};
    return PackPlanes(image.originalRed(), image.originalGreen(), image.originalBlue(), &current, currentSamples);
}

PlaneSet Unpacked(const PackedPlanes& packed)
{
    PlaneSet set;
    packed.red.Unpack(set.red);
    packed.green.Unpack(set.green);
    packed.blue.Unpack(set.blue);
    return set;
}

bool SharesAny(const PackedPlane& plane, const PackedPlanes& set)
{
    return plane.Shares(set.red) || plane.Shares(set.green) || plane.Shares(set.blue);
}

} // namespace

// With packed planes of 10 MB each, originals whose red is shared with the current red add only
// green and blue: 30 + 20 = 50 MB. Sharing is looked for within this snapshot only.
std::size_t PictureSnapshot::Bytes() const
{
    std::size_t total = current.Bytes() + mask.count() * sizeof(float) + packedMask.Bytes();
    if (originals) {
        // What the originals share with the current planes is counted once.
        const PackedPlane* planes[] = {&originals->red, &originals->green, &originals->blue};
        for (int c = 0; c < 3; ++c) {
            bool counted = SharesAny(*planes[c], current);
            // Compares with the earlier originals, so three that share one block of bytes count
            // once.
            for (int e = 0; e < c && !counted; ++e)
                counted = planes[c]->Shares(*planes[e]);
            if (!counted)
                total += planes[c]->Bytes();
        }
    }
    return total;
}

// Starts afresh from `image` as the loaded picture. While originalsAsLoaded_ holds, the image's
// own originals are the loaded ones, so loaded_ can stay empty.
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

// Drops the oldest undo steps until one more of `incoming` bytes fits. With a budget of 100 and 90
// in use, an incoming 30 removes steps until 70 or less remain. Redo steps count in bytes() but
// are not dropped, so undo_ can end up empty without enough room.
void History::Trim(std::size_t incoming)
{
    while (!undo_.empty() && (undo_.size() + 1 > maxSteps_ || bytes() + incoming > budget_))
        undo_.pop_front();
}

// Packs the picture's present state and returns it without storing it; it joins the undo steps
// through Push. With `withOriginals` the step holds the originals too. The redo steps go in any
// case, even if null is returned.
std::unique_ptr<PictureSnapshot> History::Capture(const ImageState& image, bool withOriginals, std::uint64_t stateId)
{
    redo_.clear();
    // Too big to keep (or no steps at all): the older steps no longer lead to
    // this picture's successors either way, but they stay valid states to
    // return to.
    const auto notKept = [&]() -> std::unique_ptr<PictureSnapshot> {
        if (withOriginals)
            originalsAsLoaded_ = false;
        return nullptr;
    };
    if (maxSteps_ == 0)
        return notKept();
    try {
        auto step = std::make_unique<PictureSnapshot>();
        step->current = PackCurrent(image);
        step->outputClamped = image.OutputClamped();
        step->stateId = stateId;
        if (withOriginals) {
            step->originals = std::make_shared<const PackedPlanes>(PackOriginals(image, step->current));
            step->monochrome = image.monochrome();
        }
        const std::size_t needed = step->Bytes();
        // Checked before Trim, which would otherwise throw away older steps for one that can never
        // fit.
        if (needed > budget_)
            return notKept();
        Trim(needed);
        if (withOriginals) {
            // Only the first such step since Reset holds the originals as loaded. loaded_ shares
            // ownership of them, so Revert can still use them after Trim has dropped the step.
            if (originalsAsLoaded_ && !loaded_)
                loaded_ = step->originals;
            originalsAsLoaded_ = false;
        }
        return step;
    } catch (const std::bad_alloc&) {
        return notKept();
    }
}

// A mask step holds the mask alone, no planes, and maskStep tells Exchange to leave the planes as
// they are.
std::unique_ptr<PictureSnapshot> History::CaptureMask(const ImageState& image, std::uint64_t stateId)
{
    redo_.clear();
    if (maxSteps_ == 0)
        return nullptr;
    try {
        auto step = std::make_unique<PictureSnapshot>();
        step->maskStep = true;
        step->packedMask = PackedPlane::Pack(image.mask());
        step->stateId = stateId;
        if (step->Bytes() > budget_)
            return nullptr;
        Trim(step->Bytes());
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
    if (!before->mask.empty()) {
        try {
            // The full-size mask is released only after packing has succeeded. If packing throws,
            // packedMask stays empty and Exchange copies from `mask` instead.
            before->packedMask = PackedPlane::Pack(before->mask);
            before->mask = FloatPlane();
        } catch (const std::bad_alloc&) {
            // Kept as it is, at its full size.
        }
    }
    Push(std::move(before));
}

void History::Push(std::unique_ptr<PictureSnapshot> before)
{
    if (!before)
        return;
    Trim(before->Bytes());
    // Checked again because Trim can run out of undo steps while the redo steps still fill the
    // budget; the new step is then discarded.
    if (undo_.size() < maxSteps_ && bytes() + before->Bytes() <= budget_)
        undo_.push_back(std::move(before));
}

// Puts `step` into the picture and returns the state it replaced, marked with `stateId`, as the
// step for the opposite direction. An exception while unpacking or packing leaves the picture
// unchanged.
std::unique_ptr<PictureSnapshot> History::Exchange(ImageState& image, PictureSnapshot& step, std::uint64_t stateId)
{
    // Everything that can fail comes first: the step unpacked, the picture's
    // own state packed for the way back.
    auto other = std::make_unique<PictureSnapshot>();
    other->stateId = stateId;
    if (step.maskStep) {
        FloatPlane mask;
        if (!step.packedMask.empty())
            step.packedMask.Unpack(mask);
        else
            mask.CopyFrom(step.mask);
        other->maskStep = true;
        other->packedMask = PackedPlane::Pack(image.mask());
        image.SetMask(std::move(mask));
        return other;
    }
    PlaneSet current = Unpacked(step.current);
    std::shared_ptr<PlaneSet> originals;
    // Originals are traded only if the step holds them; the returned step then holds the picture's
    // own, so the way back restores both.
    if (step.originals)
        originals = std::make_shared<PlaneSet>(Unpacked(*step.originals));
    other->current = PackCurrent(image);
    if (step.originals)
        other->originals = std::make_shared<const PackedPlanes>(PackOriginals(image, other->current));

    // From here on only moves and copies into planes of the same size.
    other->outputClamped = image.OutputClamped();
    // A copy, so the stored step is not altered; it is read back after the exchange for the
    // returned step.
    std::optional<std::int32_t> monochrome = step.monochrome;
    image.Exchange(current, originals.get(), monochrome, step.outputClamped);
    other->monochrome = monochrome;
    return other;
}

// `stateId` names the present state and travels with it. At state 5, with a step of state 4 on
// top, this returns 4 and the redo step holds 5, which Redo later returns. With nothing to undo
// the id comes back unchanged.
std::uint64_t History::Undo(ImageState& image, std::uint64_t stateId)
{
    if (undo_.empty())
        return stateId;
    PictureSnapshot& step = *undo_.back();
    const std::uint64_t restored = step.stateId;
    // The step is popped only after this succeeds, so an exception leaves both lists as they were.
    auto other = Exchange(image, step, stateId);
    ReleaseCachedPlanes(); // the planes traded out, packed now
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
    ReleaseCachedPlanes(); // the planes traded out, packed now
    redo_.pop_back();
    undo_.push_back(std::move(other));
    return restored;
}

void History::Revert(ImageState& image, std::uint64_t stateId)
{
    // The picture as loaded: its originals, unfiltered, with the switch as it was.
    PictureSnapshot target;
    // loaded_ is set once the originals have been replaced, so both sets of planes then come from
    // it. Otherwise the image's present originals serve, and only the current planes change.
    if (loaded_) {
        target.current = *loaded_; // shares the packed bytes
        target.originals = loaded_;
    } else {
        target.current = PackPlanes(image.originalRed(), image.originalGreen(), image.originalBlue());
    }
    target.monochrome = loadedMonochrome_;
    target.stateId = 0;
    auto before = Exchange(image, target, stateId);
    ReleaseCachedPlanes();
    // Cleared only after the exchange has succeeded, and before Push, so that the redo steps no
    // longer use up the budget. The state before the revert becomes an undo step if it fits.
    redo_.clear();
    Push(std::move(before));
}

} // namespace sorvane
