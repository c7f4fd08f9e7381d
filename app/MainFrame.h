// The main window class; its members are defined by concern in the MainFrame*.cpp files.
#pragma once

#include "CommandGuard.h"
#include "Commands.h"
#include "DisplayImage.h"
#include "Histogram.h"
#include "PictureHistory.h"
#include "LivePreview.h"
#include "MaskBrush.h"
#include "Preview.h"
#include "PreferencesDlg.h"
#include "PresetLibrary.h"
#include "FileJobs.h"
#include "JobRunner.h"
#include "ToolBar.h"
#include "state/ImageState.h"
#include "state/Mask.h"

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <QElapsedTimer>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

class QAction;
class QDockWidget;
class QMessageBox;
class QTimer;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QScrollBar;
class QStatusBar;

namespace sorvane {

class CChildView;
class CBatchDlg;
class CFilterSettingsPanel;
class MonitorProfileWatcher;

// The message box text of a filter run that went unstable after keeping
// `kept` iterations: which iteration, at which time step, what the picture
// now shows, and that a smaller time step avoids it.
QString UnstableRunText(const UnstableIteration& unstable, std::int32_t kept);

// The program's only top-level window: menu bar, toolbar, one-pane status bar
// and the image view; it owns the image state.
class CMainFrame : public QMainWindow, private ShellServices {
public:
    CMainFrame();
    // Stops a filter run still going, writes the settings, then destroys the
    // view, which writes its background: the close box and File > Exit both
    // end here.
    ~CMainFrame() override;

    // Builds the view, toolbar, status bar, icon and title and reads the
    // settings. False with a reason when the view's OpenGL cannot be set up.
    bool OnCreate(QString* error);

    static std::span<const CommandInfo> Commands();
    // Runs command `id` if it is enabled, catching any failure of its handler.
    void OnCommand(int id, CommandSource source);
    // Enables and checks every menu item and toolbar button by its state handler.
    void UpdateCommandStates();
    // Loads a file given on the command line, like File > Load would.
    void OpenFile(const QString& path);
    // A recent file chosen in File > Open Recent: asks about unsaved changes
    // and loads it; a file that has gone is reported and taken off the list.
    void OpenRecentFile(const QString& path);

    void UpdateTitle() override;

    // For the tests and the screenshot.
    ImageState& image() { return m_image; }
    CChildView& view() { return *m_wndView; }
    QMenu* setMenu() const { return m_setMenu; }
    QAction* menuAction(int id) const;
    QAction* toolbarAction(int id) const;
    CJToolBar* toolBar() const { return m_wndToolBar; }
    QLabel* readyLabel() const { return m_readyLabel; }
    QLabel* zoomLabel() const { return m_zoomLabel; }
    QProgressBar* progressBar() const { return m_progress; }
    QScrollBar* horizontalScrollBar() const { return m_hScroll; }
    QScrollBar* verticalScrollBar() const { return m_vScroll; }
    bool IsFiltering() const { return m_jobs.job() == JobRunner::Job::Filtering; }
    // A picture being loaded or saved on the worker thread.
    bool IsWorkingOnFile() const
    {
        return m_jobs.job() == JobRunner::Job::Loading || m_jobs.job() == JobRunner::Job::Saving;
    }
    const QStringList& recentFiles() const { return m_recentFiles; }
    QMenu* recentMenu() const { return m_recentMenu; }
    std::int32_t jpegQuality() const { return m_jpegQuality; }
    // Iterations the current (or last) run has completed so far.
    std::int32_t completedIterations() const { return m_runDone; }
    // A filtered or converted picture that has not been saved.
    bool IsModified() const;
    bool fitLargePictures() const { return m_fitLarge; }
    const History& history() const { return m_history.steps(); }
    CFilterSettingsPanel* settingsPanel() const { return m_panel; }
    CHistogramWidget* histogramWidget() const { return m_histogram; }
    QLabel* readoutLabel() const { return m_readout; }
    // The batch dialog once File > Batch... has made it, else null.
    CBatchDlg* batchDialog() const { return m_batchDlg; }
    // The preview shown over the result, or null.
    const PreviewFrame* previewFrame() const { return m_preview.frame(); }
    // For the tests: a preview budget of `pixels` filtered pixels whatever
    // this machine's speed (0: measured again).
    void SetFixedPreviewBudget(std::int64_t pixels);
    QDockWidget* histogramDock() const { return m_histogramDock; }
    int previewsCancelled() const { return m_preview.cancelled(); }

