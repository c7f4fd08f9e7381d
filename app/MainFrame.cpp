#include "MainFrame.h"

#include "AboutDlg.h"
#include "AppIcon.h"
#include "ChildView.h"
#include "FileFormats.h"
#include "MessageBox.h"
#include "PreferencesDlg.h"
#include "Settings.h"
#include "Timing.h"
#include "ViewMath.h"

#include <QAction>
#include <QCloseEvent>
#include <QColorDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <array>
#include <cmath>
#include <new>
#include <vector>

namespace sorvane {
namespace {

// The table binding every command to its texts, handler, state handlers,
// toolbar image and keys. New commands are a row here and a place in kMenu.
const std::array<CommandInfo, 21> kCommands{{
    {ID_FILE_LOAD, "&Load...", "Load file", "Load", &CMainFrame::OnFileLoad, &CMainFrame::IsIdle, nullptr, 0,
     "Ctrl+O"},
    {ID_FILE_SAVE, "&Save...", "Save file", "Save", &CMainFrame::OnFileSave, &CMainFrame::OnUpdateFileSave, nullptr,
     1, "Ctrl+S"},
    {ID_FILE_REVERT, "&Revert", "Return to the picture as loaded", "Revert", &CMainFrame::OnFileRevert,
     &CMainFrame::CanRevert, nullptr, -1},
    {ID_FILE_CLEAR_RECENT, "&Clear List", "Forget the files opened last", "Clear Recent Files",
     &CMainFrame::OnFileClearRecent, &CMainFrame::HasRecentFiles, nullptr, -1},
    {ID_APP_EXIT, "E&xit", "Quit the application; prompts to save documents", "Exit", &CMainFrame::OnAppExit,
     nullptr, nullptr, -1, "Ctrl+Q"},
    {ID_EDIT_UNDO, "&Undo", "Undo the last action", "Undo", &CMainFrame::OnEditUndo, &CMainFrame::CanUndo, nullptr,
     -1, "Ctrl+Z"},
    {ID_EDIT_REDO, "&Redo", "Redo the previously undone action", "Redo", &CMainFrame::OnEditRedo,
     &CMainFrame::CanRedo, nullptr, -1, "Ctrl+Shift+Z;Ctrl+Y"},
    {ID_VIEW_TOOLBAR, "&Toolbar", "Show or hide the toolbar", "Toggle ToolBar", &CMainFrame::OnViewToolbar, nullptr,
     &CMainFrame::IsToolbarShown, -1},
    {ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar", "Toggle StatusBar",
     &CMainFrame::OnViewStatusBar, nullptr, &CMainFrame::IsStatusBarShown, -1},
    {ID_VIEW_ZOOM_IN, "Zoom &In", "Enlarge the picture", "Zoom In", &CMainFrame::OnViewZoomIn,
     &CMainFrame::HasPicture, nullptr, -1, "Ctrl++;Ctrl+="},
    {ID_VIEW_ZOOM_OUT, "Zoom &Out", "Reduce the picture", "Zoom Out", &CMainFrame::OnViewZoomOut,
     &CMainFrame::HasPicture, nullptr, -1, "Ctrl+-"},
    {ID_VIEW_ACTUAL_SIZE, "&Actual Size", "Show the picture at 100 %, one screen pixel per pixel", "Actual Size",
     &CMainFrame::OnViewActualSize, &CMainFrame::HasPicture, nullptr, -1, "Ctrl+1"},
    {ID_VIEW_FIT, "&Fit in Window", "Show the whole picture as large as it fits, at most 100 %", "Fit in Window",
     &CMainFrame::OnViewFit, &CMainFrame::HasPicture, nullptr, -1, "Ctrl+0"},
    {ID_VIEW_FIT_LARGE, "Fit &Large Pictures", "Open pictures larger than the window fitted to it",
     "Fit Large Pictures", &CMainFrame::OnViewFitLarge, nullptr, &CMainFrame::IsFitLargeChecked, -1},
    {ID_VIEW_SHOW_ORIGINAL, "Show &Original", "Show the picture as loaded instead of the result (or hold \\)",
     "Show Original", &CMainFrame::OnViewShowOriginal, &CMainFrame::HasPicture, &CMainFrame::IsShowOriginalChecked,
     6},
    {ID_VIEW_SPLIT, "Split &View", "Show the picture as loaded left of a divider and the result right of it",
     "Split View", &CMainFrame::OnViewSplit, &CMainFrame::HasPicture, &CMainFrame::IsSplitChecked, 7},
    {ID_SET_BACKGROUND, "&Background...", "Set background color", "Background", &CMainFrame::OnSetBackground,
     nullptr, nullptr, 2},
    {ID_SET_FILTER, "&Filter", "Filter by Sorvane filter", "Filter", &CMainFrame::OnSetFilter,
     &CMainFrame::OnUpdateSetFilter, nullptr, 3, "F5"},
    {ID_SET_STOP, "S&top", "Stop filtering after the iteration in progress", "Stop", &CMainFrame::OnSetStop,
     &CMainFrame::IsFiltering, nullptr, 5, "Esc"},
    {ID_SET_PREFERENCES, "&Preferences...", "Set filter preferences", "Preferences", &CMainFrame::OnSetPreferences,
     &CMainFrame::IsIdle, nullptr, 4},
    {ID_APP_ABOUT, "&About Sorvane...", "Display program information, version number and copyright", "About",
     &CMainFrame::OnAppAbout, nullptr, nullptr, -1},
}};

constexpr int kSeparator = 0;
constexpr int kRecentMenu = -1; // File > Open Recent, filled from the recent files

// Menu 128; 0 marks a separator.
struct PopupSpec {
    const char* title;
    std::vector<int> items;
};
const std::array<PopupSpec, 5> kMenu{{
    {"&File", {ID_FILE_LOAD, kRecentMenu, ID_FILE_SAVE, ID_FILE_REVERT, kSeparator, ID_APP_EXIT}},
    {"&Edit", {ID_EDIT_UNDO, ID_EDIT_REDO}},
    {"&View",
     {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, kSeparator, ID_VIEW_ZOOM_IN, ID_VIEW_ZOOM_OUT, ID_VIEW_ACTUAL_SIZE,
      ID_VIEW_FIT, kSeparator, ID_VIEW_FIT_LARGE, kSeparator, ID_VIEW_SHOW_ORIGINAL, ID_VIEW_SPLIT}},
    {"&Set", {ID_SET_BACKGROUND, ID_SET_FILTER, ID_SET_STOP, ID_SET_PREFERENCES}},
    {"&Help", {ID_APP_ABOUT}},
}};

// Toolbar 128.
constexpr std::array<int, 10> kToolbar{ID_FILE_LOAD,       ID_FILE_SAVE,          kSeparator,   ID_SET_BACKGROUND,
                                       ID_SET_FILTER,      ID_SET_STOP,           ID_SET_PREFERENCES, kSeparator,
                                       ID_VIEW_SHOW_ORIGINAL, ID_VIEW_SPLIT};

const CommandInfo* FindCommand(int id)
{
    for (const CommandInfo& command : kCommands)
        if (command.id == id)
            return &command;
    return nullptr;
}

std::filesystem::path LocalPath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QColor ColorFromWord(std::uint32_t word)
{
    const Rgb8 rgb = RgbFromColorWord(word);
    return QColor(rgb.red, rgb.green, rgb.blue);
}

} // namespace

CJToolBar::CJToolBar(QWidget* parent) : QToolBar(QStringLiteral("Toolbar"), parent)
{
    setObjectName(QStringLiteral("CJToolBar"));
    setMovable(true);
    setFloatable(true);
    setAllowedAreas(Qt::AllToolBarAreas);
    setIconSize(QSize(16, 16));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
}

void CJToolBar::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Button));
    }
    QToolBar::paintEvent(event);
}

