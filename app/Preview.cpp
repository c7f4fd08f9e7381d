// The live preview: the visible part of the picture filtered on a worker thread.
#include "Preview.h"

#include "core/MaskBlend.h"

#include "state/ImageState.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvane {
namespace {

// One axis: the shown span [first, last) of `size` picture pixels drawn
// `scaled` wide from `start` in a client `client` wide, capped at `cap`.
std::pair<std::int32_t, std::int32_t> ShownSpan(std::int32_t start, std::int32_t scaled, std::int32_t size,
                                                std::int32_t client, std::int32_t cap)
{
    // Equal ends mean that nothing is shown; the test also keeps the division below from dividing
    // by zero.
    if (scaled <= 0 || size <= 0)
        return {0, 0};
    const double perPixel = double(size) / double(scaled);
    // Rounding outwards takes in pixels that are only partly visible. With 100 pixels drawn 200
    // wide from -51 in a client 100 wide, 25.5 and 75.5 become the span [25, 76).
    auto first = std::int32_t(std::floor(double(0 - start) * perPixel));
    auto last = std::int32_t(std::ceil(double(client - start) * perPixel));
    // A picture that starts inside the client gives a negative first, cut to 0 here. Clamping last
    // to at least first keeps the length from going negative.
    first = std::clamp(first, 0, size);
    last = std::clamp(last, first, size);
    cap = std::max(cap, 1);
    // Keeps the middle of a span that is too long: [0, 100) with a cap of 30 becomes [35, 65).
    // Here size exceeds cap, so the clamp's bounds are in order.
    if (last - first > cap) {
        const std::int32_t middle = first + (last - first) / 2;
        first = std::clamp(middle - cap / 2, 0, size - cap);
        last = first + cap;
    }
    return {first, last};
}

// The rectangle must lie inside the plane, as nothing is checked here. Its top-left corner becomes
// pixel (0, 0) of the copy.
FloatPlane Crop(const FloatPlane& plane, const Rect32& r)
{
    FloatPlane out;
    out.Resize(r.right - r.left, r.bottom - r.top);
    for (std::int32_t y = r.top; y < r.bottom; ++y)
        std::copy_n(plane.row(y) + r.left, out.width, out.row(y - r.top));
    return out;
}

} // namespace

// The cap on each axis is the client's own size, so a picture drawn reduced gives only its middle:
// 4000 pixels drawn 1000 wide across a client 1000 wide give [1500, 2500).
PreviewRegion ChoosePreviewRegion(const PictureLayout& layout, const Rect32& client, std::int32_t w, std::int32_t h,
                                  std::int32_t margin)
{
    PreviewRegion region;
    const auto [x0, x1] =
        ShownSpan(layout.left, layout.width, w, client.right - client.left, client.right - client.left);
    const auto [y0, y1] =
        ShownSpan(layout.top, layout.height, h, client.bottom - client.top, client.bottom - client.top);
    region.shown = {x0, y0, x1, y1};
    if (region.empty())
        return PreviewRegion{};
    // The margin gives pixels at the edge of the shown part their neighbours while filtering, and
    // Run crops it off again. It stops at the picture's border.
    region.filtered = {std::max(0, x0 - margin), std::max(0, y0 - margin), std::min(w, x1 + margin),
                       std::min(h, y1 + margin)};
    return region;
}

std::int64_t PreviewBudgetPixels(double secondsPerPixelPlane, int planes)
{
    // The lower bounds keep the division finite for a zero cost or plane count. The limit is
    // applied while the value is still a double, so a huge quotient is cut before it becomes an
    // integer.
    const double cost = std::max(secondsPerPixelPlane, 1e-12) * std::max(planes, 1);
    return std::int64_t(std::min(kPreviewBudgetSeconds / cost, double(kPreviewMostPixels)));
}

