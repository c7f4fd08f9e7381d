// Moving about the picture in the view: zoom, scrolling, the compare modes and the mouse.

#include "ChildView.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

// Pixels within this distance of the divider grab it.
constexpr double kDividerGrab = 4.0;
// The outline of a preview region is grabbed this far outside it as well.
constexpr std::int32_t kOutlineGrab = 4;
// A press and release closer together than this is a click, not a drag.
constexpr double kClickSlack = 3.0;

// The rectangle is half-open like the others here, so with `grow` 4 a rectangle from 100 to 200
// takes x from 96 up to, but not including, 204.
bool Inside(const Rect32& r, QPointF at, std::int32_t grow)
{
    return at.x() >= r.left - grow && at.x() < r.right + grow && at.y() >= r.top - grow && at.y() < r.bottom + grow;
}

} // namespace

// Worked out anew from the current zoom and scroll on each call, so a layout taken before either
// changes is stale afterwards.
PictureLayout CChildView::Layout() const
{
    return LayoutPicture(ClientRect(), m_pictureW, m_pictureH, m_zoom, m_scrollX, m_scrollY);
}

// The common end of each change of zoom or position. It doesn't draw: callers that want the change
// on the screen call RenderImage after it.
void CChildView::ViewChanged()
{
    // Has to come before Layout(), which reads m_zoom. While fit mode is on, whatever zoom a
    // caller has set is replaced here.
    if (m_fitMode)
        m_zoom = FitZoom(ClientRect(), m_pictureW, m_pictureH);
    const PictureLayout layout = Layout();
    // The layout's scroll position is taken back, so callers may store an unchecked one first, and
    // m_onViewChanged finds the values in use.
    m_scrollX = layout.scrollX;
    m_scrollY = layout.scrollY;
    if (m_onViewChanged)
        m_onViewChanged();
}

void CChildView::ZoomAbout(double zoom, QPointF anchor)
{
    // The lower limit drops below kMinZoom when the fitted zoom is smaller still, so a very large
    // picture can stay at its fitted size.
    zoom = std::clamp(zoom, std::min(kMinZoom, FitZoom(ClientRect(), m_pictureW, m_pictureH)), kMaxZoom);
    const PictureLayout before = Layout();
    // The picture point under the anchor, in picture pixels.
    const double atX = before.width > 0 ? (anchor.x() - before.left) * m_pictureW / before.width : 0.0;
    const double atY = before.height > 0 ? (anchor.y() - before.top) * m_pictureH / before.height : 0.0;
    m_zoom = zoom;
    // Must be cleared before ViewChanged, which would otherwise put the fitted zoom back over the
    // one just set.
    m_fitMode = false;
    const Rect32 client = ClientRect();
    m_scrollX = AnchoredScroll(atX, std::int32_t(std::lround(anchor.x())), m_pictureW, ScaledSize(m_pictureW, zoom),
                               client.right);
    m_scrollY = AnchoredScroll(atY, std::int32_t(std::lround(anchor.y())), m_pictureH, ScaledSize(m_pictureH, zoom),
                               client.bottom);
    ViewChanged();
    RenderImage();
}

void CChildView::ZoomStep(int direction)
{
    const Rect32 client = ClientRect();
    ZoomAbout(NextZoomStep(m_zoom, direction), QPointF(client.right / 2.0, client.bottom / 2.0));
}

void CChildView::ActualSize()
{
    const Rect32 client = ClientRect();
    ZoomAbout(1.0, QPointF(client.right / 2.0, client.bottom / 2.0));
}

// Only sets the mode; ViewChanged computes the zoom. The mode stays on, so later calls of
// ViewChanged fit again until ZoomAbout or ResetView turns it off.
void CChildView::FitInWindow()
{
    m_fitMode = true;
    ViewChanged();
    RenderImage();
}

// Doesn't draw, unlike the other zoom methods; the new position shows with the next redraw.
void CChildView::ResetView(bool fitLarge)
{
    const Rect32 client = ClientRect();
    m_scrollX = m_scrollY = 0;
    m_zoom = 1.0;
    // A fitted zoom of 0.25 turns fit mode on when `fitLarge` is set; one of 2.0 leaves the
    // picture at 100 % instead of enlarging it.
    m_fitMode = fitLarge && FitZoom(client, m_pictureW, m_pictureH) < 1.0;
    ViewChanged();
}

