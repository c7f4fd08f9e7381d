// Undo and redo: the stored states of the picture.
#pragma once

#include "PackedPlane.h"
#include "state/ImageState.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace sorvane {

// What a step changed, as it was before (undo) or after (redo): the current
// planes, whether the output planes were those clamped by a save, and for the
// monochrome conversion and Revert also the original planes and the switch.
// The planes are held packed (PackedPlane), each plane once: a grey
// picture's three, or originals equal to the current planes, share their bytes.
struct PictureSnapshot {
    std::shared_ptr<const PackedPlanes> originals; // null: the step left them alone
    PackedPlanes current;
    bool outputClamped = false;
    std::optional<std::int32_t> monochrome;
    std::uint64_t stateId = 0;
    // A mask step (a brush stroke, Clear, Invert, a parametric range, a mask
    // file) keeps only the mask as it was, empty for none; the planes stay.
    // A stroke hands over `mask`, which is packed into `packedMask` when kept.
    bool maskStep = false;
    FloatPlane mask;
    PackedPlane packedMask;
    std::size_t Bytes() const;
};

// Undo and Redo over whole steps (a Filter run, the monochrome conversion,
// Revert), holding at most `maxSteps` steps and `byteBudget` bytes of packed
// planes; the oldest go first. A step whose copy cannot be had is simply not kept.
// The output planes are never stored: after every step they equal the current
// planes, or those clamped to 0..255 when the picture was saved since.
class History {
public:
    static constexpr std::size_t kDefaultBudget = std::size_t(1) << 30;
    static constexpr std::size_t kDefaultSteps = 10;

    explicit History(std::size_t byteBudget = kDefaultBudget, std::size_t maxSteps = kDefaultSteps)
        : budget_(byteBudget), maxSteps_(maxSteps)
    {
    }

    // A new picture: no steps, and its planes are the ones Revert returns to.
    void Reset(const ImageState& image);

    // A packed copy of what a step is about to change (with the originals for
    // the monochrome conversion), or null when it does not fit the budget or
    // memory runs out. Drops the redo steps and, to make room, the oldest.
    std::unique_ptr<PictureSnapshot> Capture(const ImageState& image, bool withOriginals, std::uint64_t stateId);
    // The same for a step that changes only the mask: a copy of the mask.
    std::unique_ptr<PictureSnapshot> CaptureMask(const ImageState& image, std::uint64_t stateId);
    // Keeps a mask step made elsewhere (a brush stroke keeps the mask it
    // started from), dropping the redo steps.
    void PushMask(std::unique_ptr<PictureSnapshot> before, std::uint64_t stateId);
    // Keeps a captured step once the change it precedes has happened.
    void Push(std::unique_ptr<PictureSnapshot> before);

    bool CanUndo() const { return !undo_.empty(); }
    bool CanRedo() const { return !redo_.empty(); }
    // Swap the picture with the last step (or the last undone one) and refill
    // the display; the state id of the picture now shown. Throws
    // std::bad_alloc, with nothing changed, when the planes cannot be
    // unpacked or the picture's own packed.
    std::uint64_t Undo(ImageState& image, std::uint64_t stateId);
    std::uint64_t Redo(ImageState& image, std::uint64_t stateId);
    // Back to the picture as loaded, as a step of its own that Undo takes
    // back. Throws std::bad_alloc with nothing changed.
    void Revert(ImageState& image, std::uint64_t stateId);

    std::size_t bytes() const;
    std::size_t undoSteps() const { return undo_.size(); }

private:
    void Trim(std::size_t incoming);
    static std::unique_ptr<PictureSnapshot> Exchange(ImageState& image, PictureSnapshot& step, std::uint64_t stateId);

    std::size_t budget_;
    std::size_t maxSteps_;
    std::deque<std::unique_ptr<PictureSnapshot>> undo_, redo_;
    // The originals as loaded, once a conversion has replaced them in the picture.
    std::shared_ptr<const PackedPlanes> loaded_;
    bool originalsAsLoaded_ = true;
    std::int32_t loadedMonochrome_ = 0;
};

} // namespace sorvane