PreviewRegion ChooseBudgetedPreviewRegion(const PictureLayout& layout, const Rect32& client, std::int32_t w,
                                          std::int32_t h, std::int64_t budgetPixels, std::optional<Point32> centre,
                                          std::int32_t margin)
{
    constexpr std::int32_t kNoCap = std::numeric_limits<std::int32_t>::max();
    const auto [x0, x1] = ShownSpan(layout.left, layout.width, w, client.right - client.left, kNoCap);
    const auto [y0, y1] = ShownSpan(layout.top, layout.height, h, client.bottom - client.top, kNoCap);
    if (x1 <= x0 || y1 <= y0)
        return PreviewRegion{};
    // Counts the pixels really filtered, margin included and cut at the picture's border. The
    // sides are widened before multiplying because 50000 x 50000 does not fit in 32 bits.
    const auto filteredArea = [&](std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
        return std::int64_t(std::min(w, right + margin) - std::max(0, left - margin)) *
               std::int64_t(std::min(h, bottom + margin) - std::max(0, top - margin));
    };
    PreviewRegion region;
    region.shown = {x0, y0, x1, y1};
    if (filteredArea(x0, y0, x1, y1) > budgetPixels) {
        // The visible part's proportions, shrunk until the region with its
        // margin fits (the margin counts in full: it is filtered as well).
        const double vw = x1 - x0, vh = y1 - y0;
        // This first guess leaves the margin out, so the loop may have to shrink it. For 2000 x
        // 1000 visible and a budget of 500000, the scale is 0.5, giving 1000 x 500; a margin of 10
        // makes that 1020 x 520 = 530400, too many. The next scale, 0.485, gives 970 x 485, and
        // 990 x 505 = 499950 fits.
        double scale = std::sqrt(double(std::max<std::int64_t>(budgetPixels, 1)) / (vw * vh));
        std::int32_t rw = 1, rh = 1;
        for (int attempt = 0; attempt < 64; ++attempt) {
            rw = std::clamp(std::int32_t(vw * scale), 1, x1 - x0);
            rh = std::clamp(std::int32_t(vh * scale), 1, y1 - y0);
            if (std::int64_t(rw + 2 * margin) * std::int64_t(rh + 2 * margin) <= budgetPixels || rw * rh <= 1)
                break;
            scale *= 0.97;
        }
        const Point32 at = centre.value_or(Point32{x0 + (x1 - x0) / 2, y0 + (y1 - y0) / 2});
        // Centred on the wanted point but moved to stay within the visible part: with [0, 2000)
        // visible and a width of 970, a centre at 100 would start at -385 and is moved to 0.
        const std::int32_t left = std::clamp(at.x - rw / 2, x0, x1 - rw);
        const std::int32_t top = std::clamp(at.y - rh / 2, y0, y1 - rh);
        region.shown = {left, top, left + rw, top + rh};
        region.partial = true;
    }
    region.filtered = {std::max(0, region.shown.left - margin), std::max(0, region.shown.top - margin),
                       std::min(w, region.shown.right + margin), std::min(h, region.shown.bottom + margin)};
    return region;
}

// Copies everything the worker needs, so it does not read the picture while the owner may be
// changing it. When there is nothing to filter the planes stay empty, and Run returns at once on
// such a job.
PreviewJob MakePreviewJob(const ImageState& image, const PreviewRegion& region, const FilterSettings& settings,
                          std::int32_t tileSize)
{
    PreviewJob job;
    job.region = region;
    job.settings = settings;
    job.onePlane = image.loadedFormat().grey();
    job.tileSize = tileSize;
    if (region.empty() || !image.CanFilter())
        return job;
    const FloatPlane* original[3] = {&image.originalRed(), &image.originalGreen(), &image.originalBlue()};
    const FloatPlane* current[3] = {&image.currentRed(), &image.currentGreen(), &image.currentBlue()};
    for (int p = 0; p < 3; ++p) {
        job.original[p] = Crop(*original[p], region.filtered);
        // An empty plane has no rows to copy from, so the red output plane stands in for it.
        job.current[p] = Crop(current[p]->empty() ? image.outputRed() : *current[p], region.filtered);
    }
    if (image.HasMask())
        job.mask = Crop(image.mask(), region.filtered);
    return job;
}

// Request leaves a job in m_pending, Work takes it on the thread, and Run posts the frames back.
// m_mutex guards m_pending, m_running and m_quit, while generation numbers weed out frames that
// are out of date. The thread starts in the initialiser list, so the members Work uses must be
// initialised before m_thread.
CPreviewRunner::CPreviewRunner() : m_thread([this] { Work(); })
{
    m_estimate = kPreviewSecondsPerPixelPlaneOneCore / std::max(m_engine.Threads(), 1);
}

CPreviewRunner::~CPreviewRunner()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        m_pending.reset();
    }
    // Must follow m_quit: Work clears m_stop only when it takes a job, which it no longer does
    // once m_quit is set, so this request cannot be undone.
    m_stop = true;
    m_wake.notify_all();
    m_thread.join();
}

// There is one slot for waiting work, so a newer request replaces a job that has not started.
// Raising m_wanted already silences the running job's frames before it notices the stop.
std::uint64_t CPreviewRunner::Request(PreviewJob job)
{
    job.generation = ++m_generation;
    m_wanted = job.generation;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = std::move(job);
        // Work clears m_stop under this same lock when it takes a job, so a stop meant for the old
        // job cannot hit the new one.
        if (m_running)
            m_stop = true;
    }
    m_wake.notify_all();
    return m_generation;
}

void CPreviewRunner::Cancel()
{
    // No job carries this new number, so frames already queued for the owner's thread are dropped
    // on arrival as well.
    m_wanted = ++m_generation;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.reset();
    if (m_running)
        m_stop = true;
}

bool CPreviewRunner::busy() const
{
    // Work empties m_pending and sets m_running under one lock, so a job changing hands is not
    // mistaken for idleness.
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_running || m_pending.has_value();
}