void CChildView::SetScroll(std::int32_t x, std::int32_t y)
{
    // Panning or paging against an edge often asks for the position already held; this saves the
    // callback and a redraw.
    if (x == m_scrollX && y == m_scrollY)
        return;
    m_scrollX = x;
    m_scrollY = y;
    ViewChanged();
    RenderImage();
}

void CChildView::SetCompareMode(CompareMode mode)
{
    if (mode == m_compare)
        return;
    m_compare = mode;
    RenderImage();
}

void CChildView::SetSplitPosition(double fraction)
{
    // A divider drag can leave the view: x = 1100 in a view 1000 wide gives 1.1, held at 1.0. The
    // fraction is stored in the other modes too, and used once Split is chosen.
    m_split = std::clamp(fraction, 0.0, 1.0);
    if (m_compare == CompareMode::Split)
        RenderImage();
}

// Qt's events come in logical coordinates, while layout, divider and drags work in device pixels:
// at a ratio of 1.5, (100, 40) becomes (150, 60).
QPointF CChildView::DevicePoint(QPointF logical) const
{
    return logical * devicePixelRatio();
}

void CChildView::SetBrushRadius(double radius)
{
    m_brushRadius = std::max(radius, 0.0);
    // Turning the brush off during a stroke ends the drag here, so the button's release no longer
    // reaches m_onBrush.
    if (m_brushRadius == 0.0) {
        m_brushAt.reset();
        if (m_drag == Drag::Brush)
            m_drag = Drag::None;
        unsetCursor();
    }
    RenderImage();
}

QPointF CChildView::PicturePointAt(QPointF logical) const
{
    const PictureLayout layout = Layout();
    const QPointF at = DevicePoint(logical);
    // Without a drawn picture there is nothing to divide by, and the result is (0, 0).
    if (layout.width <= 0 || layout.height <= 0)
        return {};
    // Undoes the drawing: client position to position in the scaled picture, then to picture
    // pixels. With left 0, scroll 200 and a 1000-pixel picture drawn 2000 wide, x = 100 gives 300
    // * 1000 / 2000 = 150. Not clamped, so points beside the picture come out negative or past its
    // size.
    return {(at.x() - layout.left + layout.scrollX) * m_pictureW / layout.width,
            (at.y() - layout.top + layout.scrollY) * m_pictureH / layout.height};
}

