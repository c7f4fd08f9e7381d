// The Filter Settings panel with its live preview, the histogram, the pixel readout and colour management.

#include "MainFrame.h"

#include "ChildView.h"
#include "ColourTransform.h"
#include "FilterSettingsPanel.h"
#include "PixelReadout.h"
#include "Settings.h"

#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QDockWidget>
#include <QLabel>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>

namespace sorvane {

// Wires the panel, the view and m_preview together through callbacks: an edit, a scroll or a moved
// region all lead to RestartPreview, and StartPreview is handed to m_preview to be called back
// when a run should begin. The two calls at the end fill in the histogram title and the preset
// list, so they have to follow the creation of both docks.
void CMainFrame::BuildPanels()
{
    m_panel = new CFilterSettingsPanel;
    m_panelDock = new QDockWidget(QStringLiteral("Filter Settings"), this);
    // QMainWindow finds a dock by its object name when a saved layout is restored. Changing this
    // string makes a layout saved earlier miss the dock.
    m_panelDock->setObjectName(QStringLiteral("FilterSettings"));
    m_panelDock->setWidget(m_panel);
    addDockWidget(Qt::RightDockWidgetArea, m_panelDock);

    m_histogram = new CHistogramWidget;
    m_histogramDock = new QDockWidget(QStringLiteral("Histogram"), this);
    m_histogramDock->setObjectName(QStringLiteral("Histogram"));
    m_histogramDock->setWidget(m_histogram);
    addDockWidget(Qt::RightDockWidgetArea, m_histogramDock);
    // A dock can also be closed by the button in its own title bar, with no command involved, so
    // the command states follow the dock's signal.
    for (QDockWidget* dock : {m_panelDock, m_histogramDock})
        connect(dock, &QDockWidget::visibilityChanged, this, [this] { UpdateCommandStates(); });

    m_readout = new QLabel(m_wndStatusBar);
    // QLabel by default guesses whether a text is rich text; the readout is fixed to plain text so
    // that its characters show as they are.
    m_readout->setTextFormat(Qt::PlainText);
    m_wndStatusBar->addPermanentWidget(m_readout);

    // A new monitor profile: the picture is drawn through it at once (the
    // property is read once the event that announced it has been handled).
    m_profileWatcher = std::make_unique<MonitorProfileWatcher>([this] {
        // With the window as context object, the delayed call is dropped if the window is
        // destroyed before it runs.
        QTimer::singleShot(0, this, [this] {
            // A load in progress sets the transform for its picture when it ends.
            if (m_jobs.job() == JobRunner::Job::Loading)
                return;
            UpdateColourTransform();
            m_wndView->RenderImage();
        });
    });

    // The first callback receives the finished frames, the second starts a run with the values the
    // panel holds at that moment.
    m_preview.Create([this](const std::shared_ptr<const PreviewFrame>& frame) { OnPreviewFrame(frame); },
                     [this] { StartPreview(); });

    m_panel->m_onChanged = [this] {
        // Marks the panel as differing from the settings in force. OnApplyPanel tests this flag
        // and ApplyFilterSettings clears it.
        m_panelEdited = true;
        RestartPreview();
    };
    m_panel->m_onPreviewToggled = [this](bool on) {
        if (on)
            RestartPreview();
        else
            StopPreview();
    };
    m_panel->m_onApplyPreset = [this](const QString& name) {
        if (!IsIdle())
            return;
        QString error;
        // The error is carried out of the guarded call and shown after it has returned.
        RunGuarded(this, CommandSource::Control, [&] { error = ApplyPresetNamed(name); });
        if (!error.isEmpty())
            PresetFailed(error);
        UpdateCommandStates();
    };
    // The panel's buttons run the Presets menu's commands on its selection.
    m_panel->m_onPresetCommand = [this](int id) {
        // Save As and Import do not act on an existing preset, so they run with an empty target.
        // Rename, Delete and Export need a selection and end here without one.
        m_panelPresetTarget = id == ID_PRESET_SAVE_AS || id == ID_PRESET_IMPORT ? QString() : m_panel->selectedPreset();
        if (id != ID_PRESET_SAVE_AS && id != ID_PRESET_IMPORT && m_panelPresetTarget.isEmpty())
            return;
        OnCommand(id, CommandSource::Control);
        // ChoosePreset empties the target when it takes it. A command that ended before asking
        // would leave it behind, and the next use from the menu would then act on that preset
        // without a question.
        m_panelPresetTarget.clear();
    };
    m_panel->m_onApply = [this] {
        if (OnUpdateSetFilter())
            OnCommand(ID_SET_FILTER, CommandSource::Control);
        else if (IsIdle())
            OnApplyPanel(); // nothing to filter: the values are kept all the same
    };

    m_wndView->m_onViewChanged = [this] {
        SyncScrollBars();
        // Another pixel lies under a pointer that stayed where it was.
        FollowPointer();
        if (m_preview.frame() != nullptr || (m_panel != nullptr && m_panel->previewOn()))
            RestartPreview();
    };
    m_wndView->m_onPointerPixel = [this](std::optional<Point32> pixel) {
        SetPointer(pixel);
        UpdateReadout();
    };
    // The outlined region dragged, or a click elsewhere: previewed there.
    m_wndView->m_onPreviewMoved = [this](Point32 centre) {
        // The centre is moved before the restart, so that the new run is laid out around it.
        m_preview.MoveTo(centre);
        RestartPreview();
    };
    UpdateHistogramTitle();
    RebuildPresetLists();
}

// Keeps two copies of the pointer's pixel: m_pointer for the window's own code, which reads it
// without a lock, and m_workerPointer, written under m_frameMutex because another thread may look
// at it while a filter runs.
void CMainFrame::SetPointer(std::optional<Point32> pixel)
{
    m_pointer = pixel;
    const std::lock_guard<std::mutex> lock(m_frameMutex);
    m_workerPointer = pixel;
}

// Works out the pixel from the cursor's present position, for changes of the view that come
// without a mouse move. Outside the view the pointer becomes nullopt, which empties the readout.
void CMainFrame::FollowPointer()
{
    if (m_wndView == nullptr)
        return;
    const QPoint at = m_wndView->mapFromGlobal(QCursor::pos());
    // The right and bottom edges are exclusive: in a view 800 wide, x = 799 is inside and x = 800
    // is not.
    const bool inside = at.x() >= 0 && at.y() >= 0 && at.x() < m_wndView->width() && at.y() < m_wndView->height();
    SetPointer(inside ? m_wndView->PixelAt(at) : std::nullopt);
    UpdateReadout();
}

// Makes the values the settings in force, then writes back to the panel what m_image holds
// afterwards, so the panel shows the settings as the image took them. It does not call
// RestartPreview; a caller that wants a new preview does that itself.
void CMainFrame::ApplyFilterSettings(const FilterSettings& values)
{
    m_image.SetParameters(values);
    // True when a colour picture is about to become grey. A picture that is grey already, or none
    // that can be filtered, gives no history step and no redraw.
    const bool converts = m_image.monochrome() == 0 && values.monochrome != 0 && m_image.CanFilter();
    // The conversion is a step of its own; it happens also when it cannot be kept.
    std::unique_ptr<PictureSnapshot> before = converts ? m_history.Capture(m_image, true) : nullptr;
    // This changes the picture, so the snapshot for the history has to be captured above it.
    m_image.ApplyMonochrome(values.monochrome);
    if (converts) {
        m_history.Changed(std::move(before));
        m_originalStale = true;
        m_wndView->DisplayChanged();
        UpdateCompareMode();
        UpdateHistogram();
    }
    m_image.SetIterations(values.iterations);
    if (m_panel != nullptr)
        m_panel->SetValues(CaptureFilterSettings(m_image));
    // Cleared after SetValues, so the panel counts as unedited even if filling it in reports a
    // change.
    m_panelEdited = false;
}

void CMainFrame::OnApplyPanel()
{
    // The panel's values become the settings, and the preview gives way to
    // the real result.
    m_panel->CommitTyping();
    // Stopped before the settings are applied, so that the view goes back to the real picture
    // first.
    StopPreview();
    if (m_panel->previewOn()) {
        // The check box is kept silent while it is cleared here; its signal would otherwise lead
        // to m_onPreviewToggled and a second StopPreview.
        const QSignalBlocker quiet(m_panel->previewCheck());
        m_panel->SetPreviewOn(false);
    }
    // Without an edit the settings stay as they are, and no conversion to grey or history step can
    // come of it.
    if (m_panelEdited)
        ApplyFilterSettings(m_panel->values());
}

// Does nothing while the preview is off, so callers may call it after a change without testing
// that first.
void CMainFrame::RestartPreview()
{
    if (m_panel == nullptr || !m_panel->previewOn())
        return;
    m_preview.Restart();
}

// Called back by m_preview. The conditions are tested again here, because the preview may have
// been switched off or a job begun since the restart was asked for.
void CMainFrame::StartPreview()
{
    if (m_panel == nullptr || !m_panel->previewOn())
        return;
    // The planes belong to a load or a run while one goes; it restarts the
    // preview when it ends.
    if (!m_jobs.idle() || !m_image.CanFilter() || !HasPicture())
        return;
    FilterSettings values = m_panel->values();
    if (m_image.monochrome() != 0)
        values.monochrome = 1; // grey already; the preview keeps it so
    // One plane is enough for grey, whether the panel asks for it or the file was loaded so. A
    // colour picture with monochrome off takes three.
    const int planes = values.monochrome != 0 || m_image.loadedFormat().grey() ? 1 : 3;
    // When Start returns false the panel's status line keeps the text it had.
    if (!m_preview.Start(m_image, m_wndView->Layout(), m_wndView->ClientRect(), m_wndView->pictureWidth(),
                         m_wndView->pictureHeight(), values, planes, m_wndView->TileSize()))
        return;
    m_panel->SetPreviewStatus(QStringLiteral("Previewing..."));
}

void CMainFrame::SetFixedPreviewBudget(std::int64_t pixels)
{
    m_preview.SetFixedBudget(pixels);
}

void CMainFrame::UpdateHistogramTitle()
{
    if (m_histogramDock == nullptr)
        return;
    // While a job runs the preview's frame is left out, and the title names the picture.
    const PreviewFrame* preview = m_jobs.idle() ? m_preview.frame() : nullptr;
    m_histogramDock->setWindowTitle(preview == nullptr        ? QStringLiteral("Histogram of the picture")
                                    : preview->region.partial ? QStringLiteral("Histogram of the preview region")
                                                              : QStringLiteral("Histogram of the preview"));
}

// The status line is cleared in any case, but the view and the histogram are redone only if a
// frame was on show, which saves a redraw when there was nothing to remove.
void CMainFrame::StopPreview()
{
    const bool shown = m_preview.Stop();
    m_panel->SetPreviewStatus(QString());
    if (!shown)
        return;
    // Image and outline are both taken away before RenderImage, so that one redraw removes them
    // together.
    m_wndView->SetPreviewImage(nullptr, 0, 0);
    m_wndView->SetPreviewOutline(std::nullopt);
    m_wndView->RenderImage();
    UpdateHistogram();
    UpdateHistogramTitle();
    UpdateReadout();
    UpdateStatusText();
}

// Puts a frame on the screen together with its histogram, readout and texts. One that arrives
// after the preview was switched off or a job has begun is dropped, since it would cover the
// picture with old values.
void CMainFrame::OnPreviewFrame(const std::shared_ptr<const PreviewFrame>& frame)
{
    if (!m_panel->previewOn() || !m_jobs.idle())
        return;
    // Has to come before the readout, status and title updates below, which read
    // m_preview.frame().
    m_preview.Shown(frame);
    // The frame's image covers just the shown region, so the region's corner goes along as its
    // place in the picture.
    m_wndView->SetPreviewImage(frame->image, frame->region.shown.left, frame->region.shown.top);
    if (frame->region.partial)
        m_wndView->SetPreviewOutline(frame->region.shown);
    else
        m_wndView->SetPreviewOutline(std::nullopt);
    m_wndView->RenderImage();
    m_histogram->SetHistogram(frame->histogram);
    // The instability text takes the place of the progress. Otherwise done = 3 of count = 10 gives
    // "iteration 3 of 10...", and done = 10 gives "10 iterations".
    if (frame->unstable)
        m_panel->SetPreviewStatus(PreviewUnstableText(*frame->unstable));
    else
        m_panel->SetPreviewStatus(
            frame->done < frame->count
                ? QStringLiteral("Preview: iteration %1 of %2...").arg(frame->done).arg(frame->count)
            : frame->count == 1 ? QStringLiteral("Preview: 1 iteration")
                                : QStringLiteral("Preview: %1 iterations").arg(frame->count));
    UpdateReadout();
    UpdateStatusText();
    UpdateHistogramTitle();
}

// Counts the output planes afresh. While a job runs they may be half written, so the histogram
// keeps what it shows.
void CMainFrame::UpdateHistogram()
{
    if (m_histogram == nullptr || !m_jobs.idle())
        return;
    m_histogram->SetHistogram(ComputeHistogram(m_image.outputRed(), m_image.outputGreen(), m_image.outputBlue()));
}

// Writes the label in all cases: with no pointer, a running job or no picture to save the text
// stays empty and clears what was there.
void CMainFrame::UpdateReadout()
{
    if (m_readout == nullptr)
        return;
    QString text;
    // While a job runs the worker writes the planes: the filter's thread
    // hands over the samples after each iteration (OnIterationDone).
    if (m_pointer && m_jobs.idle() && m_image.CanSave()) {
        const FloatPlane* original[3] = {&m_image.originalRed(), &m_image.originalGreen(), &m_image.originalBlue()};
        const FloatPlane* current[3] = {&m_image.outputRed(), &m_image.outputGreen(), &m_image.outputBlue()};
        Point32 at = *m_pointer;
        // Over the preview, its values are the current ones.
        const PreviewFrame* preview = m_preview.frame();
        // When the view shows the picture as loaded, the preview is not what lies under the
        // pointer, so its values are left out.
        const bool showsResult = m_wndView->compareMode() != CompareMode::Original;
        if (preview != nullptr && showsResult && at.x >= preview->region.shown.left &&
            at.x < preview->region.shown.right && at.y >= preview->region.shown.top &&
            at.y < preview->region.shown.bottom) {
            const FloatPlane* previewed[3] = {&preview->red, &preview->green, &preview->blue};
            // The previewed planes start at the region's corner. With left = 100 and top = 50,
            // picture pixel (130, 60) is (30, 10) in them, while the original is still read at
            // (130, 60).
            const Point32 inPreview{at.x - preview->region.shown.left, at.y - preview->region.shown.top};
            text = ReadoutText(at, original, inPreview, previewed, QStringLiteral("Preview"));
        } else {
            text = ReadoutText(at, original, current);
        }
    }
    m_readout->setText(text);
}

// Samples taken for a pixel the pointer has since left are dropped, so the label does not show
// values of another place.
void CMainFrame::ShowPointerSamples(const PointerSamples& samples)
{
    if (m_readout == nullptr || !m_pointer || m_pointer->x != samples.at.x || m_pointer->y != samples.at.y ||
        m_wndView->compareMode() == CompareMode::Original)
        return;
    // The filter never writes the originals: they are read here as it runs.
    const FloatPlane* original[3] = {&m_image.originalRed(), &m_image.originalGreen(), &m_image.originalBlue()};
    FloatPlane planes[3];
    const FloatPlane* current[3];
    // ReadoutText reads planes, so the three samples are wrapped in planes of one pixel and read
    // at (0, 0).
    for (int p = 0; p < 3; ++p) {
        planes[p].Resize(1, 1);
        planes[p].data[0] = samples.current[p];
        current[p] = &planes[p];
    }
    m_readout->setText(ReadoutText(samples.at, original, {0, 0}, current, QStringLiteral("Current")));
}

// Gives the view a null transform when management is off or there is no picture. It does not
// redraw; callers follow it with RenderImage.
void CMainFrame::UpdateColourTransform()
{
    std::string why;
    std::shared_ptr<const ColourTransform> transform;
    if (m_colourManaged && HasPicture())
        transform = ColourTransform::Make(m_image.metadata().icc, MonitorProfile(), &why);
    m_wndView->SetColourTransform(std::move(transform));
    if (!why.empty())
        m_wndStatusBar->showMessage(
            QStringLiteral("Drawn without colour management: %1.").arg(QString::fromStdString(why)), 8000);
}

void CMainFrame::OnViewColourManagement()
{
    m_colourManaged = !m_colourManaged;
    UpdateColourTransform();
    m_wndView->RenderImage();
}

bool CMainFrame::IsColourManagementChecked() const
{
    return m_colourManaged;
}

void CMainFrame::OnViewSettingsPanel()
{
    m_panelDock->setVisible(!m_panelDock->isVisible());
}

bool CMainFrame::IsSettingsPanelShown() const
{
    // isHidden() asks about the dock itself, so the answer stays true while the main window is not
    // on the screen.
    return m_panelDock != nullptr && !m_panelDock->isHidden();
}

void CMainFrame::OnViewHistogram()
{
    m_histogramDock->setVisible(!m_histogramDock->isVisible());
}

bool CMainFrame::IsHistogramShown() const
{
    return m_histogramDock != nullptr && !m_histogramDock->isHidden();
}

// The order of the tests is their priority: a running job first, then the compare mode, then the
// preview. In Split View with a partial preview the split text is shown.
void CMainFrame::UpdateStatusText()
{
    if (m_readyLabel == nullptr)
        return;
    QString text = QStringLiteral("Ready");
    if (IsFiltering())
        text = QStringLiteral("Filtering...");
    else if (m_jobs.job() == JobRunner::Job::Loading)
        text = QStringLiteral("Loading...");
    else if (m_jobs.job() == JobRunner::Job::Saving)
        text = QStringLiteral("Saving...");
    else if (HasPicture() && m_wndView->compareMode() == CompareMode::Original)
        text = QStringLiteral("Showing the picture as loaded");
    else if (HasPicture() && m_wndView->compareMode() == CompareMode::Split)
        text = QStringLiteral("Split View: the picture as loaded on the left, the result on the right");
    else if (m_preview.frame() != nullptr && m_preview.frame()->region.partial)
        text =
            QStringLiteral("Showing the preview of the outlined region; drag its frame or click elsewhere to move it");
    else if (m_preview.frame() != nullptr)
        text = QStringLiteral("Showing the preview of the visible part");
    m_readyLabel->setText(text);
}

} // namespace sorvane