CMainFrame::CMainFrame()
{
    setWindowTitle(QStringLiteral("Sorvane"));
}

CMainFrame::~CMainFrame()
{
    if (!m_jobs.idle()) {
        // Ends after the iteration in progress; the picture goes with the frame.
        m_stop = true;
        m_jobs.Finish();
    }
    QCoreApplication::instance()->removeEventFilter(this);
    if (m_created)
        WriteFrameSettings();
    if (m_wndView != nullptr) {
        m_wndView->m_pDisplayBuffer = nullptr;
        m_wndView->m_onViewChanged = nullptr;
    }
    // The view goes with its edge, before the image state it draws; it writes
    // the background colour as it goes.
    delete m_viewEdge;
}

std::span<const CommandInfo> CMainFrame::Commands()
{
    return kCommands;
}

void CMainFrame::BuildView()
{
    m_viewEdge = new QFrame(this);
    m_viewEdge->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_viewEdge->setLineWidth(2);
    auto* layout = new QGridLayout(m_viewEdge);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_wndView = new CChildView;
    QWidget* container = QWidget::createWindowContainer(m_wndView, m_viewEdge);
    container->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(container, 0, 0);
    m_hScroll = new QScrollBar(Qt::Horizontal, m_viewEdge);
    m_vScroll = new QScrollBar(Qt::Vertical, m_viewEdge);
    m_hScroll->hide();
    m_vScroll->hide();
    layout->addWidget(m_vScroll, 0, 1);
    layout->addWidget(m_hScroll, 1, 0);
    const auto scrolled = [this] {
        if (!m_syncingScrollBars)
            m_wndView->SetScroll(m_hScroll->value(), m_vScroll->value());
    };
    connect(m_hScroll, &QScrollBar::valueChanged, this, scrolled);
    connect(m_vScroll, &QScrollBar::valueChanged, this, scrolled);
    setCentralWidget(m_viewEdge);
    setFocusProxy(container);
    m_wndView->m_pEdge = m_viewEdge;
    m_wndView->m_onViewChanged = [this] { SyncScrollBars(); };
}