// Decides once, at the press, what the drag will do; the move and release handlers then follow
// m_drag.
void CChildView::mousePressEvent(QMouseEvent* event)
{
    const QPointF at = DevicePoint(event->position());
    // Tested first, so with a brush the left button paints even over the divider or the outline.
    // The middle button still pans.
    if (event->button() == Qt::LeftButton && m_brushRadius > 0.0 && m_onBrush && m_pictureW > 0) {
        m_drag = Drag::Brush;
        m_brushAt = at;
        m_onBrush(PicturePointAt(event->position()), 0);
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
        // The region can be grabbed only where a move could be reported and the result alone is
        // shown; otherwise the press falls through to panning.
        const std::optional<Rect32> outline =
            m_compare == CompareMode::Result && m_onPreviewMoved ? PreviewOutlineOnScreen() : std::nullopt;
        m_dragStart = at;
        m_dragMoved = false;
        if (m_compare == CompareMode::Split && event->button() == Qt::LeftButton &&
            std::abs(at.x() - double(DividerX())) <= kDividerGrab) {
            m_drag = Drag::Divider;
        } else if (outline && event->button() == Qt::LeftButton && Inside(*outline, at, kOutlineGrab)) {
            m_drag = Drag::Region;
            // The region as it was at the press: moves are measured from it, so rounding doesn't
            // add up over a long drag.
            m_dragRegion = *m_previewOutline;
        } else {
            // Chosen even when nothing can scroll, because a press that turns out to be a click is
            // recognised on release by this state. Only the cursor depends on there being room to
            // scroll.
            m_drag = Drag::Pan;
            m_dragStart = at;
            m_dragScrollX = m_scrollX;
            m_dragScrollY = m_scrollY;
            const PictureLayout layout = Layout();
            if (layout.scrollMaxX > 0 || layout.scrollMaxY > 0)
                setCursor(Qt::ClosedHandCursor);
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::RightButton || m_pSetMenu == nullptr) {
        QWindow::mousePressEvent(event);
        return;
    }
    Rect32 windowOnScreen;
    if (m_pEdge != nullptr) {
        const QPoint origin = m_pEdge->mapToGlobal(QPoint(0, 0));
        windowOnScreen = {origin.x(), origin.y(), origin.x() + m_pEdge->width(), origin.y() + m_pEdge->height()};
    } else {
        const QPoint origin = mapToGlobal(QPoint(0, 0));
        windowOnScreen = {origin.x(), origin.y(), origin.x() + width(), origin.y() + height()};
    }
    // In logical coordinates, as are the window rectangle and the click, since the menu is placed
    // in them; ClientRect() is in device pixels.
    const Rect32 client{0, 0, width(), height()};
    const QPoint click = event->position().toPoint();
    const Point32 menuAt = ContextMenuPosition(windowOnScreen, client, {click.x(), click.y()});
    // Blocks until the menu is closed.
    m_pSetMenu->exec(QPoint(menuAt.x, menuAt.y));
    event->accept();
}

void CChildView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF at = DevicePoint(event->position());
    // Comes before the branches below, so the pixel under the pointer is reported during drags as
    // well.
    if (m_onPointerPixel)
        m_onPointerPixel(PixelAt(event->position()));
    if (m_brushRadius > 0.0) {
        m_brushAt = at;
        if (m_drag == Drag::Brush && m_onBrush)
            m_onBrush(PicturePointAt(event->position()), 1); // redraws
        else
            RenderImage(); // the outline follows the pointer
        // A middle-button pan begun while the brush is on goes past this to the pan branch; a
        // stroke or plain hovering ends here.
        if (m_drag == Drag::Brush || m_drag == Drag::None) {
            setCursor(Qt::CrossCursor);
            event->accept();
            return;
        }
    }
    if (m_drag == Drag::Divider) {
        const Rect32 client = ClientRect();
        if (client.right > 0)
            SetSplitPosition(at.x() / double(client.right));
    } else if (m_drag == Drag::Pan) {
        // The picture follows the pointer.
        if (std::abs(at.x() - m_dragStart.x()) > kClickSlack || std::abs(at.y() - m_dragStart.y()) > kClickSlack)
            m_dragMoved = true;
        // Measured from the press, not the last move. The sign is reversed: a pointer 30 pixels
        // further right takes a scroll of 120 at the press to 90.
        SetScroll(m_dragScrollX - std::int32_t(std::lround(at.x() - m_dragStart.x())),
                  m_dragScrollY - std::int32_t(std::lround(at.y() - m_dragStart.y())));
    } else if (m_drag == Drag::Region) {
        // The outline follows the pointer at once; the preview follows it there.
        const PictureLayout layout = Layout();
        if (layout.width > 0 && layout.height > 0) {
            // Device pixels to picture pixels: with a 1000-pixel picture drawn 500 wide, moving 30
            // pixels shifts the region by 60.
            const auto dx = std::int32_t(std::lround((at.x() - m_dragStart.x()) * m_pictureW / layout.width));
            const auto dy = std::int32_t(std::lround((at.y() - m_dragStart.y()) * m_pictureH / layout.height));
            const std::int32_t w = m_dragRegion.right - m_dragRegion.left, h = m_dragRegion.bottom - m_dragRegion.top;
            // Keeps the whole region inside the picture: 200 wide, starting at 700 and moved by
            // 200 in a picture 1000 wide, it stops at 800. A region wider than the picture stays
            // at 0.
            const std::int32_t left = std::clamp(m_dragRegion.left + dx, 0, std::max(m_pictureW - w, 0));
            const std::int32_t top = std::clamp(m_dragRegion.top + dy, 0, std::max(m_pictureH - h, 0));
            m_previewOutline = Rect32{left, top, left + w, top + h};
            RenderImage();
            // Reports the middle of the clamped region, not the pointer, so the listener gets the
            // place the outline now has.
            if (m_onPreviewMoved)
                m_onPreviewMoved(Point32{left + w / 2, top + h / 2});
        }
    } else {
        const PictureLayout layout = Layout();
        const std::optional<Rect32> outline =
            m_compare == CompareMode::Result && m_onPreviewMoved ? PreviewOutlineOnScreen() : std::nullopt;
        // Tested in the same order as in mousePressEvent, so the cursor shows what a left press
        // here would grab.
        if (m_compare == CompareMode::Split && std::abs(at.x() - double(DividerX())) <= kDividerGrab)
            setCursor(Qt::SplitHCursor);
        else if (outline && Inside(*outline, at, kOutlineGrab))
            setCursor(Qt::SizeAllCursor);
        else if (layout.scrollMaxX > 0 || layout.scrollMaxY > 0)
            setCursor(Qt::OpenHandCursor);
        else
            unsetCursor();
    }
    event->accept();
}

