#include "MainFrame.h"

#include "AboutDlg.h"
#include "AppIcon.h"
#include "ChildView.h"
#include "MessageBox.h"
#include "PreferencesDlg.h"
#include "Settings.h"
#include "ViewMath.h"

#include <QAction>
#include <QColorDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>

#include <array>

namespace sorvane {
namespace {

const QString kBitmapFilter = QStringLiteral("Bitmap Images (*.bmp)");

// The table binding every command to its texts, handler and state handler.
const std::array<CommandInfo, 9> kCommands{{
    {ID_FILE_LOAD, "&Load...", "Load file", "Load", &CMainFrame::OnFileLoad, nullptr, nullptr, 0},
    {ID_FILE_SAVE, "&Save...", "Save file", "Save", &CMainFrame::OnFileSave, &CMainFrame::OnUpdateFileSave, nullptr, 1},
    {ID_APP_EXIT, "E&xit", "Quit the application; prompts to save documents", "Exit", &CMainFrame::OnAppExit,
     nullptr, nullptr, -1},
    {ID_VIEW_TOOLBAR, "&Toolbar", "Show or hide the toolbar", "Toggle ToolBar", &CMainFrame::OnViewToolbar, nullptr,
     &CMainFrame::IsToolbarShown, -1},
    {ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar", "Toggle StatusBar",
     &CMainFrame::OnViewStatusBar, nullptr, &CMainFrame::IsStatusBarShown, -1},
    {ID_SET_BACKGROUND, "&Background...", "Set background color", "Background", &CMainFrame::OnSetBackground,
     nullptr, nullptr, 2},
    {ID_SET_FILTER, "&Filter", "Filter by Sorvane filter", "Filter", &CMainFrame::OnSetFilter,
     &CMainFrame::OnUpdateSetFilter, nullptr, 3},
    {ID_SET_PREFERENCES, "&Preferences...", "Set filter preferences", "Preferences", &CMainFrame::OnSetPreferences,
     nullptr, nullptr, 4},
    {ID_APP_ABOUT, "&About Sorvane...", "Display program information, version number and copyright", "About",
     &CMainFrame::OnAppAbout, nullptr, nullptr, -1},
}};

constexpr int kSeparator = 0;

// Menu 128: four pop-ups; 0 marks a separator.
struct PopupSpec {
    const char* title;
    std::array<int, 4> items;
};
const std::array<PopupSpec, 4> kMenu{{
    {"&File", {ID_FILE_LOAD, ID_FILE_SAVE, kSeparator, ID_APP_EXIT}},
    {"&View", {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, -1, -1}},
    {"&Set", {ID_SET_BACKGROUND, ID_SET_FILTER, ID_SET_PREFERENCES, -1}},
    {"&Help", {ID_APP_ABOUT, -1, -1, -1}},
}};

// Toolbar 128.
constexpr std::array<int, 6> kToolbar{ID_FILE_LOAD, ID_FILE_SAVE, kSeparator, ID_SET_BACKGROUND, ID_SET_FILTER,
                                      ID_SET_PREFERENCES};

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
    if (m_created)
        WriteFrameSettings();
    if (m_wndView != nullptr)
        m_wndView->m_pDisplayBuffer = nullptr;
    // The view goes with its edge, before the image state it draws; it writes
    // the background colour as it goes.
    delete m_viewEdge;
}

std::span<const CommandInfo> CMainFrame::Commands()
{
    return kCommands;
}

bool CMainFrame::OnCreate(QString* error)
{
    m_viewEdge = new QFrame(this);
    m_viewEdge->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_viewEdge->setLineWidth(2);
    auto* layout = new QVBoxLayout(m_viewEdge);
    layout->setContentsMargins(0, 0, 0, 0);
    m_wndView = new CChildView;
    QWidget* container = QWidget::createWindowContainer(m_wndView, m_viewEdge);
    container->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(container);
    setCentralWidget(m_viewEdge);
    setFocusProxy(container);
    m_wndView->m_pEdge = m_viewEdge;
    if (!m_wndView->OnCreate(error))
        return false;

    BuildMenus();
    BuildToolBar();

    m_wndStatusBar = statusBar();
    m_readyLabel = new QLabel(QStringLiteral("Ready"), m_wndStatusBar);
    m_wndStatusBar->addWidget(m_readyLabel, 1);

    m_wndView->m_pDisplayBuffer = &m_image.display;
    m_wndView->m_pSetMenu = m_setMenu;

    setWindowIcon(AppIcon());
    UpdateTitle();

    QSettings store;
    FilterSettings settings = CaptureFilterSettings(m_image);
    ReadFilterSettings(store, settings);
    RestoreFilterSettings(settings, m_image);

    m_created = true;
    UpdateCommandStates();
    return true;
}

void CMainFrame::BuildMenus()
{
    for (const PopupSpec& popup : kMenu) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(popup.title));
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);
        for (int id : popup.items) {
            if (id == kSeparator) {
                menu->addSeparator();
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
    if (m_image.fileTitle.empty())
        setWindowTitle(m_strAppTitle);
    else
        setWindowTitle(m_strAppTitle + QStringLiteral(" - ") + QFile::decodeName(m_image.fileTitle.c_str()));
}

void CMainFrame::WriteFrameSettings()
{
    QSettings store;
    WriteFilterSettings(store, CaptureFilterSettings(m_image));
}

// --- Commands

void CMainFrame::OnFileLoad()
{
    QFileDialog dialog(this, QString(), m_folder, kBitmapFilter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name of a missing file reaches the reader, which reports it.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    LoadFrom(dialog.selectedFiles().constFirst());
}

void CMainFrame::LoadFrom(const QString& path)
{
    if (m_image.LoadFile(LocalPath(path)))
        m_folder = QFileInfo(path).absolutePath();
}

void CMainFrame::OnFileSave()
{
    QString proposed = QFile::decodeName(m_image.fileTitle.c_str()) + QStringLiteral("_diffused");
    for (;;) {
        // Proposed beside the picture it came from.
        QFileDialog dialog(this, QString(), m_folder, kBitmapFilter);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QStringLiteral("bmp"));
        dialog.selectFile(proposed);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        QString path = dialog.selectedFiles().constFirst();
        // Qt adds the default extension only to names without a dot, and a
        // title like "my.photo" has one: every saved name ends in .bmp.
        if (!path.endsWith(QStringLiteral(".bmp"), Qt::CaseInsensitive)) {
            path += QStringLiteral(".bmp");
            if (QFileInfo::exists(path)) {
                const auto answer = QMessageBox::question(
                    this, QString::fromLatin1(kAppName),
                    QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
                if (answer != QMessageBox::Yes) {
                    proposed = path;
                    continue; // back to the dialog, as its own prompt would do
                }
            }
        }
        m_image.SaveFile(LocalPath(path));
        return;
    }
}

void CMainFrame::OnAppExit()
{
    close();
}

void CMainFrame::OnViewToolbar()
{
    m_wndToolBar->setVisible(m_wndToolBar->isHidden());
}

void CMainFrame::OnViewStatusBar()
{
    m_wndStatusBar->setVisible(m_wndStatusBar->isHidden());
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
    m_image.RunFilter();
    m_wndStatusBar->clearMessage();
}

void CMainFrame::OnSetPreferences()
{
    CPreferencesDlg dialog(this);
    FilterWorkspace& ws = m_image.workspace;
    dialog.m_isotropy = ws.isotropy;
    dialog.m_sensitivity = ws.sensitivity;
    dialog.m_timeStep = ws.timeStep;
    dialog.m_threshold = ws.threshold;
    dialog.m_spaceControl = ws.spaceControl ? 1 : 0;
    dialog.m_monochrome = m_image.monochrome;
    dialog.m_iterations = m_image.iterations;
    if (dialog.exec() != QDialog::Accepted)
        return;
    ws.isotropy = dialog.m_isotropy;
    ws.timeStep = dialog.m_timeStep;
    ws.spaceControl = dialog.m_spaceControl > 0;
    ws.sensitivity = dialog.m_sensitivity;
    ws.threshold = dialog.m_threshold;
    m_image.ApplyMonochrome(dialog.m_monochrome);
    m_image.iterations = dialog.m_iterations;
}

void CMainFrame::OnAppAbout()
{
    CAboutDlg dialog(this);
    dialog.exec();
}

bool CMainFrame::OnUpdateFileSave() const
{
    return m_image.CanSave();
}

bool CMainFrame::OnUpdateSetFilter() const
{
    return m_image.CanFilter();
}

bool CMainFrame::IsToolbarShown() const
{
    return m_wndToolBar != nullptr && !m_wndToolBar->isHidden();
}

bool CMainFrame::IsStatusBarShown() const
{
    return m_wndStatusBar != nullptr && !m_wndStatusBar->isHidden();
}

// --- Shell services

void CMainFrame::ShowError(const std::string& message)
{
    ShowMessageBox(this, QMessageBox::Critical, QString::fromLocal8Bit(message.c_str()));
}

void CMainFrame::RedrawView()
{
    m_wndView->RenderImage();
}

void CMainFrame::BeginWaitCursor()
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

void CMainFrame::EndWaitCursor()
{
    QGuiApplication::restoreOverrideCursor();
}

void CMainFrame::IterationStarting(std::int32_t index, std::int32_t count)
{
    // Painted now: the filter loop does not return to the event loop.
    m_wndStatusBar->showMessage(QStringLiteral("Iteration %1 of %2").arg(index).arg(count));
    m_wndStatusBar->repaint();
}

} // namespace sorvane