bool CMainFrame::OnCreate(QString* error)
{
    BuildView();
    if (!m_wndView->OnCreate(error))
        return false;

    BuildMenus();
    BuildToolBar();

    m_wndStatusBar = statusBar();
    m_readyLabel = new QLabel(QStringLiteral("Ready"), m_wndStatusBar);
    m_wndStatusBar->addWidget(m_readyLabel, 1);
    m_progress = new QProgressBar(m_wndStatusBar);
    m_progress->setTextVisible(true);
    m_progress->setMinimumWidth(260);
    m_progress->hide();
    m_wndStatusBar->addPermanentWidget(m_progress);
    m_zoomLabel = new QLabel(m_wndStatusBar);
    m_zoomLabel->setMinimumWidth(m_zoomLabel->fontMetrics().horizontalAdvance(QStringLiteral("3200 %")) + 8);
    m_zoomLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_wndStatusBar->addPermanentWidget(m_zoomLabel);

    m_wndView->m_pDisplayBuffer = &m_image.display;
    m_wndView->m_pSetMenu = m_setMenu;

    setWindowIcon(AppIcon());
    UpdateTitle();

    QSettings store;
    FilterSettings settings = CaptureFilterSettings(m_image);
    ReadFilterSettings(store, settings);
    RestoreFilterSettings(settings, m_image);
    m_fitLarge = ReadFitLargePictures(store);
    m_jpegQuality = ReadJpegQuality(store);
    m_recentFiles = ReadRecentFiles(store);
    RebuildRecentMenu();
    setAcceptDrops(true);

    // The backslash shows the original while it is held, wherever the focus is.
    QCoreApplication::instance()->installEventFilter(this);

    m_created = true;
    SyncScrollBars();
    UpdateCommandStates();
    return true;
}

void CMainFrame::BuildMenus()
{
    for (const PopupSpec& popup : kMenu) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(popup.title));
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);
        // Qt shows no prompt for a greyed item; the prompt says why it is there.
        connect(menu, &QMenu::hovered, this, [this](QAction* action) {
            if (!action->isEnabled() && !action->statusTip().isEmpty())
                m_wndStatusBar->showMessage(action->statusTip());
        });
        for (int id : popup.items) {
            if (id == kSeparator) {
                menu->addSeparator();
                continue;
            }
            if (id == kRecentMenu) {
                m_recentMenu = menu->addMenu(QStringLiteral("Open &Recent"));
                m_recentMenu->menuAction()->setStatusTip(QStringLiteral("Open one of the files opened last"));
                continue;
            }
            const CommandInfo* command = FindCommand(id);
            if (command == nullptr)
                continue;
            // The actions belong to the frame, so their prompts reach its
            // status bar also from the right-click menu.
            auto* action = new QAction(QString::fromLatin1(command->menuText), this);
            action->setStatusTip(QString::fromLatin1(command->prompt));
            action->setToolTip(QString::fromLatin1(command->tooltip));
            action->setCheckable(command->isChecked != nullptr);
            QList<QKeySequence> keys;
            for (const QString& key : QString::fromLatin1(command->shortcuts).split(QLatin1Char(';'), Qt::SkipEmptyParts))
                keys << QKeySequence(key);
            action->setShortcuts(keys);
            connect(action, &QAction::triggered, this, [this, id] { OnCommand(id, CommandSource::Menu); });
            menu->addAction(action);
            m_menuActions[id] = action;
        }
        if (popup.items[0] == ID_SET_BACKGROUND)
            m_setMenu = menu;
    }
}

void CMainFrame::BuildToolBar()
{
    m_wndToolBar = new CJToolBar(this);
    for (int id : kToolbar) {
        if (id == kSeparator) {
            m_wndToolBar->addSeparator();
            continue;
        }
        const CommandInfo* command = FindCommand(id);
        auto* action = new QAction(ToolbarIcon(command->toolbarImage), QString::fromLatin1(command->tooltip), this);
        action->setStatusTip(QString::fromLatin1(command->prompt));
        action->setToolTip(QString::fromLatin1(command->tooltip));
        action->setCheckable(command->isChecked != nullptr);
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id, CommandSource::Control); });
        m_wndToolBar->addAction(action);
        m_toolbarActions[id] = action;
    }
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);
}

QAction* CMainFrame::menuAction(int id) const
{
    const auto it = m_menuActions.find(id);
    return it == m_menuActions.end() ? nullptr : it->second;
}

QAction* CMainFrame::toolbarAction(int id) const
{
    const auto it = m_toolbarActions.find(id);
    return it == m_toolbarActions.end() ? nullptr : it->second;
}

void CMainFrame::OnCommand(int id, CommandSource source)
{
    const CommandInfo* command = FindCommand(id);
    if (command == nullptr)
        return;
    if (command->isEnabled != nullptr && !(this->*command->isEnabled)()) {
        UpdateCommandStates();
        return;
    }
    RunGuarded(this, source, [this, command] { (this->*command->handler)(); });
    UpdateCommandStates();
}

void CMainFrame::UpdateCommandStates()
{
    if (m_recentMenu != nullptr)
        m_recentMenu->setEnabled(IsIdle());
    for (const auto* actions : {&m_menuActions, &m_toolbarActions}) {
        for (const auto& [id, action] : *actions) {
            const CommandInfo* command = FindCommand(id);
            action->setEnabled(command->isEnabled == nullptr || (this->*command->isEnabled)());
            if (command->isChecked != nullptr)
                action->setChecked((this->*command->isChecked)());
        }
    }
}

