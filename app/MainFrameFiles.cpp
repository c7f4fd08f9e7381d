// Loading and saving: the file dialogs, the unsaved-changes question and the worker thread a file is read or written on.

#include "MainFrame.h"

#include "BatchDlg.h"
#include "ChildView.h"
#include "FilterSettingsPanel.h"
#include "FileFormats.h"
#include "MessageBox.h"
#include "Settings.h"
#include "Timing.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>

#include <new>

namespace sorvane {
namespace {

std::filesystem::path LocalPath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

void CMainFrame::OpenFile(const QString& path)
{
    RunGuarded(this, CommandSource::Menu, [this, &path] { LoadFrom(path); });
    UpdateCommandStates();
}

void CMainFrame::OnFileLoad()
{
    if (!MaybeSaveChanges())
        return;
    QFileDialog dialog(this, QString(), m_folder);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    SetLoadNameFilters(dialog);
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
    // The planes are about to be replaced: no preview reads them meanwhile.
    StopPreview();
    bool loaded = false;
    m_loadingPath = path;
    std::shared_ptr<const DisplayImage> shown;
    const std::int32_t tileSize = m_wndView->TileSize();
    RunFileWork(FileJobs::Kind::Loading, QStringLiteral("Loading %1...").arg(QFileInfo(path).fileName()), [&] {
        loaded = m_image.LoadFile(LocalPath(path));
        if (!loaded)
            return;
        try {
            shown = MakeDisplayImage(m_image.outputRed(), m_image.outputGreen(), m_image.outputBlue(), tileSize);
        } catch (const std::bad_alloc&) {
            // Converted below, on this side, once memory has been freed.
        }
    });
    m_loadingPath.clear();
    if (!loaded) {
        RestartPreview();
        return;
    }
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

FileJobs::Hooks CMainFrame::FileJobHooks()
{
    FileJobs::Hooks hooks;
    hooks.showBusy = [this](const QString& what) {
        m_progress->setRange(0, 0);
        m_progress->setFormat(QString());
        m_progress->show();
        m_wndStatusBar->showMessage(what);
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    };
    hooks.hideBusy = [this] {
        QGuiApplication::restoreOverrideCursor();
        m_progress->hide();
        m_wndStatusBar->clearMessage();
    };
    hooks.commandsChanged = [this] { UpdateCommandStates(); };
    hooks.showError = [this](const std::string& message) { ShowError(message); };
    hooks.close = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible())
                    close();
            },
            Qt::QueuedConnection);
    };
    return hooks;
}

void CMainFrame::RunFileWork(FileJobs::Kind kind, const QString& what, const std::function<void()>& work)
{
    // From here on the view reads the display buffer only when told to.
    m_wndView->ConvertPendingDisplay();
    m_fileJobs.Run(kind, what, work);
}

void CMainFrame::OnFileSave()
{
    SaveWithDialog();
}

void CMainFrame::OnFileBatch()
{
    if (m_batchDlg == nullptr) {
        // The values F5 would run, read when the run starts: the panel's
        // when it shows values not applied yet.
        m_batchDlg = new CBatchDlg(
            this,
            [this] {
                FilterSettings shown = CaptureFilterSettings(m_image);
                if (m_panel != nullptr && m_panelEdited)
                    shown = m_panel->values();
                return shown;
            },
            m_jpegQuality);
    }
    m_batchDlg->show();
    m_batchDlg->raise();
    m_batchDlg->activateWindow();
}

bool CMainFrame::SaveWithDialog()
{
    // Proposed in the loaded file's format, beside the picture it came from.
    const QString extension = ProposedSaveExtension(m_loadedPath, m_image.loadedFormat().format);
    QString proposed = QFile::decodeName(m_image.fileTitle().c_str()) + QStringLiteral("_diffused.") + extension;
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
        SaveFilterFor(OutputFormatForPath(LocalPath(QStringLiteral("x.") + extension), m_image.loadedFormat().format));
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
        // Planes that come apart for the save's clamp do so here, not on
        // the worker thread while this one may read them.
        try {
            m_image.PrepareSave(LocalPath(path));
        } catch (const std::bad_alloc&) {
            ShowError("Cannot save: not enough memory to clamp the picture for the file. Nothing was written.");
            return false;
        }
        RunFileWork(FileJobs::Kind::Saving, QStringLiteral("Saving %1...").arg(QFileInfo(path).fileName()),
                    [&] { saved = m_image.SaveFile(LocalPath(path), options); });
        if (!saved)
            return false;
        m_history.Saved();
        // What the chosen format could not hold, or a warning of the writer.
        if (!m_image.saveNotes().empty())
            m_wndStatusBar->showMessage(
                QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), QString::fromStdString(m_image.saveNotes())));
        return true;
    }
}

bool CMainFrame::MaybeSaveChanges()
{
    if (!IsModified())
        return true;
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppName),
                    QStringLiteral("Save changes to %1?").arg(QFile::decodeName(m_image.fileTitle().c_str())),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setInformativeText(QStringLiteral("The filtered picture has not been saved."));
    box.setDefaultButton(QMessageBox::Save);
    switch (box.exec()) {
    case QMessageBox::Save: return SaveWithDialog();
    case QMessageBox::Discard: return true;
    default: return false;
    }
}

} // namespace sorvane