    // Command handlers.
    void OnFileLoad();
    void OnFileSave();
    // File > Batch...: the batch dialog, modeless, made once.
    void OnFileBatch();
    void OnAppExit();
    void OnViewToolbar();
    void OnViewStatusBar();
    void OnSetBackground();
    void OnSetFilter();
    void OnSetPreferences();
    void OnAppAbout();
    void OnFileRevert();
    void OnEditUndo();
    void OnEditRedo();
    void OnViewZoomIn();
    void OnViewZoomOut();
    void OnViewActualSize();
    void OnViewFit();
    void OnViewFitLarge();
    void OnViewShowOriginal();
    void OnViewSplit();
    void OnSetStop();
    void OnFileClearRecent();
    void OnViewColourManagement();
    void OnViewSettingsPanel();
    void OnViewHistogram();
    void OnMaskBrush();
    void OnMaskErase();
    void OnMaskOverlay();
    void OnMaskClear();
    void OnMaskInvert();
    void OnMaskFill();
    void OnMaskBrushSettings();
    void OnMaskParametric();
    void OnMaskLoad();
    void OnMaskSave();
    void OnMaskRefine();
    void OnPresetSaveAs();
    void OnPresetRename();
    void OnPresetDelete();
    void OnPresetImport();
    void OnPresetExport();
    // Command state handlers.
    bool OnUpdateFileSave() const;
    bool OnUpdateSetFilter() const;
    bool IsToolbarShown() const;
    bool IsStatusBarShown() const;
    bool IsIdle() const;
    bool HasPicture() const;
    bool CanRevert() const;
    bool CanUndo() const;
    bool CanRedo() const;
    bool IsFitLargeChecked() const;
    bool IsShowOriginalChecked() const;
    bool IsSplitChecked() const;
    bool HasRecentFiles() const;
    bool IsColourManagementChecked() const;
    bool IsSettingsPanelShown() const;
    bool IsHistogramShown() const;
    bool CanEditMask() const;
    bool CanRefineMask() const;
    bool IsBrushChecked() const;
    bool IsEraseChecked() const;
    bool IsMaskOverlayChecked() const;
    bool HasPresets() const;
    bool HasOwnPresets() const;

    // The mask (MainFrameMask.cpp). The brush in the view: 0 off, 1 paint, 2 erase.
    void SetBrushMode(int mode);
    void SetBrush(const BrushSettings& brush);
    const BrushSettings& brush() const { return m_brush; }
    // A point of a brush stroke (phase 0 pressed, 1 moved, 2 released), in picture pixels.
    void BrushAt(QPointF point, int phase);
    bool maskOverlay() const { return m_maskOverlay; }
    // The mask times the ranges (MaskKind::None for a range not used), as one
    // step; the Parametric dialog's OK. PreviewParametric shows `base` times
    // the ranges without a step, as the dialog does while a range moves.
    void ApplyParametric(const MaskRule& luminance, const MaskRule& saturation);
    void PreviewParametric(const FloatPlane& base, const MaskRule& luminance, const MaskRule& saturation);
    // Mask files: the message, or empty after success.
    QString LoadMaskFile(const QString& path);
    QString SaveMaskFile(const QString& path);

    // The presets (MainFramePresets.cpp), each the message or empty after
    // success; the menu's and the panel's commands ask first where they must.
    // Applying puts what the preset names into the panel and the settings,
    // as Apply does without filtering, and its mask rule onto the mask.
    QString ApplyPresetNamed(const QString& name);
    // The panel's values, as a preset of the user's, with `mask` as its
    // mask rule (none: the preset names no rule).
    QString SavePresetAs(const QString& name, const std::optional<MaskRule>& mask = std::nullopt);
    QString RenamePreset(const QString& from, const QString& to);
    QString DeletePreset(const QString& name);
    QString ImportPresetFile(const QString& path);
    QString ExportPreset(const QString& name, const QString& path);
    const PresetLibrary& presets() const { return m_presets; }
    QMenu* presetMenu() const { return m_presetMenu; }
    // For the tests: other folders than the user's and the shipped ones.
    void SetPresetFolders(std::vector<std::filesystem::path> folders);
    // The Apply submenu and the panel's list, from the folders.
    void RebuildPresetLists();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct PointerSamples {
        Point32 at;
        float current[3];
    };