void CMainFrame::OpenFile(const QString& path)
{
    RunGuarded(this, CommandSource::Menu, [this, &path] { LoadFrom(path); });
    UpdateCommandStates();
}

void CMainFrame::UpdateTitle()
{
    // A load on the worker thread is retitled here once it has succeeded.
    if (QThread::currentThread() != thread())
        return;
    if (m_image.fileTitle.empty())
        setWindowTitle(m_strAppTitle);
    else
        setWindowTitle(m_strAppTitle + QStringLiteral(" - ") + QFile::decodeName(m_image.fileTitle.c_str()));
}

void CMainFrame::WriteFrameSettings()
{
    QSettings store;
    WriteFilterSettings(store, CaptureFilterSettings(m_image));
    WriteFitLargePictures(store, m_fitLarge);
    WriteJpegQuality(store, m_jpegQuality);
    WriteRecentFiles(store, m_recentFiles);
}

bool CMainFrame::IsModified() const
{
    return m_stateId != m_savedId && m_image.CanSave();
}

// --- Commands

void CMainFrame::OnFileLoad()
{
    if (!MaybeSaveChanges())
        return;
    QFileDialog dialog(this, QString(), m_folder);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(LoadNameFilters());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name of a missing file reaches the reader, which reports it.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    LoadFrom(dialog.selectedFiles().constFirst());
}

void CMainFrame::LoadFrom(const QString& path)
{
    timing::OpenStarted();
    bool loaded = false;
    std::shared_ptr<const DisplayImage> shown;
    const std::int32_t tileSize = m_wndView->TileSize();
    RunFileWork(FileWork::Loading, QStringLiteral("Loading %1...").arg(QFileInfo(path).fileName()), [&] {
        loaded = m_image.LoadFile(LocalPath(path));
        if (!loaded)
            return;
        try {
            shown = MakeDisplayImage(m_image.display, tileSize);
        } catch (const std::bad_alloc&) {
            // Converted below, on this side, once memory has been freed.
        }
    });
    if (!loaded)
        return;
    const QFileInfo file(path);
    m_folder = file.absolutePath();
    m_loadedPath = file.absoluteFilePath();
    AddRecentFile(m_recentFiles, m_loadedPath);
    RebuildRecentMenu();
    UpdateTitle();
    if (shown)
        m_wndView->SetDisplayImage(std::move(shown));
    else
        m_wndView->DisplayChanged();
    timing::PictureReady();
    PictureReplaced();
}

void CMainFrame::RunFileWork(FileWork kind, const QString& what, const std::function<void()>& work)
{
    // From here on the view reads the display buffer only when told to.
    m_wndView->ConvertPendingDisplay();
    m_deferredErrors.clear();

    // Small files are done before anyone would notice a progress bar.
    QTimer busy;
    busy.setSingleShot(true);
    connect(&busy, &QTimer::timeout, this, [this, &what] {
        m_progress->setRange(0, 0);
        m_progress->setFormat(QString());
        m_progress->show();
        m_wndStatusBar->showMessage(what);
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    });

    QEventLoop loop;
    std::exception_ptr error;
    std::string why;
    const auto job = kind == FileWork::Loading ? JobRunner::Job::Loading : JobRunner::Job::Saving;
    const bool started = m_jobs.Start(
        job,
        [&work, &error, &loop] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        },
        why);
    if (!started) {
        // Nothing was done: the window stays as it was, ready for another try.
        ShowError(std::string(kind == FileWork::Loading ? "Cannot start loading the file: "
                                                         : "Cannot start saving the file: ") +
                  why + ". Nothing was changed; try again once fewer programs are running.");
        return;
    }
    UpdateCommandStates();
    busy.start(250);
    // Modal dialogs opened meanwhile (About, colours) run loops of their own
    // inside this one; the quit waits until they are closed.
    loop.exec();
    m_jobs.Finish();

    if (!busy.isActive()) {
        QGuiApplication::restoreOverrideCursor();
        m_progress->hide();
        m_wndStatusBar->clearMessage();
    }
    busy.stop();
    UpdateCommandStates();
    if (m_closeAfterWork) {
        m_closeAfterWork = false;
        QMetaObject::invokeMethod(
            this, [this] { if (isVisible()) close(); }, Qt::QueuedConnection);
    }
    std::vector<std::string> errors;
    errors.swap(m_deferredErrors);
    for (const std::string& message : errors)
        ShowError(message);
    if (error)
        std::rethrow_exception(error);
}

