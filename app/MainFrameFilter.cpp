// The filter run on the worker thread: the pictures and progress it reports, stopping it, and the filter preferences.

#include "MainFrame.h"

#include "ChildView.h"
#include "FilterSettingsPanel.h"
#include "MessageBox.h"
#include "Settings.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>

#include <cmath>
#include <new>

namespace sorvane {

namespace {

constexpr std::size_t kFramePoolSize = 2;

} // namespace

void CMainFrame::OnSetFilter()
{
    if (!m_jobs.idle())
        return;
    // Values changed in the panel are what is run (Apply and F5 alike), and
    // they become the settings.
    OnApplyPanel();
    if (!m_image.CanFilter())
        return;
    m_runBefore.reset();
    m_pendingHistogram.reset();
    m_stop = false;
    m_runDone = 0;
    m_shownDone = 0;
    m_runError = nullptr;
    m_runTileSize = m_wndView->TileSize();
    // The planes come apart here rather than on the filter's thread: this
    // one reads the originals while the run goes.
    try {
        m_image.SeparateForRun();
    } catch (const std::bad_alloc&) {
        ShowError("Cannot start the filter: not enough memory for its planes. The picture is unchanged.");
        UpdateCommandStates();
        return;
    }
    std::string why;
    if (!m_jobs.Start(
            JobRunner::Job::Filtering, [this] { RunWorker(); }, why)) {
        // The filter never ran: nothing to undo, the window as it was.
        m_runBefore.reset();
        ShowError("Cannot start the filter: " + why +
                  ". The picture is unchanged; try again once fewer programs are running.");
        UpdateCommandStates();
        return;
    }
    m_runClock.start();
    UpdateProgress(0, m_image.iterations());
    m_progress->show();
    UpdateCommandStates();
}

void CMainFrame::RunWorker()
{
    // What Undo returns to, copied here so that F5 never waits for it (the
    // window keeps out of the history while a run goes); when it cannot be
    // kept the filter runs all the same.
    try {
        m_runBefore = m_history.Capture(m_image, false);
    } catch (const std::bad_alloc&) {
        m_runBefore.reset();
    }
    FilterRunControl control;
    control.stop = &m_stop;
    control.iterationDone = [this](std::int32_t done, std::int32_t count) {
        m_runDone = done;
        // The output planes are refilled by the next iteration: the interface
        // gets a converted copy of its own.
        std::shared_ptr<DisplayImage> frame;
        try {
            // A picture only the pool holds is no longer read by the interface.
            std::shared_ptr<DisplayImage> reuse;
            for (const auto& pooled : m_framePool)
                if (pooled.use_count() == 1) {
                    std::atomic_thread_fence(std::memory_order_acquire);
                    reuse = pooled;
                    break;
                }
            // At most two pictures of tiles: the one shown and the one
            // refilled. While the interface holds both, this iteration is
            // not shown; a later one or the end of the run is.
            if (reuse || m_framePool.size() < kFramePoolSize) {
                frame = MakeDisplayImage(m_image.outputRed(), m_image.outputGreen(), m_image.outputBlue(),
                                         m_runTileSize, reuse);
                if (frame != reuse)
                    m_framePool.push_back(frame);
            }
        } catch (const std::bad_alloc&) {
            // No picture for this iteration; the next one, or the end, shows one.
        }
        std::optional<Histogram> histogram;
        try {
            histogram = ComputeHistogram(m_image.outputRed(), m_image.outputGreen(), m_image.outputBlue());
        } catch (const std::bad_alloc&) {
        }
        {
            const std::lock_guard<std::mutex> lock(m_frameMutex);
            if (frame)
                m_pendingFrame = std::move(frame);
            if (histogram)
                m_pendingHistogram = histogram;
            const FloatPlane* planes[3] = {&m_image.outputRed(), &m_image.outputGreen(), &m_image.outputBlue()};
            if (m_workerPointer && m_workerPointer->x >= 0 && m_workerPointer->y >= 0 &&
                m_workerPointer->x < planes[0]->width && m_workerPointer->y < planes[0]->height) {
                PointerSamples samples{*m_workerPointer, {}};
                for (int p = 0; p < 3; ++p)
                    samples.current[p] = planes[p]->at(samples.at.x, samples.at.y);
                m_pendingReadout = samples;
            }
        }
        QMetaObject::invokeMethod(
            this, [this, done, count] { OnIterationDone(done, count); }, Qt::QueuedConnection);
    };
    try {
        m_image.RunFilter(control);
    } catch (...) {
        m_runError = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this] { OnFilterFinished(); }, Qt::QueuedConnection);
}

