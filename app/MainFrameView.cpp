// The view in the window: its scroll bars and zoom label, the zoom commands, the compare modes and the background colour.

#include "MainFrame.h"

#include "ChildView.h"
#include "ViewMath.h"

#include <QColorDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollBar>

namespace sorvane {
namespace {

// Builds the picture area, keeps its scroll bars in step with the view, and turns the zoom,
// compare and background commands into calls on m_wndView. BuildView has to run before those
// commands, which use the view without a check. Scrolling goes both ways: a moved bar calls
// SetScroll, and a change in the view calls SyncScrollBars, with m_syncingScrollBars stopping the
// echo. The compare toggles set flags, which UpdateCompareMode turns into one mode before it
// refreshes the view, the commands and the readout.
QColor ColorFromWord(std::uint32_t word)
{
    const Rgb8 rgb = RgbFromColorWord(word);
    return QColor(rgb.red, rgb.green, rgb.blue);
}

} // namespace

void CMainFrame::BuildView()
{
    m_viewEdge = new QFrame(this);
    m_viewEdge->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_viewEdge->setLineWidth(2);
    // However small the window, the picture keeps this much of it: the docks
    // give way first.
    m_viewEdge->setMinimumSize(320, 240);
    auto* layout = new QGridLayout(m_viewEdge);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_wndView = new CChildView;
    QWidget* container = QWidget::createWindowContainer(m_wndView, m_viewEdge);
    container->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(container, 0, 0);
    m_hScroll = new QScrollBar(Qt::Horizontal, m_viewEdge);
    m_vScroll = new QScrollBar(Qt::Vertical, m_viewEdge);
    m_hScroll->hide();
    m_vScroll->hide();
    layout->addWidget(m_vScroll, 0, 1);
    layout->addWidget(m_hScroll, 1, 0);
    // Either bar sends both positions, since SetScroll takes them together. The flag is set while
    // SyncScrollBars writes the bars, so values that came from the view are not sent back to it.
    const auto scrolled = [this] {
        if (!m_syncingScrollBars)
            m_wndView->SetScroll(m_hScroll->value(), m_vScroll->value());
    };
    connect(m_hScroll, &QScrollBar::valueChanged, this, scrolled);
    connect(m_vScroll, &QScrollBar::valueChanged, this, scrolled);
    setCentralWidget(m_viewEdge);
    setFocusProxy(container);
    m_wndView->m_pEdge = m_viewEdge;
    m_wndView->m_onViewChanged = [this] { SyncScrollBars(); };
    m_wndView->m_onBrush = [this](QPointF point, int phase) { BrushAt(point, phase); };
}

void CMainFrame::OnViewZoomIn()
{
    m_wndView->ZoomStep(1);
}

void CMainFrame::OnViewZoomOut()
{
    m_wndView->ZoomStep(-1);
}

void CMainFrame::OnViewActualSize()
{
    m_wndView->ActualSize();
}

void CMainFrame::OnViewFit()
{
    m_wndView->FitInWindow();
}

void CMainFrame::OnViewFitLarge()
{
    m_fitLarge = !m_fitLarge;
}

void CMainFrame::OnViewShowOriginal()
{
    m_showOriginal = !m_showOriginal;
    // Turning this on clears the split, and OnViewSplit does the reverse, so neither toggle leaves
    // both on.
    if (m_showOriginal)
        m_split = false;
    UpdateCompareMode();
}

void CMainFrame::OnViewSplit()
{
    m_split = !m_split;
    if (m_split)
        m_showOriginal = false;
    UpdateCompareMode();
}

void CMainFrame::UpdateCompareMode()
{
    // Holding the original wins over a split without touching m_split, so the split returns at the
    // next call after the hold ends. With no picture the mode stays Result, whatever the flags.
    CompareMode mode = CompareMode::Result;
    if (HasPicture()) {
        if (m_holdingOriginal || m_showOriginal)
            mode = CompareMode::Original;
        else if (m_split)
            mode = CompareMode::Split;
    }
    if (mode != CompareMode::Result && m_originalStale && m_jobs.job() == JobRunner::Job::Loading)
        mode = CompareMode::Result; // the originals are being replaced
    // The display copy is made only when a compare mode needs it; in Result mode the stale flag
    // stays set for a later call. It has to be replaced before SetCompareMode switches the view to
    // it.
    if (mode != CompareMode::Result && m_originalStale) {
        // The filter never writes the originals, so they can be read also
        // while it runs.
        m_wndView->SetOriginalImage(MakeDisplayImage(m_image.originalRed(), m_image.originalGreen(),
                                                     m_image.originalBlue(), m_wndView->TileSize()));
        m_originalStale = false;
    }
    m_wndView->SetCompareMode(mode);
    m_wndView->RenderImage();
    UpdateCommandStates();
    UpdateReadout();
}

void CMainFrame::SyncScrollBars()
{
    if (m_hScroll == nullptr || m_syncingScrollBars)
        return;
    m_syncingScrollBars = true;
    const PictureLayout layout = m_wndView->Layout();
    const Rect32 client = m_wndView->ClientRect();
    const auto sync = [](QScrollBar* bar, std::int32_t max, std::int32_t value, std::int32_t page) {
        // A smaller range can clamp the bar's value and emit valueChanged before the other bar is
        // updated, so the flag has to cover both sync calls.
        bar->setRange(0, max);
        bar->setPageStep(std::max(page, 1));
        // A page of 800 gives a single step of 40; below 20 the division yields 0, so the step is
        // held at 1.
        bar->setSingleStep(std::max(page / 20, 1));
        bar->setValue(value);
        bar->setVisible(max > 0);
    };
    sync(m_hScroll, layout.scrollMaxX, layout.scrollX, client.right);
    sync(m_vScroll, layout.scrollMaxY, layout.scrollY, client.bottom);
    m_syncingScrollBars = false;
    if (m_zoomLabel != nullptr) {
        const double percent = m_wndView->zoom() * 100.0;
        // A zoom of 0.075 reads "7.5 %" and 0.5 reads "50 %"; without a picture the label is
        // cleared.
        m_zoomLabel->setText(HasPicture() ? QStringLiteral("%1 %").arg(percent, 0, 'f', percent < 10.0 ? 1 : 0)
                                          : QString());
    }
}

void CMainFrame::OnSetBackground()
{
    QColorDialog dialog(ColorFromWord(m_wndView->m_background), this);
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QColor chosen = dialog.selectedColor();
    m_wndView->m_background =
        ColorWordFromRgb({static_cast<std::uint8_t>(chosen.red()), static_cast<std::uint8_t>(chosen.green()),
                          static_cast<std::uint8_t>(chosen.blue())});
    m_wndView->RenderImage();
}

bool CMainFrame::HasPicture() const
{
    return m_wndView != nullptr && m_wndView->pictureWidth() > 0 && m_wndView->pictureHeight() > 0;
}

bool CMainFrame::IsFitLargeChecked() const
{
    return m_fitLarge;
}

bool CMainFrame::IsShowOriginalChecked() const
{
    return m_showOriginal;
}

bool CMainFrame::IsSplitChecked() const
{
    return m_split;
}

} // namespace sorvane