void CMainFrame::RebuildRecentMenu()
{
    if (m_recentMenu == nullptr)
        return;
    m_recentMenu->clear();
    for (int i = 0; i < m_recentFiles.size(); ++i) {
        const QString path = m_recentFiles[i];
        QString name = QFileInfo(path).fileName();
        name.replace(QLatin1Char('&'), QStringLiteral("&&"));
        auto* action = m_recentMenu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(name));
        action->setStatusTip(path);
        action->setToolTip(path);
        // Queued: the list, and this action with it, may be rebuilt by the load.
        connect(
            action, &QAction::triggered, this,
            [this, path] {
                if (IsIdle())
                    RunGuarded(this, CommandSource::Menu, [this, &path] { OpenRecentFile(path); });
                UpdateCommandStates();
            },
            Qt::QueuedConnection);
    }
    m_recentMenu->addSeparator();
    QAction* clear = m_recentMenu->addAction(QString::fromLatin1(FindCommand(ID_FILE_CLEAR_RECENT)->menuText));
    clear->setStatusTip(QString::fromLatin1(FindCommand(ID_FILE_CLEAR_RECENT)->prompt));
    clear->setEnabled(!m_recentFiles.isEmpty());
    connect(clear, &QAction::triggered, this, [this] { OnCommand(ID_FILE_CLEAR_RECENT, CommandSource::Menu); },
            Qt::QueuedConnection);
    m_menuActions[ID_FILE_CLEAR_RECENT] = clear;
}

void CMainFrame::OpenRecentFile(const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        m_recentFiles.removeAll(path);
        RebuildRecentMenu();
        ShowMessageBox(this, QMessageBox::Critical,
                       QStringLiteral("Cannot open file\n%1: No such file\n\nIt has been taken off the recent files.")
                           .arg(path));
        return;
    }
    if (!MaybeSaveChanges())
        return;
    LoadFrom(path);
}

void CMainFrame::OnFileClearRecent()
{
    m_recentFiles.clear();
    RebuildRecentMenu();
}

bool CMainFrame::HasRecentFiles() const
{
    return !m_recentFiles.isEmpty();
}

QString CMainFrame::DroppedFile(const QMimeData* data)
{
    if (data == nullptr || !data->hasUrls() || data->urls().isEmpty())
        return QString();
    const QUrl url = data->urls().constFirst();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event)
{
    if (IsIdle() && !DroppedFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event)
{
    const QString path = DroppedFile(event->mimeData());
    if (path.isEmpty() || !IsIdle())
        return;
    event->acceptProposedAction();
    // The drag ends first; the prompt and the load follow from the event loop.
    QMetaObject::invokeMethod(this, [this, path] { OpenDropped(path); }, Qt::QueuedConnection);
}

void CMainFrame::OpenDropped(const QString& path)
{
    if (!IsIdle())
        return;
    activateWindow();
    RunGuarded(this, CommandSource::Menu, [this, &path] {
        if (MaybeSaveChanges())
            LoadFrom(path);
    });
    UpdateCommandStates();
}

void CMainFrame::PictureReplaced()
{
    m_history.Reset(m_image);
    m_stateId = m_savedId = m_loadedId = m_nextId++;
    m_originalStale = true;
    m_wndView->ResetView(m_fitLarge);
    UpdateCompareMode();
    m_wndView->RenderImage();
}

void CMainFrame::PictureChanged()
{
    m_originalStale = true;
    m_wndView->DisplayChanged();
    UpdateCompareMode();
    m_wndView->RenderImage();
}

void CMainFrame::OnFileSave()
{
    SaveWithDialog();
}

bool CMainFrame::SaveWithDialog()
{
    // Proposed in the loaded file's format, beside the picture it came from.
    const QString extension = ProposedSaveExtension(m_loadedPath, m_image.loadedFormat.format);
    QString proposed = QFile::decodeName(m_image.fileTitle.c_str()) + QStringLiteral("_diffused.") + extension;
    QStringList filters;
    for (const SaveFilter& filter : SaveFilters())
        filters << filter.text;
    const auto filterByText = [](const QString& text) -> const SaveFilter& {
        for (const SaveFilter& filter : SaveFilters())
            if (filter.text == text)
                return filter;
        return SaveFilters().front();
    };
    const SaveFilter* initial =
        SaveFilterFor(OutputFormatForPath(LocalPath(QStringLiteral("x.") + extension), m_image.loadedFormat.format));
    QString selectedFilter = initial != nullptr ? initial->text : filters.constFirst();
    for (;;) {
        QFileDialog dialog(this, QString(), m_folder);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters(filters);
        dialog.selectNameFilter(selectedFilter);
        dialog.setDefaultSuffix(filterByText(selectedFilter).extensions.constFirst());
        dialog.selectFile(proposed);
        // Choosing a file type changes the extension of the name being typed.
        connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, &filterByText](const QString& text) {
            const QString chosen = filterByText(text).extensions.constFirst();
            dialog.setDefaultSuffix(chosen);
            if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                if (!name->text().isEmpty())
                    name->setText(SwitchExtension(name->text(), chosen));
        });
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        selectedFilter = dialog.selectedNameFilter();
        const QString typed = dialog.selectedFiles().constFirst();
        // Qt adds the default extension only to names without a dot, and a
        // title like "my.photo" has one: a name that does not end in a known
        // extension gets the chosen type's.
        const QString path = CompleteSavePath(typed, filterByText(selectedFilter).extensions.constFirst());
        if (path != typed && QFileInfo::exists(path)) {
            const auto answer = QMessageBox::question(
                this, QString::fromLatin1(kAppName),
                QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                proposed = path;
                continue; // back to the dialog, as its own prompt would do
            }
        }
        SaveOptions options;
        options.jpegQuality = m_jpegQuality;
        bool saved = false;
        RunFileWork(FileWork::Saving, QStringLiteral("Saving %1...").arg(QFileInfo(path).fileName()),
                    [&] { saved = m_image.SaveFile(LocalPath(path), options); });
        if (!saved)
            return false;
        m_savedId = m_stateId;
        return true;
    }
}

