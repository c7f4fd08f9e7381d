// Which state of the picture is shown, saved and loaded, over the undo steps.
#pragma once

#include "History.h"

#include <cstdint>
#include <memory>

namespace sorvane {

// The window's history: the undo and redo steps, and an id for every state
// of the picture, so that "unsaved" means the one shown is not the one saved
// (or loaded) last, and Revert is offered only away from the one loaded.
// A step too big for the steps' budget changes the picture all the same.
class PictureHistory {
public:
    explicit PictureHistory(std::size_t byteBudget = History::kDefaultBudget,
                            std::size_t maxSteps = History::kDefaultSteps)
        : steps_(byteBudget, maxSteps)
    {
    }

    // A picture has been loaded: it is shown, saved and the one Revert returns to.
    void Loaded(const ImageState& image);
    // What a step is about to change, or null when it is not kept (see History::Capture).
    std::unique_ptr<PictureSnapshot> Capture(const ImageState& image, bool withOriginals);
    std::unique_ptr<PictureSnapshot> CaptureMask(const ImageState& image);
    // The step has changed the picture: a new state, with `before` to undo it.
    void Changed(std::unique_ptr<PictureSnapshot> before);
    // A brush stroke has changed the mask: `before` holds the mask it started from.
    void ChangedMask(std::unique_ptr<PictureSnapshot> before)
    {
        steps_.PushMask(std::move(before), stateId_);
        stateId_ = nextId_++;
    }
    // The picture shown has been saved.
    void Saved() { savedId_ = stateId_; }

    // As History's, but keeping the state ids; they throw std::bad_alloc
    // with nothing changed.
    void Undo(ImageState& image);
    void Redo(ImageState& image);
    void Revert(ImageState& image);

    bool CanUndo() const { return steps_.CanUndo(); }
    bool CanRedo() const { return steps_.CanRedo(); }
    // The picture shown is not the one saved or loaded last.
    bool Unsaved() const { return stateId_ != savedId_; }
    // The picture shown is not the one loaded.
    bool AwayFromLoaded() const { return stateId_ != loadedId_; }

    const History& steps() const { return steps_; }

private:
    History steps_;
    std::uint64_t stateId_ = 0, savedId_ = 0, loadedId_ = 0, nextId_ = 1;
};

} // namespace sorvane
