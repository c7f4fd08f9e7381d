// The live preview's own state: when it starts, which region its time budget
// allows, and the frame it shows.
#pragma once

#include "Preview.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace sorvane {

class ImageState;

// Owns the preview's runner. The window decides whether a preview is wanted
// and shows its frames; this keeps which one is shown, where the user put
// its region, and how large a region the measured speed allows.
class LivePreview {
public:
    using FrameHandler = std::function<void(const std::shared_ptr<const PreviewFrame>&)>;

    LivePreview();
    ~LivePreview();
    LivePreview(const LivePreview&) = delete;
    LivePreview& operator=(const LivePreview&) = delete;

    // Starts the runner: its frames go to `onFrame`, and `start` is called
    // once a burst of changes has paused.
    void Create(FrameHandler onFrame, std::function<void()> start);
    // No more frames, and the preview in progress stops (the window is going).
    void Detach();

    // A change: `start` is called soon, once no other change has followed.
    void Restart();
    // Requests a preview of `image` with `values` over what the view shows
    // (laid out as `layout` in `client`, a w x h picture), within the budget
    // for `planes` planes, around where the user put it. False when there is
    // nothing to preview.
    bool Start(const ImageState& image, const PictureLayout& layout, const Rect32& client, std::int32_t w,
               std::int32_t h, const FilterSettings& values, int planes, std::int32_t tileSize);
    // Stops the preview in progress or about to start. True when a frame was
    // shown; it is dropped.
    bool Stop();
    // A frame of the newest preview reaches the screen: it is the one shown,
    // and the first iteration of a large enough region times the next budget.
    void Shown(const std::shared_ptr<const PreviewFrame>& frame);

    // The frame shown, or null.
    const PreviewFrame* frame() const { return frame_.get(); }
    // The region dragged to `centre`, or a click there.
    void MoveTo(Point32 centre) { centre_ = centre; }
    // A new picture previews its middle first.
    void Recentre() { centre_.reset(); }
    std::optional<Point32> centre() const { return centre_; }

    // Filtered pixels the preview may take for `planes` planes (its time budget).
    std::int64_t Budget(int planes);
    // For the tests: a budget of `pixels` whatever this machine's speed (0: measured again).
    void SetFixedBudget(std::int64_t pixels) { fixedBudget_ = pixels; }
    // Previews stopped part way.
    int cancelled() const { return runner_ ? runner_->m_cancelled.load() : 0; }
    bool busy() const { return runner_ && runner_->busy(); }

    // How long changes must pause before a preview starts.
    static constexpr int kPauseMs = 15;

private:
    std::unique_ptr<CPreviewRunner> runner_;
    QTimer timer_;
    std::shared_ptr<const PreviewFrame> frame_;
    // Where the user put the region (its middle), when it is one.
    std::optional<Point32> centre_;
    std::int64_t budget_ = 0, fixedBudget_ = 0;
    int budgetPlanes_ = 0;
    // Seconds per filtered pixel and plane the previews took to reach the
    // screen (0 until one has), and the request being timed.
    double cost_ = 0.0;
    QElapsedTimer clock_;
    struct {
        std::uint64_t generation = 0;
        double pixelPlanes = 0.0;
    } timed_;
};

} // namespace sorvane
