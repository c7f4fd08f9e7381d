// The main window's life: building and closing it, its title, window-wide key and drag events, and the services the image state calls back.

#include "MainFrame.h"

#include "AppIcon.h"
#include "BatchDlg.h"
#include "ColourTransform.h"
#include "ChildView.h"
#include "FileFormats.h"
#include "FilterSettingsPanel.h"
#include "MessageBox.h"
#include "Settings.h"
#include "tools/BatchOptions.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QAbstractSpinBox>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QToolButton>

#include <algorithm>

namespace sorvane {

CMainFrame::CMainFrame() : m_presets(batch::DefaultPresetFolders())
{
    setWindowTitle(QStringLiteral("Sorvane"));
    m_image.SetKeepDisplay(false);
    m_image.SetShareCurrent(true);
}

CMainFrame::~CMainFrame()
{
    if (!m_jobs.idle()) {
        // Ends after the iteration in progress; the picture goes with the frame.
        m_stop = true;
        m_jobs.Finish();
    }
    QCoreApplication::instance()->removeEventFilter(this);
    m_profileWatcher.reset();
    if (m_created)
        WriteFrameSettings();
    m_preview.Detach();
    // The docks go before the view they report on: hiding them as they go
    // would otherwise reach a half-destroyed window.
    delete m_panelDock;
    delete m_histogramDock;
    m_panel = nullptr;
    m_histogram = nullptr;
    m_panelDock = m_histogramDock = nullptr;
    if (m_wndView != nullptr) {
        m_wndView->m_pOutputPlanes = nullptr;
        m_wndView->m_onViewChanged = nullptr;
        m_wndView->m_onPointerPixel = nullptr;
        m_wndView->m_onBrush = nullptr;
    }
    // The view goes with its edge, before the image state it draws; it writes
    // the background colour as it goes.
    delete m_viewEdge;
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

    m_wndView->m_pOutputPlanes = &m_outputPlanes;
    m_wndView->m_pSetMenu = m_setMenu;

    setWindowIcon(AppIcon());
    UpdateTitle();

    ReadFrameSettings();
    BuildPanels();
    m_panel->SetValues(CaptureFilterSettings(m_image));
    setAcceptDrops(true);

    // The backslash shows the original while it is held, wherever the focus is.
    QCoreApplication::instance()->installEventFilter(this);

    m_created = true;
    SyncScrollBars();
    UpdateCommandStates();
    return true;
}

void CMainFrame::UpdateTitle()
{
    // A load on the worker thread is retitled here once it has succeeded.
    if (QThread::currentThread() != thread())
        return;
    if (m_image.fileTitle().empty())
        setWindowTitle(m_strAppTitle);
    else
        setWindowTitle(m_strAppTitle + QStringLiteral(" - ") + QFile::decodeName(m_image.fileTitle().c_str()));
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (IsWorkingOnFile()) {
        // A picture half loaded or half saved is not left behind: the window
        // closes, asking as usual, once it is done.
        m_fileJobs.CloseWhenDone();
        m_wndStatusBar->showMessage(QStringLiteral("Closing once the file is done..."));
        event->ignore();
        return;
    }
    if (IsFiltering()) {
        // The question follows the run: should it end meanwhile, it says so.
        QMessageBox question(QMessageBox::Question, QString::fromLatin1(kAppName),
                             QStringLiteral("The filter is still running.\nStop it and quit?"),
                             QMessageBox::Yes | QMessageBox::No, this);
        question.setDefaultButton(QMessageBox::No);
        m_stillRunning = &question;
        const int answer = question.exec();
        m_stillRunning = nullptr;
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
    if (m_batchDlg != nullptr && m_batchDlg->IsRunning()) {
        QMessageBox question(QMessageBox::Question, QString::fromLatin1(kAppName),
                             QStringLiteral("A batch is still running.\nCancel it and quit? The pictures being "
                                            "filtered are finished first."),
                             QMessageBox::Yes | QMessageBox::No, this);
        question.setDefaultButton(QMessageBox::No);
        if (question.exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // Cancelled here; the dialog, destroyed with the window, waits for
        // the pictures in progress, which are written whole.
        m_batchDlg->Cancel();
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
        // Escape leaves a field of the panel (or any other control) for the
        // picture, where the keys pan and the shortcuts are the window's.
        if (type == QEvent::KeyPress && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier &&
            watched == QApplication::focusWidget() && focusProxy() != nullptr && watched != focusProxy() &&
            static_cast<QWidget*>(watched)->window() == this) {
            focusProxy()->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
    } else if (type == QEvent::ShortcutOverride && isActiveWindow()) {
        // A text field takes Undo and Redo only for its own typing; once that
        // is entered (or there is none) they undo and redo the picture.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool undo = key->matches(QKeySequence::Undo), redo = key->matches(QKeySequence::Redo);
        if (undo || redo) {
            auto* edit = qobject_cast<QLineEdit*>(watched);
            if (auto* spin = qobject_cast<QAbstractSpinBox*>(watched); edit == nullptr && spin != nullptr)
                edit = spin->findChild<QLineEdit*>();
            if (edit != nullptr && edit->window() == this &&
                !(undo ? edit->isUndoAvailable() : edit->isRedoAvailable())) {
                event->ignore();
                return true;
            }
        }
    } else if ((type == QEvent::MouseMove || type == QEvent::Hide) && qobject_cast<QMenu*>(watched) != nullptr &&
               IsOwnMenu(watched)) {
        // Qt shows no prompt for a greyed item; the prompt says why it is there.
        auto* menu = static_cast<QMenu*>(watched);
        QAction* action = type == QEvent::MouseMove
                              ? menu->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint())
                              : nullptr;
        if (action != nullptr && !action->isEnabled() && !action->statusTip().isEmpty()) {
            m_wndStatusBar->showMessage(action->statusTip());
            m_greyPrompt = true;
        } else if (m_greyPrompt && (action == nullptr || !action->isEnabled() || action->isSeparator())) {
            m_wndStatusBar->clearMessage();
            m_greyPrompt = false;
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

bool CMainFrame::IsOwnMenu(const QObject* object) const
{
    for (; object != nullptr; object = object->parent())
        if (object == this)
            return true;
    return false;
}

void CMainFrame::ShowErrorText(const std::string& text)
{
    // From the worker thread: shown here once the load or save has ended.
    if (QThread::currentThread() != thread()) {
        m_fileJobs.Defer(text);
        return;
    }
    ShowMessageBox(this, QMessageBox::Critical, QString::fromLocal8Bit(text.c_str()));
}

void CMainFrame::ShowError(const std::string& message)
{
    // A load's own message names the file once and says when no reader took it.
    ShowErrorText(m_loadingPath.isEmpty() ? message : LoadErrorText(m_loadingPath, message).toStdString());
}

// --- Shell services

// The one place the desktop program words a picture file's error.
void CMainFrame::ShowPictureError(const PictureError& error)
{
    ShowErrorText(PictureErrorMessage(error, m_loadingPath));
}

void CMainFrame::RedrawView()
{
    // From the filter's thread the picture arrives through the iteration
    // report instead.
    if (QThread::currentThread() != thread())
        return;
    ShowMaskedResult();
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