bool CMainFrame::MaybeSaveChanges()
{
    if (!IsModified())
        return true;
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppName),
                    QStringLiteral("Save changes to %1?").arg(QFile::decodeName(m_image.fileTitle.c_str())),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setInformativeText(QStringLiteral("The filtered picture has not been saved."));
    box.setDefaultButton(QMessageBox::Save);
    switch (box.exec()) {
    case QMessageBox::Save:
        return SaveWithDialog();
    case QMessageBox::Discard:
        return true;
    default:
        return false;
    }
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (IsWorkingOnFile()) {
        // A picture half loaded or half saved is not left behind: the window
        // closes, asking as usual, once it is done.
        m_closeAfterWork = true;
        m_wndStatusBar->showMessage(QStringLiteral("Closing once the file is done..."));
        event->ignore();
        return;
    }
    if (IsFiltering()) {
        const auto answer =
            QMessageBox::question(this, QString::fromLatin1(kAppName),
                                  QStringLiteral("The filter is still running.\nStop it and quit?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes || IsFiltering()) {
            if (answer == QMessageBox::Yes) {
                // Quits once the iteration in progress has ended, after the
                // usual question about the unsaved result.
                m_stop = true;
                m_closeAfterRun = true;
                m_progress->setFormat(QStringLiteral("Stopping..."));
            }
            event->ignore();
            return;
        }
        // The run ended while the question was open: close as usual.
    }
    if (!MaybeSaveChanges()) {
        event->ignore();
        return;
    }
    event->accept();
}