void CChildView::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_drag == Drag::Brush) {
        // Cleared before the callback, so the view no longer counts as painting if the listener
        // calls back into it.
        m_drag = Drag::None;
        if (m_onBrush)
            m_onBrush(PicturePointAt(event->position()), 2);
        event->accept();
        return;
    }
    // Needs m_drag and m_dragMoved as the drag left them, so it comes before the reset below. A
    // click outside the picture has no pixel and is ignored.
    if (m_drag == Drag::Pan && !m_dragMoved && event->button() == Qt::LeftButton && m_previewOutline &&
        m_compare == CompareMode::Result && m_onPreviewMoved) {
        // A click beside the outlined region: the region is previewed there.
        if (const std::optional<Point32> pixel = PixelAt(event->position()))
            m_onPreviewMoved(*pixel);
    }
    if (m_drag == Drag::Pan) {
        const PictureLayout layout = Layout();
        if (layout.scrollMaxX > 0 || layout.scrollMaxY > 0)
            setCursor(Qt::OpenHandCursor);
        else
            unsetCursor();
    }
    m_drag = Drag::None;
    event->accept();
}

void CChildView::wheelEvent(QWheelEvent* event)
{
    // One ladder step per notch (120 eighths of a degree), about the pointer.
    m_wheelSteps += double(event->angleDelta().y()) / 120.0;
    const QPointF at = DevicePoint(event->position());
    // Whole steps are taken off and the rest is kept: a turn of 180 gives 1.5, one step now and
    // 0.5 towards the next. Two turns of 60 make one step together.
    while (m_wheelSteps >= 1.0) {
        m_wheelSteps -= 1.0;
        ZoomAbout(NextZoomStep(m_zoom, 1), at);
    }
    while (m_wheelSteps <= -1.0) {
        m_wheelSteps += 1.0;
        ZoomAbout(NextZoomStep(m_zoom, -1), at);
    }
    event->accept();
}

void CChildView::keyPressEvent(QKeyEvent* event)
{
    // The keys move the view as the scroll bars do: an arrow by a line (a
    // twentieth of the view), a Page key by the view's height, Home and End
    // to the top-left and bottom-right corners.
    const Rect32 client = ClientRect();
    const PictureLayout layout = Layout();
    // In a view less than 20 pixels across the division gives 0; the minimum of 1 keeps the arrows
    // working.
    const std::int32_t stepX = std::max(client.right / 20, 1), stepY = std::max(client.bottom / 20, 1);
    std::int32_t x = m_scrollX, y = m_scrollY;
    switch (event->key()) {
    case Qt::Key_Left: x -= stepX; break;
    case Qt::Key_Right: x += stepX; break;
    case Qt::Key_Up: y -= stepY; break;
    case Qt::Key_Down: y += stepY; break;
    case Qt::Key_PageUp: y -= std::max(client.bottom, 1); break;
    case Qt::Key_PageDown: y += std::max(client.bottom, 1); break;
    case Qt::Key_Home:
        x = 0;
        y = 0;
        break;
    case Qt::Key_End:
        x = layout.scrollMaxX;
        y = layout.scrollMaxY;
        break;
    // Other keys go to the base class, and returning here leaves the scroll position and the
    // event's accepted state alone.
    default: QWindow::keyPressEvent(event); return;
    }
    // Clamped before the call, so a key pressed at the edge asks for the current position and
    // SetScroll returns without drawing.
    SetScroll(std::clamp(x, 0, layout.scrollMaxX), std::clamp(y, 0, layout.scrollMaxY));
    event->accept();
}

} // namespace sorvane
