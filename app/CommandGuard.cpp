// Running a command handler so that a failure becomes a message box, not a crash.

#include "CommandGuard.h"

#include "MessageBox.h"

#include <QMessageBox>

#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

namespace sorvane {

bool RunGuarded(QWidget* owner, CommandSource source, const std::function<void()>& handler)
{
    const char* fallback = source == CommandSource::Menu ? "Command failed." : "Internal application error.";
    QString message;
    QMessageBox::Icon icon = QMessageBox::Critical;
    try {
        handler();
        return true;
    } catch (const std::bad_alloc&) {
        message = QStringLiteral("Out of memory.");
        icon = QMessageBox::Warning;
    } catch (const std::exception& e) {
        // A bare std::exception only names its type; that is no message.
        const char* what = e.what();
        const bool hasOwnMessage = typeid(e) != typeid(std::exception) && what != nullptr && what[0] != '\0';
        message = hasOwnMessage ? QString::fromLocal8Bit(what) : QString::fromLatin1(fallback);
    } catch (...) {
        message = QString::fromLatin1(fallback);
    }
    ShowMessageBox(owner, icon, message, Qt::ApplicationModal);
    return false;
}

} // namespace sorvane
