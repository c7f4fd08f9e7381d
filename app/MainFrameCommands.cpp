// The command table, the menus and toolbar built from it, and running a command with its enabled and checked states.

#include "MainFrame.h"

#include "AboutDlg.h"
#include "AppIcon.h"
#include "FilterSettingsPanel.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>

#include <array>
#include <vector>

namespace sorvane {
namespace {

// The table binding every command to its texts, handler, state handlers,
// toolbar image and keys. New commands are a row here and a place in kMenu.
const std::array<CommandInfo, 41> kCommands{{
    {ID_FILE_LOAD, "&Load...", "Load file", "Load", &CMainFrame::OnFileLoad, &CMainFrame::IsIdle, nullptr, 0, "Ctrl+O"},
    {ID_FILE_SAVE, "&Save...", "Save file", "Save", &CMainFrame::OnFileSave, &CMainFrame::OnUpdateFileSave, nullptr, 1,
     "Ctrl+S"},
    {ID_FILE_REVERT, "Re&vert", "Return to the picture as loaded", "Revert", &CMainFrame::OnFileRevert,
     &CMainFrame::CanRevert, nullptr, -1},
    {ID_FILE_BATCH, "&Batch...", "Filter many pictures into a folder, as sorvane-batch does", "Batch",
     &CMainFrame::OnFileBatch, nullptr, nullptr, -1},
    {ID_FILE_CLEAR_RECENT, "&Clear List", "Forget the files opened last", "Clear Recent Files",
     &CMainFrame::OnFileClearRecent, &CMainFrame::HasRecentFiles, nullptr, -1},
    {ID_APP_EXIT, "E&xit", "Quit the application; prompts to save documents", "Exit", &CMainFrame::OnAppExit, nullptr,
     nullptr, -1, "Ctrl+Q"},
    {ID_EDIT_UNDO, "&Undo", "Undo the last action", "Undo", &CMainFrame::OnEditUndo, &CMainFrame::CanUndo, nullptr, -1,
     "Ctrl+Z"},
    {ID_EDIT_REDO, "&Redo", "Redo the previously undone action", "Redo", &CMainFrame::OnEditRedo, &CMainFrame::CanRedo,
     nullptr, -1, "Ctrl+Shift+Z;Ctrl+Y"},
    {ID_VIEW_TOOLBAR, "&Toolbar", "Show or hide the toolbar", "Toggle ToolBar", &CMainFrame::OnViewToolbar, nullptr,
     &CMainFrame::IsToolbarShown, -1},
    {ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar", "Toggle StatusBar", &CMainFrame::OnViewStatusBar,
     nullptr, &CMainFrame::IsStatusBarShown, -1},
    {ID_VIEW_ZOOM_IN, "Zoom &In", "Enlarge the picture", "Zoom In", &CMainFrame::OnViewZoomIn, &CMainFrame::HasPicture,
     nullptr, -1, "Ctrl++;Ctrl+="},
    {ID_VIEW_ZOOM_OUT, "Zoom &Out", "Reduce the picture", "Zoom Out", &CMainFrame::OnViewZoomOut,
     &CMainFrame::HasPicture, nullptr, -1, "Ctrl+-"},
    {ID_VIEW_ACTUAL_SIZE, "&Actual Size", "Show the picture at 100 %, one screen pixel per pixel", "Actual Size",
     &CMainFrame::OnViewActualSize, &CMainFrame::HasPicture, nullptr, -1, "Ctrl+1"},
    {ID_VIEW_FIT, "&Fit in Window", "Show the whole picture as large as it fits, at most 100 %", "Fit in Window",
     &CMainFrame::OnViewFit, &CMainFrame::HasPicture, nullptr, -1, "Ctrl+0"},
    {ID_VIEW_FIT_LARGE, "Fit &Large Pictures", "Open pictures larger than the window fitted to it",
     "Fit Large Pictures", &CMainFrame::OnViewFitLarge, nullptr, &CMainFrame::IsFitLargeChecked, -1},
    {ID_VIEW_SHOW_ORIGINAL, "Show Ori&ginal", "Show the picture as loaded instead of the result (or hold \\)",
     "Show Original", &CMainFrame::OnViewShowOriginal, &CMainFrame::HasPicture, &CMainFrame::IsShowOriginalChecked, 6},
    {ID_VIEW_SPLIT, "Split &View", "Show the picture as loaded left of a divider and the result right of it",
     "Split View", &CMainFrame::OnViewSplit, &CMainFrame::HasPicture, &CMainFrame::IsSplitChecked, 7},
    {ID_VIEW_COLOUR_MANAGEMENT, "&Colour Management", "Draw pictures through their colour profile into the monitor's",
     "Colour Management", &CMainFrame::OnViewColourManagement, nullptr, &CMainFrame::IsColourManagementChecked, -1},
    {ID_VIEW_SETTINGS_PANEL, "Filter S&ettings", "Show or hide the Filter Settings panel with its preview",
     "Filter Settings", &CMainFrame::OnViewSettingsPanel, nullptr, &CMainFrame::IsSettingsPanelShown, -1},
    {ID_VIEW_HISTOGRAM, "&Histogram", "Show or hide the histogram of the result", "Histogram",
     &CMainFrame::OnViewHistogram, nullptr, &CMainFrame::IsHistogramShown, -1},
    {ID_SET_BACKGROUND, "&Background...", "Set background color", "Background", &CMainFrame::OnSetBackground, nullptr,
     nullptr, 2},
    {ID_SET_FILTER, "&Filter", "Filter by Sorvane filter", "Filter", &CMainFrame::OnSetFilter,
     &CMainFrame::OnUpdateSetFilter, nullptr, 3, "F5"},
    {ID_SET_STOP, "S&top", "Stop filtering after the iteration in progress", "Stop", &CMainFrame::OnSetStop,
     &CMainFrame::IsFiltering, nullptr, 5, "Esc"},
    {ID_SET_PREFERENCES, "&Preferences...", "Set filter preferences", "Preferences", &CMainFrame::OnSetPreferences,
     &CMainFrame::IsIdle, nullptr, 4},
    {ID_MASK_BRUSH, "&Brush", "Paint where the filter shows with a round brush", "Brush", &CMainFrame::OnMaskBrush,
     &CMainFrame::CanEditMask, &CMainFrame::IsBrushChecked, -1, "B"},
    {ID_MASK_ERASE, "&Erase", "Erase the mask with the brush: the picture as loaded shows there", "Erase",
     &CMainFrame::OnMaskErase, &CMainFrame::CanEditMask, &CMainFrame::IsEraseChecked, -1, "Shift+B"},
    {ID_MASK_OVERLAY, "Show Mask &Overlay", "Show the mask in red over the picture", "Mask Overlay",
     &CMainFrame::OnMaskOverlay, &CMainFrame::HasPicture, &CMainFrame::IsMaskOverlayChecked, -1, "M"},
    {ID_MASK_CLEAR, "&Clear", "Clear the mask: the picture shows as loaded everywhere", "Clear Mask",
     &CMainFrame::OnMaskClear, &CMainFrame::CanEditMask, nullptr, -1},
    {ID_MASK_INVERT, "&Invert", "Swap where the filter shows and where it does not", "Invert Mask",
     &CMainFrame::OnMaskInvert, &CMainFrame::CanEditMask, nullptr, -1},
    {ID_MASK_FILL, "&Fill", "Fill the mask: the filter shows everywhere", "Fill Mask", &CMainFrame::OnMaskFill,
     &CMainFrame::CanEditMask, nullptr, -1},
    {ID_MASK_BRUSH_SETTINGS, "Brush &Settings...", "Set the brush's radius, hardness and strength", "Brush Settings",
     &CMainFrame::OnMaskBrushSettings, nullptr, nullptr, -1},
    {ID_MASK_PARAMETRIC, "&Parametric...", "Limit the mask to ranges of luminance and saturation", "Parametric Mask",
     &CMainFrame::OnMaskParametric, &CMainFrame::CanEditMask, nullptr, -1},
    {ID_MASK_REFINE, "&Refine Edges",
     "Move the mask's edges onto the picture's own edges within the brush's radius and feather them along those edges",
     "Refine Mask Edges", &CMainFrame::OnMaskRefine, &CMainFrame::CanRefineMask, nullptr, -1},
    {ID_MASK_LOAD, "&Load Mask...", "Load the mask from a grey picture of the picture's size", "Load Mask",
     &CMainFrame::OnMaskLoad, &CMainFrame::CanEditMask, nullptr, -1},
    {ID_MASK_SAVE, "Sa&ve Mask...", "Save the mask as a 16-bit grey PNG or TIFF", "Save Mask", &CMainFrame::OnMaskSave,
     &CMainFrame::CanEditMask, nullptr, -1},
    {ID_PRESET_SAVE_AS, "&Save Current As...", "Save the Filter Settings panel's values as a preset of your own",
     "Save Preset", &CMainFrame::OnPresetSaveAs, nullptr, nullptr, -1},
    {ID_PRESET_RENAME, "&Rename...", "Rename one of your presets", "Rename Preset", &CMainFrame::OnPresetRename,
     &CMainFrame::HasOwnPresets, nullptr, -1},
    {ID_PRESET_DELETE, "&Delete...", "Delete one of your presets", "Delete Preset", &CMainFrame::OnPresetDelete,
     &CMainFrame::HasOwnPresets, nullptr, -1},
    {ID_PRESET_IMPORT, "&Import...", "Take a preset file into your presets", "Import Preset",
     &CMainFrame::OnPresetImport, nullptr, nullptr, -1},
    {ID_PRESET_EXPORT, "&Export...", "Write a preset to a file, to copy it to another machine", "Export Preset",
     &CMainFrame::OnPresetExport, &CMainFrame::HasPresets, nullptr, -1},
    {ID_APP_ABOUT, "&About Sorvane...", "Display program information, version number and copyright", "About",
     &CMainFrame::OnAppAbout, nullptr, nullptr, -1},
}};

// These three values share the item lists with real command ids, and BuildMenus tests for them
// before it looks an id up. No command may therefore use 0, -1 or -2 as its id, or it would be
// drawn as a separator or a submenu.
constexpr int kSeparator = 0;
constexpr int kRecentMenu = -1; // File > Open Recent, filled from the recent files
constexpr int kPresetMenu = -2; // Presets > Apply, filled from the presets found

// Menu 128; 0 marks a separator.
struct PopupSpec {
    // The & marks the letter that opens the menu with Alt, so two titles should not mark the same
    // one: Mask uses k because Alt+M is not what its title offers.
    const char* title;
    // Must hold at least one entry, as BuildMenus reads items[0] of each popup.
    std::vector<int> items;
};
// The order here is the order on the menu bar and within each menu. A command that has a row in
// kCommands but no place here, such as ID_FILE_CLEAR_RECENT, gets no action from BuildMenus, and
// its prompt and shortcuts are not applied there.
const std::array<PopupSpec, 7> kMenu{{
    {"&File",
     {ID_FILE_LOAD, kRecentMenu, ID_FILE_SAVE, ID_FILE_REVERT, kSeparator, ID_FILE_BATCH, kSeparator, ID_APP_EXIT}},
    {"&Edit", {ID_EDIT_UNDO, ID_EDIT_REDO}},
    {"&View",
     {ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR, ID_VIEW_SETTINGS_PANEL, ID_VIEW_HISTOGRAM, kSeparator, ID_VIEW_ZOOM_IN,
      ID_VIEW_ZOOM_OUT, ID_VIEW_ACTUAL_SIZE, ID_VIEW_FIT, kSeparator, ID_VIEW_FIT_LARGE, ID_VIEW_COLOUR_MANAGEMENT,
      kSeparator, ID_VIEW_SHOW_ORIGINAL, ID_VIEW_SPLIT}},
    {"&Set", {ID_SET_BACKGROUND, ID_SET_FILTER, ID_SET_STOP, ID_SET_PREFERENCES}},
    {"Mas&k",
     {ID_MASK_BRUSH, ID_MASK_ERASE, ID_MASK_BRUSH_SETTINGS, kSeparator, ID_MASK_OVERLAY, kSeparator, ID_MASK_CLEAR,
      ID_MASK_INVERT, ID_MASK_FILL, ID_MASK_PARAMETRIC, ID_MASK_REFINE, kSeparator, ID_MASK_LOAD, ID_MASK_SAVE}},
    {"&Presets",
     {kPresetMenu, kSeparator, ID_PRESET_SAVE_AS, ID_PRESET_RENAME, ID_PRESET_DELETE, kSeparator, ID_PRESET_IMPORT,
      ID_PRESET_EXPORT}},
    {"&Help", {ID_APP_ABOUT}},
}};

// Toolbar 128.
constexpr std::array<int, 10> kToolbar{ID_FILE_LOAD,          ID_FILE_SAVE, kSeparator,         ID_SET_BACKGROUND,
                                       ID_SET_FILTER,         ID_SET_STOP,  ID_SET_PREFERENCES, kSeparator,
                                       ID_VIEW_SHOW_ORIGINAL, ID_VIEW_SPLIT};

} // namespace

// Scans the table from the top, so the first row wins if an id were entered twice. The result
// points into the constant table and stays valid while the program runs, which lets callers keep
// it in a lambda. Ids without a row give null.
const CommandInfo* FindCommand(int id)
{
    for (const CommandInfo& command : kCommands)
        if (command.id == id)
            return &command;
    return nullptr;
}

// Hands out a view of the table, not a copy, so callers see the rows in table order and need not
// keep anything alive.
std::span<const CommandInfo> CMainFrame::Commands()
{
    return kCommands;
}

// Turns kMenu into the menu bar: one QMenu for each popup, and for each command id an action that
// carries the texts and keys of its row and leads back to OnCommand. The two submenus are only
// created here; their entries are filled in elsewhere.
void CMainFrame::BuildMenus()
{
    for (const PopupSpec& popup : kMenu) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(popup.title));
        // States can change without a command being run, for example when a job ends, so they are
        // asked again just before the menu appears.
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);
        // Qt shows no prompt for a greyed item; the prompt says why it is
        // there. Styles that let such an item be current report it here; the
        // pointer over one is followed in CMainFrame::eventFilter.
        connect(menu, &QMenu::hovered, this, [this](QAction* action) {
            // Enabled items are left out because Qt shows their status tip itself.
            if (!action->isEnabled() && !action->statusTip().isEmpty())
                m_wndStatusBar->showMessage(action->statusTip());
        });
        for (int id : popup.items) {
            if (id == kSeparator) {
                menu->addSeparator();
                continue;
            }
            if (id == kPresetMenu) {
                // The submenu has no row in kCommands, so its title and prompt are set by hand and
                // its enabled state gets a line of its own in UpdateCommandStates.
                m_presetMenu = menu->addMenu(QStringLiteral("&Apply"));
                m_presetMenu->menuAction()->setStatusTip(QStringLiteral(
                    "Put a preset's values into the Filter Settings panel and keep them as the settings"));
                // Files may have come or gone since: the list is read anew.
                connect(menu, &QMenu::aboutToShow, this, &CMainFrame::RebuildPresetLists);
                continue;
            }
            if (id == kRecentMenu) {
                // Unlike the preset list, this one is not rebuilt when the menu opens: LoadFrom
                // calls RebuildRecentMenu after each file that was loaded.
                m_recentMenu = menu->addMenu(QStringLiteral("Open &Recent"));
                m_recentMenu->menuAction()->setStatusTip(QStringLiteral("Open one of the files opened last"));
                continue;
            }
            const CommandInfo* command = FindCommand(id);
            // An id placed in kMenu without a row in kCommands is left out of the menu instead of
            // stopping the build.
            if (command == nullptr)
                continue;
            // The actions belong to the frame, so their prompts reach its
            // status bar also from the right-click menu.
            auto* action = new QAction(QString::fromLatin1(command->menuText), this);
            action->setStatusTip(QString::fromLatin1(command->prompt));
            action->setToolTip(QString::fromLatin1(command->tooltip));
            // Only rows with an isChecked handler get a check mark. Qt flips the mark by itself on
            // a click; the UpdateCommandStates call at the end of OnCommand then sets it to what
            // the handler reports.
            action->setCheckable(command->isChecked != nullptr);
            QList<QKeySequence> keys;
            // Several keys are separated by semicolons: "Ctrl+Shift+Z;Ctrl+Y" gives two sequences,
            // of which the menu shows the first. A row without keys gives an empty list and so no
            // shortcut.
            for (const QString& key :
                 QString::fromLatin1(command->shortcuts).split(QLatin1Char(';'), Qt::SkipEmptyParts))
                keys << QKeySequence(key);
            action->setShortcuts(keys);
            // The id is captured by value because the loop variable is gone by the time the action
            // is triggered.
            connect(action, &QAction::triggered, this, [this, id] { OnCommand(id, CommandSource::Menu); });
            menu->addAction(action);
            // UpdateCommandStates and menuAction reach the action through this map. It holds one
            // action per id, so a command listed twice in kMenu would have only its last action
            // kept up to date.
            m_menuActions[id] = action;
        }
        // The Set menu is recognised by its first item. Moving ID_SET_BACKGROUND from the front of
        // that list would leave m_setMenu unassigned here.
        if (popup.items[0] == ID_SET_BACKGROUND)
            m_setMenu = menu;
    }
}