void CMainFrame::OnIterationDone(std::int32_t done, std::int32_t count)
{
    std::shared_ptr<const DisplayImage> frame;
    std::optional<Histogram> histogram;
    std::optional<PointerSamples> samples;
    {
        const std::lock_guard<std::mutex> lock(m_frameMutex);
        frame = std::move(m_pendingFrame);
        histogram.swap(m_pendingHistogram);
        samples.swap(m_pendingReadout);
    }
    if (histogram)
        m_histogram->SetHistogram(*histogram);
    if (samples)
        ShowPointerSamples(*samples);
    if (frame) {
        m_wndView->SetDisplayImage(std::move(frame));
        m_wndView->RenderImage();
        m_shownDone = done;
    }
    if (!m_closeAfterRun)
        UpdateProgress(done, count);
}

void CMainFrame::UpdateProgress(std::int32_t done, std::int32_t count)
{
    count = std::max(count, 1);
    m_progress->setRange(0, count);
    QString text = QStringLiteral("Iteration %1 of %2").arg(std::min(done + 1, count)).arg(count);
    if (done > 0 && done < count) {
        const double left = double(m_runClock.elapsed()) / 1000.0 / done * (count - done);
        const long seconds = std::lround(std::ceil(left));
        text += seconds >= 60
                    ? QStringLiteral(", %1:%2 left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'))
                    : QStringLiteral(", %1 s left").arg(seconds);
    }
    m_progress->setFormat(text);
    m_progress->setValue(std::min(done, count));
}

void CMainFrame::OnFilterFinished()
{
    m_jobs.Finish();
    m_progress->hide();
    const std::int32_t done = m_runDone;
    if (done > 0) {
        m_history.Changed(std::move(m_runBefore));
    }
    m_runBefore.reset();
    m_framePool.clear();
    if (done != m_shownDone || m_runError || (m_maskOverlay && m_image.HasMask())) {
        // The last picture handed over is not the one the planes hold (or
        // is without the mask's overlay).
        ShowMaskedResult();
    }
    if (m_runError) {
        const std::exception_ptr error = m_runError;
        m_runError = nullptr;
        RunGuarded(this, CommandSource::Menu, [error] { std::rethrow_exception(error); });
    }
    m_wndStatusBar->clearMessage();
    m_pendingReadout.reset();
    UpdateHistogram();
    UpdateReadout();
    UpdateCommandStates();
    if (m_stillRunning != nullptr) {
        // Closing asks no more about a run that has ended.
        m_stillRunning->setText(QStringLiteral("The filter has finished.\nQuit?"));
    }
    RestartPreview();
    if (m_closeAfterRun) {
        m_closeAfterRun = false;
        close();
        return;
    }
    if (const std::optional<UnstableIteration>& unstable = m_image.unstable())
        ShowMessageBox(this, QMessageBox::Warning, UnstableRunText(*unstable, done));
}

QString UnstableRunText(const UnstableIteration& unstable, std::int32_t kept)
{
    QString what = QString::fromStdString(UnstableText(unstable));
    what[0] = what[0].toUpper();
    const QString result = kept == 0 ? QStringLiteral("the picture is unchanged")
                                     : QStringLiteral("the picture shows the %1 iteration%2 before it (Undo returns "
                                                      "to the picture before the run)")
                                           .arg(kept)
                                           .arg(kept == 1 ? "" : "s");
    QString text = what + QStringLiteral(".\n\nThe filter stopped there; ") + result + QLatin1Char('.');
    if (SmallerStepHelps(unstable))
        text += QStringLiteral(" A smaller time step avoids it.");
    return text;
}

void CMainFrame::OnSetStop()
{
    m_stop = true;
    m_progress->setFormat(
        QStringLiteral("Stopping after iteration %1...").arg(std::min(m_runDone + 1, m_progress->maximum())));
}

void CMainFrame::OnSetPreferences()
{
    CPreferencesDlg dialog(this);
    // The dialog starts from what the panel shows, typed values included:
    // the values F5 would run.
    FilterSettings shown = CaptureFilterSettings(m_image);
    if (m_panel != nullptr) {
        m_panel->CommitTyping();
        if (m_panelEdited)
            shown = m_panel->values();
    }
    dialog.m_isotropy = shown.isotropy;
    dialog.m_sensitivity = shown.sensitivity;
    dialog.m_timeStep = shown.timeStep;
    dialog.m_threshold = shown.threshold;
    dialog.m_spaceControl = shown.spaceControl ? 1 : 0;
    dialog.m_monochrome = shown.monochrome;
    dialog.m_iterations = shown.iterations;
    dialog.m_jpegQuality = m_jpegQuality;
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The dialog has a field for some values only: the others stay as shown.
    FilterSettings values = shown;
    values.isotropy = dialog.m_isotropy;
    values.timeStep = dialog.m_timeStep;
    values.spaceControl = dialog.m_spaceControl > 0;
    values.sensitivity = dialog.m_sensitivity;
    values.threshold = dialog.m_threshold;
    values.monochrome = dialog.m_monochrome;
    values.iterations = dialog.m_iterations;
    ApplyFilterSettings(values);
    m_jpegQuality = dialog.m_jpegQuality;
    RestartPreview();
}

} // namespace sorvane
