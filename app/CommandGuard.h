// Running a command handler so that a failure becomes a message box, not a crash.
#pragma once

#include <functional>

class QWidget;

namespace sorvane {

// Where a command came from: a menu (menu bar or right-click menu) or a
// control such as a toolbar button. It picks the fallback failure text.
enum class CommandSource { Menu, Control };

// Runs a command handler. A failure that escapes it is reported in a message
// box with the caption "Sorvane" and the command counts as handled:
// std::bad_alloc shows "Out of memory." (exclamation icon, application-modal);
// another exception its own message, or "Command failed." (menu) /
// "Internal application error." (control) when it has none, with the stop icon.
// Returns false when a failure was reported.
bool RunGuarded(QWidget* owner, CommandSource source, const std::function<void()>& handler);

} // namespace sorvane