// Makes a second set of actions, apart from those of the menus. They get no shortcuts: Qt treats a
// key held by two active actions as ambiguous and triggers neither.
void CMainFrame::BuildToolBar()
{
    m_wndToolBar = new CJToolBar(this);
    for (int id : kToolbar) {
        if (id == kSeparator) {
            m_wndToolBar->addSeparator();
            continue;
        }
        // Each id in kToolbar other than the separator needs a row in kCommands, as the result is
        // used without a test for null. The row also needs an image index of 0 or more; -1 marks
        // commands without a picture.
        const CommandInfo* command = FindCommand(id);
        auto* action = new QAction(ToolbarIcon(command->toolbarImage), QString::fromLatin1(command->tooltip), this);
        action->setStatusTip(QString::fromLatin1(command->prompt));
        action->setToolTip(QString::fromLatin1(command->tooltip));
        action->setCheckable(command->isChecked != nullptr);
        // The button runs the same handler as the menu item; only the source passed on to
        // RunGuarded differs.
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id, CommandSource::Control); });
        m_wndToolBar->addAction(action);
        m_toolbarActions[id] = action;
    }
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);
}

// Gives null for an id that has no menu action, so callers must test the result.
QAction* CMainFrame::menuAction(int id) const
{
    const auto it = m_menuActions.find(id);
    return it == m_menuActions.end() ? nullptr : it->second;
}