    // ShellServices for the image state.
    void ShowPictureError(const PictureError& error) override;
    void RedrawView() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void IterationStarting(std::int32_t index, std::int32_t count) override;

    // An error message box; from the worker thread, once its job has ended.
    void ShowErrorText(const std::string& text);
    // The same for the program's own errors, worded as a load's while one goes.
    void ShowError(const std::string& message);
    void BuildMenus();
    // A menu of this window (the menu bar's, the right-click one).
    bool IsOwnMenu(const QObject* object) const;
    void BuildToolBar();
    void BuildView();
    void ReadFrameSettings();
    void WriteFrameSettings();
    void LoadFrom(const QString& path);
    // Runs `work` on the worker thread while the window goes on working (the
    // conflicting commands greyed); returns when it has ended. Errors the
    // image state reported meanwhile are shown afterwards, here; an exception
    // of `work` passes on to the caller.
    void RunFileWork(FileJobs::Kind kind, const QString& what, const std::function<void()>& work);
    // What the window shows while a file's work goes on.
    FileJobs::Hooks FileJobHooks();
    void RebuildRecentMenu();
    // The local file a drag carries, or empty.
    static QString DroppedFile(const QMimeData* data);
    void OpenDropped(const QString& path);
    // Runs the save dialog and saves; false when cancelled or failed.
    bool SaveWithDialog();
    // Asks "Save changes to <name>?" when the picture is modified; false
    // when the user cancels (or the save fails), so the caller stops.
    bool MaybeSaveChanges();
    // The filter's thread and what it reports.
    void RunWorker();
    void OnIterationDone(std::int32_t done, std::int32_t count);
    void OnFilterFinished();
    void UpdateProgress(std::int32_t done, std::int32_t count);
    void SyncScrollBars();
    void UpdateCompareMode();
    void PictureReplaced(); // after a load: history, view position, original
    void PictureChanged();  // after undo, redo, revert or the conversion
    // The display to the view, in red where the mask is while the overlay is on.
    void ShowMaskedResult();
    void MaskChanged(); // the view, histogram, readout and preview after a mask change
    void SetMaskAsStep(FloatPlane mask);
    void EndStroke();                         // a stroke under way becomes its step (before undo, a load...)
    FloatPlane MaskOrFull(float value) const; // a copy of the mask, or one of `value` without
    FloatPlane ParametricFrom(const FloatPlane& base, const MaskRule& luminance, const MaskRule& saturation);
    // The preset a preset command acts on: the panel's selection when it
    // came from there, else asked for; empty when cancelled.
    QString ChoosePreset(const QString& title, bool ownOnly);
    void PresetFailed(const QString& message);

    // The Filter Settings panel, its preview, the histogram, the readout and
    // colour management (MainFramePanels.cpp).
    void BuildPanels();
    // Puts `values` into the workspace and the image state as Preferences
    // does: the monochrome conversion is a step of its own.
    void ApplyFilterSettings(const FilterSettings& values);
    void OnApplyPanel();
    // A value or the visible part changed: the preview starts again soon.
    void RestartPreview();
    void StartPreview();
    void StopPreview(); // and takes it off the view
    void OnPreviewFrame(const std::shared_ptr<const PreviewFrame>& frame);
    void UpdateHistogram(); // from the result planes; only while no job runs
    // The histogram's dock says whether it counts the picture, the preview
    // or the preview's region.
    void UpdateHistogramTitle();
    void UpdateReadout();
    void ShowPointerSamples(const PointerSamples& samples);
    void UpdateColourTransform();
    // The status bar's idle text: "Ready", or what the window is doing.
    void UpdateStatusText();