void CMainFrame::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The prompts are drawn 6 pixels from the status bar's left edge (Qt's
    // message rectangle); "Ready" starts there as well.
    m_readyLabel->setIndent(std::max(0, 6 - m_readyLabel->x()));
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && isActiveWindow() &&
        QApplication::activeModalWidget() == nullptr && QApplication::activePopupWidget() == nullptr) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Backslash && key->modifiers() == Qt::NoModifier) {
            if (!key->isAutoRepeat() && m_holdingOriginal != (type == QEvent::KeyPress)) {
                m_holdingOriginal = type == QEvent::KeyPress;
                UpdateCompareMode();
            }
            return true;
        }
    } else if ((type == QEvent::DragEnter || type == QEvent::Drop) && watched == m_wndView) {
        // The view is a window of its own: pictures dropped on it arrive here.
        auto* drop = static_cast<QDropEvent*>(event);
        if (type == QEvent::DragEnter)
            dragEnterEvent(static_cast<QDragEnterEvent*>(event));
        else
            dropEvent(drop);
        return true;
    } else if (type == QEvent::ApplicationDeactivate || (type == QEvent::WindowDeactivate && watched == this)) {
        if (m_holdingOriginal) {
            m_holdingOriginal = false; // the release will not reach us
            UpdateCompareMode();
        }
    } else if (type == QEvent::Enter && m_wndToolBar != nullptr && watched->parent() == m_wndToolBar) {
        // A greyed toolbar button gets no prompt from Qt either.
        if (auto* button = qobject_cast<QToolButton*>(watched))
            if (QAction* action = button->defaultAction(); action != nullptr && !action->isEnabled())
                m_wndStatusBar->showMessage(action->statusTip());
    } else if (type == QEvent::Leave && m_wndToolBar != nullptr && watched->parent() == m_wndToolBar) {
        if (auto* button = qobject_cast<QToolButton*>(watched))
            if (QAction* action = button->defaultAction(); action != nullptr && !action->isEnabled())
                m_wndStatusBar->clearMessage();
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::OnAppExit()
{
    close();
}

void CMainFrame::OnFileRevert()
{
    m_history.Revert(m_image, m_stateId);
    m_stateId = m_loadedId;
    PictureChanged();
}

void CMainFrame::OnEditUndo()
{
    m_stateId = m_history.Undo(m_image, m_stateId);
    PictureChanged();
}

void CMainFrame::OnEditRedo()
{
    m_stateId = m_history.Redo(m_image, m_stateId);
    PictureChanged();
}

void CMainFrame::OnViewToolbar()
{
    m_wndToolBar->setVisible(m_wndToolBar->isHidden());
}

void CMainFrame::OnViewStatusBar()
{
    m_wndStatusBar->setVisible(m_wndStatusBar->isHidden());
}

void CMainFrame::OnViewZoomIn()
{
    m_wndView->ZoomStep(1);
}

void CMainFrame::OnViewZoomOut()
{
    m_wndView->ZoomStep(-1);
}

void CMainFrame::OnViewActualSize()
{
    m_wndView->ActualSize();
}

void CMainFrame::OnViewFit()
{
    m_wndView->FitInWindow();
}

void CMainFrame::OnViewFitLarge()
{
    m_fitLarge = !m_fitLarge;
}

void CMainFrame::OnViewShowOriginal()
{
    m_showOriginal = !m_showOriginal;
    if (m_showOriginal)
        m_split = false;
    UpdateCompareMode();
}

void CMainFrame::OnViewSplit()
{
    m_split = !m_split;
    if (m_split)
        m_showOriginal = false;
    UpdateCompareMode();
}

void CMainFrame::UpdateCompareMode()
{
    CompareMode mode = CompareMode::Result;
    if (HasPicture()) {
        if (m_holdingOriginal || m_showOriginal)
            mode = CompareMode::Original;
        else if (m_split)
            mode = CompareMode::Split;
    }
    if (mode != CompareMode::Result && m_originalStale && m_jobs.job() == JobRunner::Job::Loading)
        mode = CompareMode::Result; // the originals are being replaced
    if (mode != CompareMode::Result && m_originalStale) {
        // The filter never writes the originals, so they can be read also
        // while it runs.
        m_wndView->SetOriginalImage(
            MakeDisplayImage(m_image.originalRed, m_image.originalGreen, m_image.originalBlue, m_wndView->TileSize()));
        m_originalStale = false;
    }
    m_wndView->SetCompareMode(mode);
    m_wndView->RenderImage();
    UpdateCommandStates();
}

void CMainFrame::SyncScrollBars()
{
    if (m_hScroll == nullptr || m_syncingScrollBars)
        return;
    m_syncingScrollBars = true;
    const PictureLayout layout = m_wndView->Layout();
    const Rect32 client = m_wndView->ClientRect();
    const auto sync = [](QScrollBar* bar, std::int32_t max, std::int32_t value, std::int32_t page) {
        bar->setRange(0, max);
        bar->setPageStep(std::max(page, 1));
        bar->setSingleStep(std::max(page / 20, 1));
        bar->setValue(value);
        bar->setVisible(max > 0);
    };
    sync(m_hScroll, layout.scrollMaxX, layout.scrollX, client.right);
    sync(m_vScroll, layout.scrollMaxY, layout.scrollY, client.bottom);
    m_syncingScrollBars = false;
    if (m_zoomLabel != nullptr) {
        const double percent = m_wndView->zoom() * 100.0;
        m_zoomLabel->setText(HasPicture() ? QStringLiteral("%1 %").arg(percent, 0, 'f', percent < 10.0 ? 1 : 0)
                                          : QString());
    }
}

void CMainFrame::OnSetBackground()
{
    QColorDialog dialog(ColorFromWord(m_wndView->m_background), this);
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QColor chosen = dialog.selectedColor();
    m_wndView->m_background = ColorWordFromRgb({static_cast<std::uint8_t>(chosen.red()),
                                                static_cast<std::uint8_t>(chosen.green()),
                                                static_cast<std::uint8_t>(chosen.blue())});
    m_wndView->RenderImage();
}

void CMainFrame::OnSetFilter()
{
    if (!m_jobs.idle())
        return;
    // What Undo returns to; when it cannot be kept the filter runs all the same.
    m_runBefore = m_history.Capture(m_image, false, m_stateId);
    m_stop = false;
    m_runDone = 0;
    m_shownDone = 0;
    m_runError = nullptr;
    m_runTileSize = m_wndView->TileSize();
    std::string why;
    if (!m_jobs.Start(JobRunner::Job::Filtering, [this] { RunWorker(); }, why)) {
        // The filter never ran: nothing to undo, the window as it was.
        m_runBefore.reset();
        ShowError("Cannot start the filter: " + why +
                  ". The picture is unchanged; try again once fewer programs are running.");
        UpdateCommandStates();
        return;
    }
    m_runClock.start();
    UpdateProgress(0, m_image.iterations);
    m_progress->show();
    UpdateCommandStates();
}

void CMainFrame::RunWorker()
{
    FilterRunControl control;
    control.stop = &m_stop;
    control.iterationDone = [this](std::int32_t done, std::int32_t count) {
        m_runDone = done;
        // The display buffer is refilled by the next iteration: the interface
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
            frame = MakeDisplayImage(m_image.display, m_runTileSize, reuse);
            if (frame != reuse && m_framePool.size() < 3)
                m_framePool.push_back(frame);
        } catch (const std::bad_alloc&) {
            // No picture for this iteration; the next one, or the end, shows one.
        }
        if (frame) {
            const std::lock_guard<std::mutex> lock(m_frameMutex);
            m_pendingFrame = std::move(frame);
        }
        QMetaObject::invokeMethod(this, [this, done, count] { OnIterationDone(done, count); }, Qt::QueuedConnection);
    };
    try {
        m_image.RunFilter(control);
    } catch (...) {
        m_runError = std::current_exception();
    }
    QMetaObject::invokeMethod(this, [this] { OnFilterFinished(); }, Qt::QueuedConnection);
}