void CPreviewRunner::Work()
{
    for (;;) {
        PreviewJob job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition covers spurious wake-ups and a notification sent before the wait
            // began.
            m_wake.wait(lock, [this] { return m_quit || m_pending.has_value(); });
            if (m_quit)
                return;
            job = std::move(*m_pending);
            m_pending.reset();
            m_running = true;
            m_stop = false;
        }
        try {
            // Runs without the lock, so Request, Cancel and busy do not wait for the filter.
            Run(job);
        } catch (const std::bad_alloc&) {
            // No preview for these values; the next change tries again.
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
}

void CPreviewRunner::Run(PreviewJob& job)
{
    if (job.region.empty() || job.original[0].empty())
        return;
    const FilterParameters workspace = job.settings;
    FloatPlane* original = job.original;
    FloatPlane* current = job.current;
    // Switching monochrome on turns the picture grey before it is filtered,
    // as the real command does; then one plane stands for all three.
    const bool onePlane = job.onePlane || job.settings.monochrome != 0;
    if (job.settings.monochrome != 0) {
        AverageToGrey(original[0], original[1], original[2]);
        AverageToGrey(current[0], current[1], current[2]);
    }
    FloatPlane output[3];
    for (FloatPlane& plane : output)
        plane.Resize(current[0].size());

    const Rect32 filtered = job.region.filtered;
    // The shown part in the cropped planes' own coordinates: shown from 100 and filtered from 90
    // gives a left edge of 10.
    const Rect32 inner{job.region.shown.left - filtered.left, job.region.shown.top - filtered.top,
                       job.region.shown.right - filtered.left, job.region.shown.bottom - filtered.top};
    const std::int32_t count = job.settings.iterations;
    // The frame of the planes after `done` iterations, on its way to the
    // owner's thread unless a newer request has come meanwhile.
    const auto send = [&](const FloatPlane* planes, std::int32_t done,
                          const std::optional<UnstableIteration>& unstable) {
        if (m_wanted != job.generation)
            return;
        auto frame = std::make_shared<PreviewFrame>();
        frame->generation = job.generation;
        frame->region = job.region;
        frame->done = done;
        frame->count = count;
        frame->unstable = unstable;
        frame->red = Crop(planes[0], inner);
        frame->green = Crop(planes[onePlane ? 0 : 1], inner);
        frame->blue = Crop(planes[onePlane ? 0 : 2], inner);
        if (!job.mask.empty()) {
            // Shown as the result will be: through the mask.
            const FloatPlane mask = Crop(job.mask, inner);
            FloatPlane* shown[3] = {&frame->red, &frame->green, &frame->blue};
            for (int p = 0; p < 3; ++p) {
                // Original, result and mask are cropped by the same rectangle, so index i means
                // the same pixel in all three.
                const FloatPlane from = Crop(original[onePlane ? 0 : p], inner);
                for (std::size_t i = 0; i < mask.count(); ++i)
                    shown[p]->data[i] = MaskBlend(from.data[i], shown[p]->data[i], mask.data[i]);
            }
        }
        frame->image = MakeDisplayImage(frame->red, frame->green, frame->blue, job.tileSize);
        frame->histogram = ComputeHistogram(frame->red, frame->green, frame->blue);
        std::shared_ptr<const PreviewFrame> finished = std::move(frame);
        // The queued call runs on the thread this object belongs to, and Qt drops it if the object
        // is destroyed first. The frame is const by then, so the two threads share it without a
        // lock.
        QMetaObject::invokeMethod(
            this,
            [this, frame = std::move(finished)] {
                // Superseded while on its way: never shown.
                if (frame->generation == m_generation && m_onFrame)
                    m_onFrame(frame);
            },
            Qt::QueuedConnection);
    };
    // The whole picture's iteration, step for step (ImageState::RunFilter),
    // through the one filter loop, with the stop request also looked at
    // between the planes: a change is answered within a third of an
    // iteration. The band of each plane is that of its own region.
    RunPlane planes[3];
    for (int p = 0; p < 3; ++p)
        planes[p] = RunPlane{&original[p], &current[p], &output[p], StableBandOf(m_engine.RangeOf(original[p]))};
    FilterRunControl control;
    control.stop = &m_stop;
    control.stopBetweenPlanes = true;
    // Frames leave from this callback, so a run that completes needs no send after the loop.
    control.iterationDone = [&](std::int32_t done, std::int32_t) { send(output, done, std::nullopt); };
    // With one plane the other two entries are left out of the span, and send uses plane 0 for all
    // three colours.
    const FilterRunOutcome outcome = RunFilterIterations(
        m_engine, workspace, count, std::span<const RunPlane>(planes, onePlane ? 1 : 3), Advance::Copy, control);
    // A stopped run sends nothing more and is only counted.
    if (outcome.stopped) {
        ++m_cancelled;
        return;
    }
    // Stopped there: the iterations before it, which the current planes hold.
    if (outcome.unstable)
        send(current, outcome.done, outcome.unstable);
}

QString PreviewUnstableText(const UnstableIteration& unstable)
{
    QString text = QStringLiteral("Preview stopped: ") + QString::fromStdString(UnstableText(unstable));
    // The advice is added only when a smaller step would help; the full stop comes last, so the
    // sentence ends the same way in both cases.
    if (SmallerStepHelps(unstable))
        text += QStringLiteral("; ") + QLatin1String(kUnstableAdvice);
    return text + QLatin1Char('.');
}

} // namespace sorvane
