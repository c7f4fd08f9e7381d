// The live preview's state apart from the window: its start, region budget and shown frame.

#include "LivePreview.h"

namespace sorvane {

LivePreview::LivePreview()
{
    // Changes come in bursts while a slider is dragged or the picture panned:
    // the planes are copied once the burst has paused for a moment.
    timer_.setSingleShot(true);
    timer_.setInterval(kPauseMs);
}

LivePreview::~LivePreview() = default;

void LivePreview::Create(FrameHandler onFrame, std::function<void()> start)
{
    runner_ = std::make_unique<CPreviewRunner>();
    runner_->m_onFrame = std::move(onFrame);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(start));
}

void LivePreview::Detach()
{
    if (runner_) {
        runner_->m_onFrame = nullptr;
        runner_->Cancel();
    }
}

void LivePreview::Restart()
{
    timer_.start();
}

bool LivePreview::Start(const ImageState& image, const PictureLayout& layout, const Rect32& client, std::int32_t w,
                        std::int32_t h, const FilterSettings& values, int planes, std::int32_t tileSize)
{
    const PreviewRegion region = ChooseBudgetedPreviewRegion(layout, client, w, h, Budget(planes), centre_);
    if (region.empty())
        return false;
    clock_.start();
    timed_ = {runner_->Request(MakePreviewJob(image, region, values, tileSize)),
              double(region.filtered.right - region.filtered.left) *
                  double(region.filtered.bottom - region.filtered.top) * planes};
    return true;
}

bool LivePreview::Stop()
{
    timer_.stop();
    runner_->Cancel();
    if (!frame_)
        return false;
    frame_.reset();
    return true;
}

void LivePreview::Shown(const std::shared_ptr<const PreviewFrame>& frame)
{
    if (frame->done == 1 && frame->generation == timed_.generation && timed_.pixelPlanes >= 1e6) {
        // From the request to the first iteration on the screen, copies
        // included: what the budget is about. Only regions large enough for
        // the fixed costs of a request not to count, and an average over the
        // last few, so one slow preview does not halve the next region.
        const double measured = double(clock_.nsecsElapsed()) * 1e-9 / timed_.pixelPlanes;
        cost_ = cost_ > 0.0 ? 0.5 * cost_ + 0.5 * measured : measured;
    }
    frame_ = frame;
}

std::int64_t LivePreview::Budget(int planes)
{
    if (fixedBudget_ > 0)
        return fixedBudget_;
    // The region keeps its size while the measured speed stays within a
    // quarter of the one it was sized by: no region that changes at every
    // slider step.
    const double cost = cost_ > 0.0 ? cost_ : runner_->estimatedSecondsPerPixelPlane();
    const std::int64_t wanted = PreviewBudgetPixels(cost, planes);
    if (budget_ == 0 || budgetPlanes_ != planes || wanted > budget_ + budget_ / 4 || wanted < budget_ - budget_ / 4) {
        budget_ = wanted;
        budgetPlanes_ = planes;
    }
    return budget_;
}

} // namespace sorvane