void CMainFrame::OnIterationDone(std::int32_t done, std::int32_t count)
{
    std::shared_ptr<const DisplayImage> frame;
    {
        const std::lock_guard<std::mutex> lock(m_frameMutex);
        frame = std::move(m_pendingFrame);
    }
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
        text += seconds >= 60 ? QStringLiteral(", %1:%2 left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'))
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
        m_history.Push(std::move(m_runBefore));
        m_stateId = m_nextId++;
    }
    m_runBefore.reset();
    m_framePool.clear();
    if (done != m_shownDone || m_runError) {
        // The last picture handed over is not the one the planes hold.
        m_wndView->DisplayChanged();
        m_wndView->RenderImage();
    }
    if (m_runError) {
        const std::exception_ptr error = m_runError;
        m_runError = nullptr;
        RunGuarded(this, CommandSource::Menu, [error] { std::rethrow_exception(error); });
    }
    m_wndStatusBar->clearMessage();
    UpdateCommandStates();
    if (m_closeAfterRun) {
        m_closeAfterRun = false;
        close();
    }
}

void CMainFrame::OnSetStop()
{
    m_stop = true;
    m_progress->setFormat(QStringLiteral("Stopping after iteration %1...").arg(std::min(m_runDone + 1, m_progress->maximum())));
}

void CMainFrame::OnSetPreferences()
{
    CPreferencesDlg dialog(this);
    FilterParameters& ws = m_image.workspace;
    dialog.m_isotropy = ws.isotropy;
    dialog.m_sensitivity = ws.sensitivity;
    dialog.m_timeStep = ws.timeStep;
    dialog.m_threshold = ws.threshold;
    dialog.m_spaceControl = ws.spaceControl ? 1 : 0;
    dialog.m_monochrome = m_image.monochrome;
    dialog.m_iterations = m_image.iterations;
    dialog.m_jpegQuality = m_jpegQuality;
    if (dialog.exec() != QDialog::Accepted)
        return;
    ws.isotropy = dialog.m_isotropy;
    ws.timeStep = dialog.m_timeStep;
    ws.spaceControl = dialog.m_spaceControl > 0;
    ws.sensitivity = dialog.m_sensitivity;
    ws.threshold = dialog.m_threshold;
    const bool converts = m_image.monochrome == 0 && dialog.m_monochrome != 0 && m_image.CanFilter();
    // The conversion is a step of its own; it happens also when it cannot be kept.
    std::unique_ptr<PictureSnapshot> before = converts ? m_history.Capture(m_image, true, m_stateId) : nullptr;
    m_image.ApplyMonochrome(dialog.m_monochrome);
    if (converts) {
        m_history.Push(std::move(before));
        m_stateId = m_nextId++;
        m_originalStale = true;
        UpdateCompareMode();
    }
    m_image.iterations = dialog.m_iterations;
    m_jpegQuality = dialog.m_jpegQuality;
}

void CMainFrame::OnAppAbout()
{
    CAboutDlg dialog(this);
    dialog.exec();
}

// While a run, load or save goes the planes belong to the worker thread:
// IsIdle is asked first.
bool CMainFrame::OnUpdateFileSave() const
{
    return IsIdle() && m_image.CanSave();
}

bool CMainFrame::OnUpdateSetFilter() const
{
    return IsIdle() && m_image.CanFilter();
}

bool CMainFrame::IsToolbarShown() const
{
    return m_wndToolBar != nullptr && !m_wndToolBar->isHidden();
}

bool CMainFrame::IsStatusBarShown() const
{
    return m_wndStatusBar != nullptr && !m_wndStatusBar->isHidden();
}

bool CMainFrame::IsIdle() const
{
    return m_jobs.idle();
}

bool CMainFrame::HasPicture() const
{
    return m_wndView != nullptr && m_wndView->pictureWidth() > 0 && m_wndView->pictureHeight() > 0;
}

bool CMainFrame::CanRevert() const
{
    return IsIdle() && m_image.CanFilter() && m_stateId != m_loadedId;
}

bool CMainFrame::CanUndo() const
{
    return IsIdle() && m_history.CanUndo();
}

bool CMainFrame::CanRedo() const
{
    return IsIdle() && m_history.CanRedo();
}

bool CMainFrame::IsFitLargeChecked() const
{
    return m_fitLarge;
}

bool CMainFrame::IsShowOriginalChecked() const
{
    return m_showOriginal;
}

bool CMainFrame::IsSplitChecked() const
{
    return m_split;
}

// --- Shell services

void CMainFrame::ShowError(const std::string& message)
{
    // From the worker thread: shown here once the load or save has ended.
    if (QThread::currentThread() != thread()) {
        m_deferredErrors.push_back(message);
        return;
    }
    ShowMessageBox(this, QMessageBox::Critical, QString::fromLocal8Bit(message.c_str()));
}

void CMainFrame::RedrawView()
{
    // From the filter's thread the picture arrives through the iteration
    // report instead.
    if (QThread::currentThread() != thread())
        return;
    m_wndView->DisplayChanged();
    m_wndView->RenderImage();
}

void CMainFrame::BeginWaitCursor()
{
    // A run on the filter's thread leaves the window working: no wait cursor.
    if (QThread::currentThread() == thread())
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void CMainFrame::EndWaitCursor()
{
    if (QThread::currentThread() == thread())
        QGuiApplication::restoreOverrideCursor();
}

void CMainFrame::IterationStarting(std::int32_t, std::int32_t)
{
    // The progress bar follows the completed iterations (OnIterationDone).
}

} // namespace sorvane
