// The view's overlays: the preview drawn over the result, and the labels naming what is shown.
#include "ChildView.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QOpenGLFunctions_1_1>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

// Labels sit this far in from the view's top and sides.
constexpr std::int32_t kLabelInset = 8;

// Renders the text in bold on a dark plate sized to fit it. DrawLabel uploads the result as a
// texture, while DrawLabels calls this only to learn a label's size before that texture exists.
QImage LabelImage(const QString& text)
{
    QFont font;
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int padX = 6, padY = 3;
    // Text measuring 60 by 16 gives a 72 by 22 plate. RGBA8888 matches the GL_RGBA,
    // GL_UNSIGNED_BYTE upload in DrawLabel, and at four bytes a pixel the rows need no padding.
    QImage image(metrics.horizontalAdvance(text) + 2 * padX, metrics.height() + 2 * padY, QImage::Format_RGBA8888);
    // Light text on a dark plate reads on any picture.
    image.fill(QColor(40, 40, 40));
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255));
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

} // namespace

// Only stores the image with its position and raises the pending flag; no GL call is made here.
// Clearing an existing image also raises the flag, while clearing when there is none changes
// nothing.
void CChildView::SetPreviewImage(std::shared_ptr<const DisplayImage> image, std::int32_t x, std::int32_t y)
{
    if (!image && !m_previewImage)
        return;
    m_previewImage = std::move(image);
    m_previewX = x;
    m_previewY = y;
    m_previewPending = true;
}

void CChildView::SetPreviewOutline(std::optional<Rect32> region)
{
    // While it is being dragged the outline stays under the pointer.
    if (m_drag == Drag::Region && region)
        return;
    // An empty region gets past the guard even during a drag, so the outline can be cleared at any
    // time.
    m_previewOutline = region;
}

// Converts the outline from picture pixels to client pixels counted from the top-left corner.
// Empty when there is no outline or no picture, which also keeps the divisions below from dividing
// by zero.
std::optional<Rect32> CChildView::PreviewOutlineOnScreen() const
{
    if (!m_previewOutline || m_pictureW <= 0 || m_pictureH <= 0)
        return std::nullopt;
    const PictureLayout layout = Layout();
    // Where the view draws picture columns and rows (DrawSet's scale).
    const auto x = [&](std::int32_t px) {
        // Each edge is rounded on its own, so regions sharing a picture column share a screen
        // edge. With left 10 and a 100-pixel picture drawn 150 wide, column 33 gives 49.5, rounds
        // to 50 and lands at 60. Working in double keeps the product from overflowing 32 bits.
        return layout.left + std::int32_t(std::lround(double(px) * layout.width / m_pictureW));
    };
    const auto y = [&](std::int32_t py) {
        return layout.top + std::int32_t(std::lround(double(py) * layout.height / m_pictureH));
    };
    return Rect32{x(m_previewOutline->left), y(m_previewOutline->top), x(m_previewOutline->right),
                  y(m_previewOutline->bottom)};
}

void CChildView::DrawPreviewOutline(std::int32_t clientHeight)
{
    const std::optional<Rect32> outline = PreviewOutlineOnScreen();
    if (!outline)
        return;
    // A light line just outside the region with a dark one outside that:
    // seen on any picture, and never over a previewed pixel.
    const auto frame = [&](double grow, float grey) {
        // For an outline from 20 to 60, grow 0 fills columns 19 and 60, and grow 1 fills 18 and
        // 61.
        const double l = outline->left - grow, r = outline->right + grow;
        // GL counts y upwards here, so t is the larger value: in a view 100 high, rows 10 to 30
        // give t = 90 and b = 70 at grow 0.
        const double t = double(clientHeight - outline->top) + grow, b = double(clientHeight - outline->bottom) - grow;
        m_gl->glColor3f(grey, grey, grey);
        m_gl->glRectd(l - 1.0, b, l, t);
        m_gl->glRectd(r, b, r + 1.0, t);
        // The horizontal strips reach one pixel past both sides, filling the corners the vertical
        // ones leave open.
        m_gl->glRectd(l - 1.0, t, r + 1.0, t + 1.0);
        m_gl->glRectd(l - 1.0, b - 1.0, r + 1.0, b);
    };
    frame(0.0, 1.0f);
    frame(1.0, 0.15f);
    // White again, because under GL's default texture environment the current colour would tint
    // textures drawn later.
    m_gl->glColor3f(1.0f, 1.0f, 1.0f);
}

void CChildView::DrawBrushOutline(std::int32_t clientHeight)
{
    const PictureLayout layout = Layout();
    if (!m_brushAt || m_brushRadius <= 0.0 || m_pictureW <= 0 || layout.width <= 0)
        return;
    // The radius is in picture pixels: 10 on a 100-pixel-wide picture drawn 200 wide becomes 20.
    const double r = m_brushRadius * layout.width / m_pictureW; // device pixels at this zoom
    m_gl->glDisable(GL_TEXTURE_2D);
    const double cx = m_brushAt->x(), cy = double(clientHeight) - m_brushAt->y();
    // One segment per pixel of radius keeps each about six pixels long; a radius of 5 still gets
    // 16, and 1000 stops at 256.
    const int segments = std::clamp(int(r), 16, 256);
    // Dark outside light, as the preview outline: seen on any picture.
    for (const auto& [grow, grey] : {std::pair{1.0, 0.15f}, std::pair{0.0, 1.0f}}) {
        m_gl->glColor3f(grey, grey, grey);
        m_gl->glBegin(GL_LINE_LOOP);
        for (int i = 0; i < segments; ++i) {
            const double a = 2.0 * 3.14159265358979323846 * i / segments;
            m_gl->glVertex2d(cx + (r + grow) * std::cos(a), cy + (r + grow) * std::sin(a));
        }
        m_gl->glEnd();
    }
    m_gl->glColor3f(1.0f, 1.0f, 1.0f);
}

