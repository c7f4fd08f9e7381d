// The live preview: the visible part of the picture filtered on a worker thread.
#pragma once

#include "DisplayImage.h"
#include "Histogram.h"
#include "Settings.h"
#include "ViewMath.h"
#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"
#include "state/FilterRun.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace sorvane {

class ImageState;

// Picture pixels, right and bottom one past the last.
struct PreviewRegion {
    Rect32 shown;    // what the view shows of the preview
    Rect32 filtered; // `shown` with a margin, so its edges see their neighbours
    // Only a part of what the view shows: the view outlines it.
    bool partial = false;

    bool empty() const { return shown.right <= shown.left || shown.bottom <= shown.top; }
    friend bool operator==(const PreviewRegion& a, const PreviewRegion& b)
    {
        const auto same = [](const Rect32& p, const Rect32& q) {
            return p.left == q.left && p.top == q.top && p.right == q.right && p.bottom == q.bottom;
        };
        return same(a.shown, b.shown) && same(a.filtered, b.filtered);
    }
};

inline constexpr std::int32_t kPreviewMargin = 32;

// The part of a w x h picture laid out as `layout` in `client` that the view
// shows, at most the client's size in picture pixels (a zoomed-out view
// previews the middle of what it shows at 100 %), plus `margin` on every
// side within the picture.
PreviewRegion ChoosePreviewRegion(const PictureLayout& layout, const Rect32& client, std::int32_t w, std::int32_t h,
                                  std::int32_t margin = kPreviewMargin);

// The preview's budget is a time: its first iteration should be on the
// screen this soon after a change.
inline constexpr double kPreviewBudgetSeconds = 0.25;
// What one iteration costs per filtered pixel and plane on one core, the
// display conversion and histogram included: 18 to 21 ns measured with
// bench/preview_timing.cpp on one and on two pinned cores (it halves with
// two). Divided by the worker's threads it is the first estimate; the window
// replaces it by what its previews take to reach the screen.
inline constexpr double kPreviewSecondsPerPixelPlaneOneCore = 20e-9;

// However fast the machine, a preview copies and filters at most this many
// pixels: its planes come on top of the picture's own (about 40 bytes a
// pixel for the copies, the output and the filter's scratch).
inline constexpr std::int64_t kPreviewMostPixels = 12'000'000;

// Filtered pixels one iteration of `planes` planes covers within the budget
// at `secondsPerPixelPlane`, at most kPreviewMostPixels.
std::int64_t PreviewBudgetPixels(double secondsPerPixelPlane, int planes);

// The region to preview within `budgetPixels` filtered pixels: all the view
// shows of the picture (no cap at the view's size), with `margin`, when that
// fits; else a rectangle of the visible part's proportions that fits,
// centred on picture pixel `centre` (the middle of the visible part when
// none) and kept inside the visible part, with `partial` set.
PreviewRegion ChooseBudgetedPreviewRegion(const PictureLayout& layout, const Rect32& client, std::int32_t w,
                                          std::int32_t h, std::int64_t budgetPixels,
                                          std::optional<Point32> centre = std::nullopt,
                                          std::int32_t margin = kPreviewMargin);

// What one preview starts from: the region's planes and the values to try.
struct PreviewJob {
    std::uint64_t generation = 0;
    PreviewRegion region;
    FilterSettings settings;
    bool onePlane = false; // a grey picture: one plane stands for all three
    FloatPlane original[3], current[3];
    FloatPlane mask; // the picture's mask over the region; empty for none
    std::int32_t tileSize = 4096;
};

// The job for `image` over `region`, copying the planes it needs.
PreviewJob MakePreviewJob(const ImageState& image, const PreviewRegion& region, const FilterSettings& settings,
                          std::int32_t tileSize);

// One finished preview iteration: the shown part drawn as the view draws
// the result, and its histogram.
struct PreviewFrame {
    std::uint64_t generation = 0;
    PreviewRegion region;
    std::int32_t done = 0, count = 0;
    std::shared_ptr<const DisplayImage> image;
    Histogram histogram;
    // The filtered planes of the shown part seen through the mask, as the
    // result would show them, for tests and the readout.
    FloatPlane red, green, blue;
    // The preview stopped at an iteration that went unstable; the frame
    // shows the `done` iterations before it.
    std::optional<UnstableIteration> unstable;
};

// The panel's words for a preview that stopped at an unstable iteration.
QString PreviewUnstableText(const UnstableIteration& unstable);

// Runs one preview at a time on a thread of its own. A new request stops the
// one in progress after its current iteration, and only the newest pending
// request is ever started. Frames reach m_onFrame on the thread that owns
// the runner, never from a cancelled or superseded preview.
class CPreviewRunner : public QObject {
public:
    CPreviewRunner();
    ~CPreviewRunner() override; // stops and joins the worker

    // Starts `job` (its generation is set here) once the worker is free.
    std::uint64_t Request(PreviewJob job);
    // Stops the preview in progress and drops any pending one.
    void Cancel();
    bool busy() const;
    std::uint64_t generation() const { return m_generation; }
    // Seconds an iteration takes per filtered pixel and plane on the
    // worker's threads, as estimated before any preview has been timed.
    double estimatedSecondsPerPixelPlane() const { return m_estimate; }

    std::function<void(const std::shared_ptr<const PreviewFrame>&)> m_onFrame;
    // How many previews were stopped part way (for the panel and the tests).
    std::atomic<int> m_cancelled{0};

private:
    void Work();
    void Run(PreviewJob& job);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<PreviewJob> m_pending;
    bool m_running = false;
    bool m_quit = false;
    std::atomic<bool> m_stop{false};
    std::uint64_t m_generation = 0; // newest requested; read on the owner's thread
    std::atomic<std::uint64_t> m_wanted{0};
    FilterEngine m_engine; // the worker's own threads and scratch
    double m_estimate = kPreviewSecondsPerPixelPlaneOneCore;
    std::thread m_thread; // last: starts once everything above exists
};

} // namespace sorvane