// Gives null for commands that are not on the toolbar, such as ID_FILE_BATCH.
QAction* CMainFrame::toolbarAction(int id) const
{
    const auto it = m_toolbarActions.find(id);
    return it == m_toolbarActions.end() ? nullptr : it->second;
}

// Menu items, shortcuts and toolbar buttons all come through here, so the check, the guarded call
// and the refresh apply to each of them alike.
void CMainFrame::OnCommand(int id, CommandSource source)
{
    const CommandInfo* command = FindCommand(id);
    if (command == nullptr)
        return;
    // The action may still look enabled although the state behind it has changed, so the handler
    // is asked again. If F5 arrives while a job runs, OnUpdateSetFilter returns false, nothing is
    // started and the stale states are refreshed. A null isEnabled means the command is always
    // available.
    if (command->isEnabled != nullptr && !(this->*command->isEnabled)()) {
        UpdateCommandStates();
        return;
    }
    RunGuarded(this, source, [this, command] { (this->*command->handler)(); });
    // The handler may have changed what other commands depend on, such as the picture, the undo
    // steps or the visible panels, so all states are asked again and not just this command's.
    UpdateCommandStates();
}

// Nothing stores whether a command is available: each call asks the row's handlers again and
// copies the answers to the actions. It also runs as the commandsChanged hook of the file jobs, so
// the handlers must be cheap and free of side effects.
void CMainFrame::UpdateCommandStates()
{
    // The submenus and the panel are tested for null, so a call made before they exist skips them.
    if (m_recentMenu != nullptr)
        m_recentMenu->setEnabled(IsIdle());
    // An empty Apply submenu is greyed, as there is nothing to choose from it.
    if (m_presetMenu != nullptr)
        m_presetMenu->setEnabled(IsIdle() && !m_presetMenu->isEmpty());
    if (m_panel != nullptr)
        m_panel->SetPresetApplyEnabled(IsIdle());
    // Going through both maps keeps a menu item and a toolbar button with the same id in step.
    for (const auto* actions : {&m_menuActions, &m_toolbarActions}) {
        for (const auto& [id, action] : *actions) {
            const CommandInfo* command = FindCommand(id);
            action->setEnabled(command->isEnabled == nullptr || (this->*command->isEnabled)());
            // setChecked does not emit triggered, the signal connected to OnCommand, so setting
            // the mark here does not run the command again.
            if (command->isChecked != nullptr)
                action->setChecked((this->*command->isChecked)());
        }
    }
    UpdateStatusText();
}

