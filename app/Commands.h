// Command ids and the command table's row type, shared by the menus, the toolbar, the settings and the tests.
#pragma once

namespace sorvane {

class CMainFrame;

// Command ids: fixed numbers, so that settings, tests and the command table
// name each command the same way.
enum CommandId : int {
    ID_FILE_LOAD = 32771,
    ID_SET_BACKGROUND = 32773,
    ID_SET_FILTER = 32774,
    ID_SET_PREFERENCES = 32775,
    ID_VIEW_ZOOM_IN = 32776,
    ID_VIEW_ZOOM_OUT = 32777,
    ID_VIEW_ACTUAL_SIZE = 32778,
    ID_VIEW_FIT = 32779,
    ID_VIEW_FIT_LARGE = 32780,
    ID_VIEW_SHOW_ORIGINAL = 32781,
    ID_VIEW_SPLIT = 32782,
    ID_SET_STOP = 32783,
    ID_FILE_REVERT = 32784,
    ID_FILE_CLEAR_RECENT = 32785,
    ID_VIEW_COLOUR_MANAGEMENT = 32786,
    ID_VIEW_SETTINGS_PANEL = 32787,
    ID_VIEW_HISTOGRAM = 32788,
    ID_FILE_BATCH = 32789,
    ID_MASK_BRUSH = 32810,
    ID_MASK_ERASE = 32811,
    ID_MASK_OVERLAY = 32812,
    ID_MASK_CLEAR = 32813,
    ID_MASK_INVERT = 32814,
    ID_MASK_FILL = 32815,
    ID_MASK_BRUSH_SETTINGS = 32816,
    ID_MASK_PARAMETRIC = 32817,
    ID_MASK_LOAD = 32818,
    ID_MASK_SAVE = 32819,
    ID_MASK_REFINE = 32820,
    ID_PRESET_SAVE_AS = 32830,
    ID_PRESET_RENAME = 32831,
    ID_PRESET_DELETE = 32832,
    ID_PRESET_IMPORT = 32833,
    ID_PRESET_EXPORT = 32834,
    ID_FILE_SAVE = 57603,
    ID_EDIT_UNDO = 57643,
    ID_EDIT_REDO = 57644,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};

// One row of the command table: the menu bar, the toolbar and the right-click
// menu are all built from it.
struct CommandInfo {
    int id;
    const char* menuText;
    const char* prompt; // status bar
    const char* tooltip;
    void (CMainFrame::*handler)();
    bool (CMainFrame::*isEnabled)() const; // null: always enabled
    bool (CMainFrame::*isChecked)() const; // null: not a check item
    int toolbarImage;                      // index in the button strip, -1 for none
    const char* shortcuts = "";            // key sequences, separated by ';'
};

// The table row of command `id`, or null.
const CommandInfo* FindCommand(int id);

} // namespace sorvane
