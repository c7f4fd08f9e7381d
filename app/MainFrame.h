#pragma once

#include "CommandGuard.h"
#include "state/ImageState.h"

#include <QMainWindow>
#include <QString>
#include <QToolBar>

#include <filesystem>
#include <map>
#include <span>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QStatusBar;

namespace sorvane {

class CChildView;

// Command ids, numbered as in the program's resources.
enum CommandId : int {
    ID_FILE_LOAD = 32771,
    ID_SET_BACKGROUND = 32773,
    ID_SET_FILTER = 32774,
    ID_SET_PREFERENCES = 32775,
    ID_FILE_SAVE = 57603,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};

class CMainFrame;

// One row of the command table: the menu bar, the toolbar and the right-click
// menu are all built from it.
struct CommandInfo {
    int id;
    const char* menuText;
    const char* prompt;  // status bar
    const char* tooltip;
    void (CMainFrame::*handler)();
    bool (CMainFrame::*isEnabled)() const; // null: always enabled
    bool (CMainFrame::*isChecked)() const; // null: not a check item
    int toolbarImage;                      // index in the button strip, -1 for none
};

// Flat toolbar with a gripper that docks on any side or floats; its
// background is filled with the button-face colour.
class CJToolBar : public QToolBar {
public:
    explicit CJToolBar(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override; // erase background, then the bar
};

// The program's only top-level window: menu bar, toolbar, one-pane status bar
// and the image view; it owns the image state.
class CMainFrame : public QMainWindow, private ShellServices {
public:
    CMainFrame();
    // Writes the filter settings, then destroys the view, which writes its
    // background: the close box and File > Exit both end here.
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

    void UpdateTitle() override;

    // For the tests and the screenshot.
    ImageState& image() { return m_image; }
    CChildView& view() { return *m_wndView; }
    QMenu* setMenu() const { return m_setMenu; }
    QAction* menuAction(int id) const;
    QAction* toolbarAction(int id) const;
    CJToolBar* toolBar() const { return m_wndToolBar; }
    QLabel* readyLabel() const { return m_readyLabel; }

    // Command handlers.
    void OnFileLoad();
    void OnFileSave();
    void OnAppExit();
    void OnViewToolbar();
    void OnViewStatusBar();
    void OnSetBackground();
    void OnSetFilter();
    void OnSetPreferences();
    void OnAppAbout();
    // Command state handlers.
    bool OnUpdateFileSave() const;
    bool OnUpdateSetFilter() const;
    bool IsToolbarShown() const;
    bool IsStatusBarShown() const;

private:
    // ShellServices for the image state.
    void ShowError(const std::string& message) override;
    void RedrawView() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void IterationStarting(std::int32_t index, std::int32_t count) override;

    void BuildMenus();
    void BuildToolBar();
    void WriteFrameSettings();
    void LoadFrom(const QString& path);

    const QString m_strAppTitle = QStringLiteral("Sorvane Filter");
    ImageState m_image{*this};
    QStatusBar* m_wndStatusBar = nullptr;
    CJToolBar* m_wndToolBar = nullptr;
    CChildView* m_wndView = nullptr;
    QFrame* m_viewEdge = nullptr; // the sunken edge around the view
    QLabel* m_readyLabel = nullptr;
    QMenu* m_setMenu = nullptr;
    std::map<int, QAction*> m_menuActions;
    std::map<int, QAction*> m_toolbarActions;
    bool m_created = false;
    QString m_folder; // of the last picture loaded: where Load and Save start
};

} // namespace sorvane
