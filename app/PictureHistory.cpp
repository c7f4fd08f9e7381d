// The picture's state ids over the undo steps.

#include "PictureHistory.h"

namespace sorvane {

// Gives each new state of the picture an id from a counter that only goes up, so a change made
// after Undo cannot pass for the saved state.
void PictureHistory::Loaded(const ImageState& image)
{
    steps_.Reset(image);
    stateId_ = savedId_ = loadedId_ = nextId_++;
}

std::unique_ptr<PictureSnapshot> PictureHistory::Capture(const ImageState& image, bool withOriginals)
{
    return steps_.Capture(image, withOriginals, stateId_);
}

std::unique_ptr<PictureSnapshot> PictureHistory::CaptureMask(const ImageState& image)
{
    return steps_.CaptureMask(image, stateId_);
}

void PictureHistory::Changed(std::unique_ptr<PictureSnapshot> before)
{
    steps_.Push(std::move(before));
    stateId_ = nextId_++;
}

void PictureHistory::Undo(ImageState& image)
{
    stateId_ = steps_.Undo(image, stateId_);
}

void PictureHistory::Redo(ImageState& image)
{
    stateId_ = steps_.Redo(image, stateId_);
}

void PictureHistory::Revert(ImageState& image)
{
    // The current id has to be handed over before the next line replaces it; if this throws, the
    // id stays as it was.
    steps_.Revert(image, stateId_);
    stateId_ = loadedId_;
}

} // namespace sorvane