void CChildView::DrawPreview(const PictureLayout& layout, std::int32_t clientHeight)
{
    // The image can be set before its tiles exist, so both are checked.
    if (!m_previewImage || m_preview.tiles.empty())
        return;
    DrawSet(m_preview, layout, clientHeight, m_previewX, m_previewY, m_pictureW, m_pictureH);
}

void CChildView::DrawLabels(const Rect32& client)
{
    // The same test as in DrawPreview, so the label says Preview only when a preview can be drawn.
    const bool preview = m_previewImage != nullptr && !m_preview.tiles.empty();
    const QString result = preview ? QStringLiteral("Preview") : QStringLiteral("Result");
    if (m_compare == CompareMode::Split && !m_original.tiles.empty() && !m_result.tiles.empty()) {
        // Each side's name beside the divider, so both stay in sight as it moves.
        const std::int32_t divider = DividerX();
        const QString original = QStringLiteral("Original");
        auto it = std::find_if(m_labels.begin(), m_labels.end(), [&](const auto& l) { return l.first == original; });
        // The width is needed to right-align the label against the divider. Before the first draw
        // there is no cached texture, so the label is rendered once just to measure it.
        std::int32_t originalWidth = it != m_labels.end() ? it->second.width : LabelImage(original).width();
        DrawLabel(original, std::max(kLabelInset, divider - kLabelInset - originalWidth), kLabelInset, client.bottom);
        DrawLabel(result, std::max(kLabelInset, divider + kLabelInset), kLabelInset, client.bottom);
    } else if (preview && m_compare == CompareMode::Result) {
        const std::optional<Rect32> outline = PreviewOutlineOnScreen();
        if (!outline) {
            DrawLabel(result, kLabelInset, kLabelInset, client.bottom);
            return;
        }
        // The region's name on its top edge, above it where there is room,
        // kept inside the view.
        const QString region = QStringLiteral("Preview of this region");
        auto it = std::find_if(m_labels.begin(), m_labels.end(), [&](const auto& l) { return l.first == region; });
        const QImage image = it == m_labels.end() ? LabelImage(region) : QImage();
        const std::int32_t height = it != m_labels.end() ? it->second.height : image.height();
        const std::int32_t width = it != m_labels.end() ? it->second.width : image.width();
        // The two pixels leave room for the outline's two lines. With a height of 22, an outline
        // top of 40 puts the label at 16; a top of 10 gives -14, so it moves inside the region, to
        // 12.
        std::int32_t top = outline->top - 2 - height;
        if (top < 0)
            top = std::max(outline->top + 2, 0);
        // The inner max keeps the upper bound from falling below 0, which std::clamp requires; a
        // label wider than the view starts at column 0.
        const std::int32_t left = std::clamp(outline->left, 0, std::max(client.right - width, 0));
        DrawLabel(region, left, std::min(top, std::max(client.bottom - height, 0)), client.bottom);
    }
}

// Draws a label at a client position counted from the top-left, making its texture on first use
// and keeping it in m_labels under its text. The GL context must be current.
void CChildView::DrawLabel(const QString& text, std::int32_t left, std::int32_t top, std::int32_t clientHeight)
{
    auto it = std::find_if(m_labels.begin(), m_labels.end(), [&](const auto& l) { return l.first == text; });
    if (it == m_labels.end()) {
        const QImage image = LabelImage(text);
        LabelTexture label;
        GLuint name = 0;
        m_gl->glGenTextures(1, &name);
        label.name = name;
        label.width = image.width();
        label.height = image.height();
        m_gl->glBindTexture(GL_TEXTURE_2D, name);
        // GL's default minifying filter expects mipmaps, which this texture does not have.
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        m_gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, label.width, label.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           image.constBits());
        // Inserting may invalidate older iterators, so the returned one is used from here on.
        it = m_labels.insert(m_labels.end(), {text, label});
    }
    const LabelTexture& label = it->second;
    const double x0 = left, x1 = left + label.width;
    const double yTop = double(clientHeight - top), yBottom = double(clientHeight - top - label.height);
    m_gl->glEnable(GL_TEXTURE_2D);
    m_gl->glBindTexture(GL_TEXTURE_2D, label.name);
    m_gl->glTexParameteri(GL_TEXTURE_2D, 0x813C, 0); // base and max level: the one level there is
    m_gl->glTexParameteri(GL_TEXTURE_2D, 0x813D, 0);
    DrawTexturedQuad(x0, x1, yTop, yBottom);
    m_gl->glBindTexture(GL_TEXTURE_2D, 0);
    m_gl->glDisable(GL_TEXTURE_2D);
}

// Frees the preview tiles and label textures, so it too needs the current context. Emptying the
// cache makes the next DrawLabel build new textures instead of binding deleted names.
void CChildView::ReleaseOverlays()
{
    Release(m_preview);
    for (const auto& [text, label] : m_labels) {
        const GLuint name = label.name;
        m_gl->glDeleteTextures(1, &name);
    }
    m_labels.clear();
}

} // namespace sorvane
