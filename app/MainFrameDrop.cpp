// Pictures dropped on the window or the view are opened like File > Load would.

#include "MainFrame.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace sorvane {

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
    QMetaObject::invokeMethod(
        this, [this, path] { OpenDropped(path); }, Qt::QueuedConnection);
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

} // namespace sorvane
