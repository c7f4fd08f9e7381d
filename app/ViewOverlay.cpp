// The view's overlays: the preview drawn over the result, and the labels naming what is shown.
#include "ChildView.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QOpenGLFunctions_1_1>
#include <QPainter>

#include <algorithm>

namespace sorvane {
namespace {

// Labels sit this far in from the view's top and sides.
constexpr std::int32_t kLabelInset = 8;

// The plate is the text's advance and line height plus padding on both sides: text 40 wide and 15
// high gives 52 x 21. The RGBA byte order is what DrawLabel's upload expects, and four bytes per
// pixel leave no padding between rows.
QImage LabelImage(const QString& text)
{
    QFont font;
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int padX = 6, padY = 3;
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

// Only records the request and makes no GL call. A null image takes the preview away; null when
// there is none already changes nothing, so it leaves the pending flag alone.
void CChildView::SetPreviewImage(std::shared_ptr<const DisplayImage> image, std::int32_t x, std::int32_t y)
{
    if (!image && !m_previewImage)
        return;
    m_previewImage = std::move(image);
    m_previewX = x;
    m_previewY = y;
    m_previewPending = true;
}

void CChildView::DrawPreview(const PictureLayout& layout, std::int32_t clientHeight)
{
    // Both tests count: after the preview is taken away its tiles can still be there, and a newly
    // set image may have no tiles yet.
    if (!m_previewImage || m_preview.tiles.empty())
        return;
    DrawSet(m_preview, layout, clientHeight, m_previewX, m_previewY, m_pictureW, m_pictureH);
}

// A split view names both sides once both have tiles. Otherwise only a preview shown in result
// mode is named; a plain result stays unlabelled.
void CChildView::DrawLabels(const Rect32& client)
{
    const bool preview = m_previewImage != nullptr && !m_preview.tiles.empty();
    const QString result = preview ? QStringLiteral("Preview") : QStringLiteral("Result");
    if (m_compare == CompareMode::Split && !m_original.tiles.empty() && !m_result.tiles.empty()) {
        // Each side's name beside the divider, so both stay in sight as it moves.
        const std::int32_t divider = DividerX();
        const QString original = QStringLiteral("Original");
        // The left label ends at the divider, so its width is needed before it is drawn. Until
        // DrawLabel has cached it, the image is rendered here just to be measured.
        auto it = std::find_if(m_labels.begin(), m_labels.end(), [&](const auto& l) { return l.first == original; });
        std::int32_t originalWidth = it != m_labels.end() ? it->second.width : LabelImage(original).width();
        // With the divider at 300 and a label 70 wide, it starts at 300 - 8 - 70 = 222; at 50 the
        // sum is -28, so it stays at the inset.
        DrawLabel(original, std::max(kLabelInset, divider - kLabelInset - originalWidth), kLabelInset, client.bottom);
        DrawLabel(result, std::max(kLabelInset, divider + kLabelInset), kLabelInset, client.bottom);
    } else if (preview && m_compare == CompareMode::Result) {
        DrawLabel(result, kLabelInset, kLabelInset, client.bottom);
    }
}

// Needs the view's GL context current. The texture for a text is made on first use and kept in
// m_labels until ReleaseOverlays.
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
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        m_gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, label.width, label.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           image.constBits());
        it = m_labels.insert(m_labels.end(), {text, label});
    }
    const LabelTexture& label = it->second;
    const double x0 = left, x1 = left + label.width;
    // Callers count from the top, GL from the bottom: height 960, top 8 and a label 21 high give
    // 952 and 931.
    const double yTop = double(clientHeight - top), yBottom = double(clientHeight - top - label.height);
    m_gl->glEnable(GL_TEXTURE_2D);
    m_gl->glBindTexture(GL_TEXTURE_2D, label.name);
    m_gl->glTexParameteri(GL_TEXTURE_2D, 0x813C, 0); // base and max level: the one level there is
    m_gl->glTexParameteri(GL_TEXTURE_2D, 0x813D, 0);
    DrawTexturedQuad(x0, x1, yTop, yBottom);
    m_gl->glBindTexture(GL_TEXTURE_2D, 0);
    m_gl->glDisable(GL_TEXTURE_2D);
}

// Needs the context that owns the textures to be current. Emptying the list makes DrawLabel build
// new textures instead of binding deleted names.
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