void CMainFrame::OnAppExit()
{
    // Goes through the window's close event, as the title bar's close button does, so both ways
    // out get the same treatment and the event can still refuse.
    close();
}

void CMainFrame::OnViewToolbar()
{
    // isHidden tells whether the bar itself was hidden, whereas isVisible is also false while the
    // frame is not shown. IsToolbarShown uses the same test, so the check mark agrees with what
    // this toggles.
    m_wndToolBar->setVisible(m_wndToolBar->isHidden());
}

void CMainFrame::OnViewStatusBar()
{
    m_wndStatusBar->setVisible(m_wndStatusBar->isHidden());
}

void CMainFrame::OnAppAbout()
{
    // exec blocks until the dialog is closed, so the dialog can live on the stack.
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
    // The order matters: && stops at a false IsIdle, so CanFilter does not touch the picture while
    // a job holds it.
    return IsIdle() && m_image.CanFilter();
}

bool CMainFrame::IsToolbarShown() const
{
    // Without a toolbar the answer is false, which makes the question valid before BuildToolBar
    // has run.
    return m_wndToolBar != nullptr && !m_wndToolBar->isHidden();
}

bool CMainFrame::IsStatusBarShown() const
{
    return m_wndStatusBar != nullptr && !m_wndStatusBar->isHidden();
}

// The common gate for whatever needs the picture to itself: loading, saving, filtering,
// preferences, dropped files, and the recent and preset lists. It only reports the state at the
// time of the call, so work that is queued asks again when it runs, as OpenDropped does.
bool CMainFrame::IsIdle() const
{
    return m_jobs.idle();
}

} // namespace sorvane
