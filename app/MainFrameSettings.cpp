// What the window keeps between sessions, and the recent-files menu.

#include "MainFrame.h"

#include "MessageBox.h"
#include "Settings.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QSettings>

namespace sorvane {

// Filter and brush settings start from the values in force, are read over by the store and then
// handed back through their setters. The recent menu is rebuilt after its list is read, as it is
// made from that list.
void CMainFrame::ReadFrameSettings()
{
    QSettings store;
    FilterSettings settings = CaptureFilterSettings(m_image);
    ReadFilterSettings(store, settings);
    RestoreFilterSettings(settings, m_image);
    m_fitLarge = ReadFitLargePictures(store);
    m_colourManaged = ReadColourManagement(store);
    m_jpegQuality = ReadJpegQuality(store);
    m_recentFiles = ReadRecentFiles(store);
    RebuildRecentMenu();
    BrushSettings brush = m_brush;
    ReadBrushSettings(store, brush);
    SetBrush(brush);
}

void CMainFrame::WriteFrameSettings()
{
    QSettings store;
    // Taken from m_image, so edits in the panel that were not applied are not kept.
    WriteFilterSettings(store, CaptureFilterSettings(m_image));
    WriteFitLargePictures(store, m_fitLarge);
    WriteColourManagement(store, m_colourManaged);
    WriteJpegQuality(store, m_jpegQuality);
    WriteRecentFiles(store, m_recentFiles);
    WriteBrushSettings(store, m_brush);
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
        // The name is filled in last, so a "%1" within it is not replaced. The first file
        // "a&b.png" becomes "&1 a&&b.png", with 1 as its shortcut.
        auto* action = m_recentMenu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(name));
        action->setStatusTip(path);
        action->setToolTip(path);
        // Queued: the list, and this action with it, may be rebuilt by the load.
        connect(
            action, &QAction::triggered, this,
            [this, path] {
                // Tested again because the queued call may arrive after other work has begun.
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
    connect(
        clear, &QAction::triggered, this, [this] { OnCommand(ID_FILE_CLEAR_RECENT, CommandSource::Menu); },
        Qt::QueuedConnection);
    // The clear() above deleted the previous action, so the table has to point to the new one.
    m_menuActions[ID_FILE_CLEAR_RECENT] = clear;
}

void CMainFrame::OpenRecentFile(const QString& path)
{
    // Tested before MaybeSaveChanges, so the user is not asked about unsaved changes for a file
    // that cannot be opened. A folder of that name counts as missing too.
    if (!QFileInfo(path).isFile()) {
        m_recentFiles.removeAll(path);
        RebuildRecentMenu();
        ShowMessageBox(
            this, QMessageBox::Critical,
            QStringLiteral("Cannot open file\n%1: No such file\n\nIt has been taken off the recent files.").arg(path));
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

} // namespace sorvane