    const QString m_strAppTitle = QStringLiteral("Sorvane Filter");
    ImageState m_image{*this};
    // What the view draws: the tiles are made from the output planes, so the
    // image state keeps no display buffer beside them.
    const DisplayPlanes m_outputPlanes{&m_image.outputRed(), &m_image.outputGreen(), &m_image.outputBlue()};
    QStatusBar* m_wndStatusBar = nullptr;
    CJToolBar* m_wndToolBar = nullptr;
    CChildView* m_wndView = nullptr;
    QFrame* m_viewEdge = nullptr; // the sunken edge around the view
    QLabel* m_readyLabel = nullptr;
    QMenu* m_setMenu = nullptr;
    std::map<int, QAction*> m_menuActions;
    std::map<int, QAction*> m_toolbarActions;
    bool m_created = false;
    QString m_folder;      // of the last picture loaded: where Load and Save start
    QString m_loadedPath;  // its path: Save proposes its format
    QString m_loadingPath; // while a load goes: its messages name this file
    QStringList m_recentFiles;
    QMenu* m_recentMenu = nullptr;
    std::int32_t m_jpegQuality = kDefaultJpegQuality;

    QScrollBar* m_hScroll = nullptr;
    QScrollBar* m_vScroll = nullptr;
    QLabel* m_zoomLabel = nullptr;
    QProgressBar* m_progress = nullptr;
    bool m_syncingScrollBars = false;
    bool m_fitLarge = true;

    PictureHistory m_history;

    // The filter run. While it goes, the worker owns the image state; the
    // interface reads only the pictures handed over under the mutex.
    std::atomic<bool> m_stop{false};
    bool m_closeAfterRun = false;
    std::unique_ptr<PictureSnapshot> m_runBefore;
    std::exception_ptr m_runError;
    std::atomic<std::int32_t> m_runDone{0};
    std::int32_t m_shownDone = 0;
    std::int32_t m_runTileSize = 4096;
    QElapsedTimer m_runClock;
    std::mutex m_frameMutex;
    std::shared_ptr<const DisplayImage> m_pendingFrame;
    // The filter's thread refills a picture the interface has let go of.
    std::vector<std::shared_ptr<DisplayImage>> m_framePool;

    // A load or save on the worker thread; messages the image state gives
    // there wait until it has ended. It only keeps a reference to the runner.
    FileJobs m_fileJobs{m_jobs, FileJobHooks()};
    // Loads, saves and filter runs; declared last so that its thread has
    // ended before any member it uses goes.
    JobRunner m_jobs;

    bool m_holdingOriginal = false; // backslash held
    bool m_showOriginal = false;    // toolbar toggle
    bool m_split = false;
    bool m_originalStale = true;

    CFilterSettingsPanel* m_panel = nullptr;
    CBatchDlg* m_batchDlg = nullptr;
    QDockWidget* m_panelDock = nullptr;
    QDockWidget* m_histogramDock = nullptr;
    CHistogramWidget* m_histogram = nullptr;
    QLabel* m_readout = nullptr;
    LivePreview m_preview;
    std::optional<Point32> m_pointer; // picture pixel under the pointer
    // The pointer is followed here and, under m_frameMutex, by the filter's
    // thread, which hands over the samples under it after each iteration.
    void SetPointer(std::optional<Point32> pixel);
    void FollowPointer(); // the pixel under a pointer that stayed where it was
    std::optional<Point32> m_workerPointer;
    std::optional<PointerSamples> m_pendingReadout;
    bool m_colourManaged = true;
    bool m_panelEdited = false; // the panel shows values that are not the settings yet
    // The histogram of the iteration the filter's thread handed over last.
    std::optional<Histogram> m_pendingHistogram;
    // The "still running" question while it is open.
    QMessageBox* m_stillRunning = nullptr;
    std::unique_ptr<MonitorProfileWatcher> m_profileWatcher;
    int m_brushMode = 0;
    BrushSettings m_brush;
    std::unique_ptr<BrushStroke> m_stroke;
    bool m_strokeHadMask = false;
    bool m_maskOverlay = false;
    bool m_greyPrompt = false; // the status bar shows a greyed menu item's prompt
    PresetLibrary m_presets;
    // As the menu and the list were last built, so that command states do
    // not read the folders each time.
    std::vector<LibraryEntry> m_presetEntries;
    QMenu* m_presetMenu = nullptr;
    // Set while a panel button runs its command: the preset selected there.
    QString m_panelPresetTarget;
};

} // namespace sorvane
