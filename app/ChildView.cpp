// The image view's window and OpenGL side: the context, the picture textures and drawing them.
#include "ChildView.h"

#include "PixelReadout.h"
#include "Settings.h"
#include "Timing.h"

#include <QCursor>
#include <QExposeEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions_1_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QResizeEvent>
#include <QSettings>
#include <QSurfaceFormat>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

// RGB 8-8-8 without alpha, 32 depth bits, double-buffered; a compatibility
// profile because the view uses the fixed-function pipeline.
QSurfaceFormat ViewFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setAlphaBufferSize(0);
    format.setDepthBufferSize(32);
    format.setStencilBufferSize(0);
    format.setSwapInterval(0); // the filter loop must not wait for the screen's refresh
    return format;
}

constexpr GLenum kClampToEdge = 0x812F; // OpenGL 1.2
constexpr GLenum kTextureBaseLevel = 0x813C;
constexpr GLenum kTextureMaxLevel = 0x813D;

} // namespace

CChildView::CChildView()
{
    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(ViewFormat());
}

CChildView::~CChildView()
{
    if (m_hGLContext) {
        if (m_gl != nullptr && m_hGLContext->makeCurrent(this)) {
            Release(m_result);
            Release(m_original);
            ReleaseOverlays();
        }
        m_hGLContext->doneCurrent();
        m_hGLContext.reset();
    }
    destroy();
    if (m_created) {
        QSettings store;
        WriteBackground(store, m_background);
    }
}

bool CChildView::OnCreate(QString* error)
{
    QSettings store;
    m_background = ReadBackground(store);
    if (!InitOpenGL(error))
        return false;
    m_created = true;
    return true;
}

bool CChildView::InitOpenGL(QString* error)
{
    // The context first: without OpenGL there is no point in a native window.
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(ViewFormat());
    if (!context->create()) {
        *error = QStringLiteral("cannot create an OpenGL context for the image view");
        return false;
    }
    create();
    if (handle() == nullptr) {
        *error = QStringLiteral("cannot create the image view's window");
        return false;
    }
    m_hGLContext = std::move(context);
    // A context that cannot be made current (a display without working GL)
    // does not stop the window opening: RenderImage then draws nothing, and
    // the user can still load, filter and save.
    if (!m_hGLContext->makeCurrent(this))
        return true;
    m_gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_1_1>(m_hGLContext.get());
    if (m_gl == nullptr || !m_gl->initializeOpenGLFunctions()) {
        m_gl = nullptr;
        return true;
    }
    m_gl->glShadeModel(GL_FLAT);
    m_gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Rows go downwards from the raster position: row 0 of the buffer on top.
    m_gl->glPixelZoom(1.0f, -1.0f);
    m_gl->glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    GLint maxTexture = 0;
    m_gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    // Tiles of a power of two no larger than the implementation allows.
    m_tileSize = 1024;
    while (m_tileSize * 2 <= std::min<GLint>(maxTexture, 8192))
        m_tileSize *= 2;
    const Rect32 client = ClientRect();
    OnSize(client.right, client.bottom);
    return true;
}

Rect32 CChildView::ClientRect() const
{
    const qreal ratio = devicePixelRatio();
    return {0, 0, static_cast<std::int32_t>(std::lround(double(width()) * double(ratio))),
            static_cast<std::int32_t>(std::lround(double(height()) * double(ratio)))};
}

void CChildView::OnSize(int width, int height)
{
    if (width <= 0 || height <= 0 || m_gl == nullptr)
        return; // the previous viewport stays
    if (QOpenGLContext::currentContext() != m_hGLContext.get() && !m_hGLContext->makeCurrent(this))
        return;
    m_gl->glViewport(0, 0, width, height);
    m_gl->glMatrixMode(GL_PROJECTION);
    m_gl->glLoadIdentity();
    // One unit per pixel, origin bottom-left, y upwards.
    m_gl->glOrtho(0.0, double(width), 0.0, double(height), -1.0, 1.0);
    m_gl->glMatrixMode(GL_MODELVIEW);
    m_sizeChanged = true;
}

void CChildView::PictureSizeFrom(const DisplayImage& image)
{
    if (image.width == m_pictureW && image.height == m_pictureH)
        return;
    m_pictureW = image.width;
    m_pictureH = image.height;
    ViewChanged();
}

void CChildView::DisplayChanged()
{
    if (DisplaySource() == nullptr)
        return;
    m_pendingResult = m_pOutputPlanes != nullptr ? MakeDisplayImage(*m_pOutputPlanes->red, *m_pOutputPlanes->green,
                                                                    *m_pOutputPlanes->blue, m_tileSize)
                                                 : MakeDisplayImage(*m_pDisplayBuffer, m_tileSize);
    m_convertedFrom = DisplaySource();
    PictureSizeFrom(*m_pendingResult);
}

void CChildView::DisplayRegionChanged(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1)
{
    if (DisplaySource() == nullptr)
        return;
    const std::int32_t sourceWidth =
        m_pOutputPlanes != nullptr ? m_pOutputPlanes->red->width : m_pDisplayBuffer->width / 3;
    const std::int32_t sourceHeight =
        m_pOutputPlanes != nullptr ? m_pOutputPlanes->red->height : m_pDisplayBuffer->height;
    // The shown picture is changed in place only where nothing else reads
    // it: not pooled by the filter's thread, not behind a colour transform.
    if (m_pendingResult || m_colour || !m_shownResult || m_result.source != m_shownResult ||
        m_shownResult.use_count() != 2 || m_convertedFrom != DisplaySource() || sourceWidth != m_shownResult->width ||
        sourceHeight != m_shownResult->height) {
        DisplayChanged();
        return;
    }
    auto& image = const_cast<DisplayImage&>(*m_shownResult);
    const auto touched = [this](std::size_t i) {
        m_result.tiles[i].current.assign(m_result.tiles[i].levels.size(), 0);
    };
    if (m_pOutputPlanes != nullptr)
        RefillDisplayRegion(image, *m_pOutputPlanes->red, *m_pOutputPlanes->green, *m_pOutputPlanes->blue, x0, y0, x1,
                            y1, touched);
    else
        RefillDisplayRegion(image, *m_pDisplayBuffer, x0, y0, x1, y1, touched);
}

void CChildView::ConvertPendingDisplay()
{
    if (DisplaySource() != nullptr && DisplaySource() != m_convertedFrom)
        DisplayChanged();
}

void CChildView::SetDisplayImage(std::shared_ptr<const DisplayImage> image)
{
    if (!image)
        return;
    m_pendingResult = std::move(image);
    m_convertedFrom = DisplaySource();
    PictureSizeFrom(*m_pendingResult);
}

void CChildView::SetOriginalImage(std::shared_ptr<const DisplayImage> image)
{
    m_originalImage = std::move(image);
    m_originalPending = true;
}

void CChildView::SetColourTransform(std::shared_ptr<const ColourTransform> transform)
{
    if (transform == m_colour)
        return;
    m_colour = std::move(transform);
    if (!m_pendingResult)
        m_pendingResult = m_shownResult;
    if (m_originalImage)
        m_originalPending = true;
    if (m_previewImage)
        m_previewPending = true;
}

void CChildView::Release(TextureSet& set)
{
    for (const TileTexture& tile : set.tiles)
        for (const unsigned level : tile.names)
            if (level != 0) {
                const GLuint name = level;
                m_gl->glDeleteTextures(1, &name);
            }
    set = TextureSet{};
}

void CChildView::Upload(TextureSet& set, std::shared_ptr<const DisplayImage> source)
{
    const DisplayImage& image = *source;
    bool sameLayout = set.width == image.width && set.height == image.height && set.tiles.size() == image.tiles.size();
    for (std::size_t i = 0; sameLayout && i < image.tiles.size(); ++i)
        sameLayout = set.tiles[i].levels.size() == image.tiles[i].levels.size();
    if (!sameLayout) {
        Release(set);
        set.width = image.width;
        set.height = image.height;
        for (const DisplayTile& tile : image.tiles) {
            TileTexture texture;
            texture.x = tile.x;
            texture.y = tile.y;
            texture.width = tile.levels.front().width;
            texture.height = tile.levels.front().height;
            for (const DisplayLevel& level : tile.levels)
                texture.levels.emplace_back(level.width, level.height);
            texture.names.assign(tile.levels.size(), 0);
            set.tiles.push_back(std::move(texture));
        }
    }
    // Storage is made once per picture size; later pictures only refill it,
    // level by level as they are drawn.
    for (TileTexture& tile : set.tiles)
        tile.current.assign(tile.levels.size(), 0);
    set.source = std::move(source);
}

void CChildView::EnsureLevel(TextureSet& set, std::size_t index, std::size_t l)
{
    TileTexture& texture = set.tiles[index];
    if (texture.current[l] || !set.source)
        return;
    const DisplayLevel& level = set.source->tiles[index].levels[l];
    if (texture.names[l] != 0) {
        m_gl->glBindTexture(GL_TEXTURE_2D, texture.names[l]);
        m_gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, level.width, level.height, GL_RGBA, GL_UNSIGNED_BYTE,
                              level.rgba.data());
    } else {
        GLuint name = 0;
        m_gl->glGenTextures(1, &name);
        texture.names[l] = name;
        m_gl->glBindTexture(GL_TEXTURE_2D, name);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, kClampToEdge);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, kClampToEdge);
        // One level: no other is ever looked for.
        m_gl->glTexParameteri(GL_TEXTURE_2D, kTextureBaseLevel, 0);
        m_gl->glTexParameteri(GL_TEXTURE_2D, kTextureMaxLevel, 0);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        m_gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, level.width, level.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           level.rgba.data());
    }
    texture.current[l] = 1;
}

void CChildView::DrawSet(TextureSet& set, const PictureLayout& layout, std::int32_t clientHeight, std::int32_t atX,
                         std::int32_t atY, std::int32_t fullW, std::int32_t fullH)
{
    if (set.tiles.empty() || set.width <= 0 || set.height <= 0)
        return;
    if (fullW <= 0 || fullH <= 0) {
        fullW = set.width;
        fullH = set.height;
    }
    // Below 100 % the picture is drawn smoothly from the reduced level just
    // at or above the size on the screen (bilinear from it, cheap enough for
    // a software renderer); at and above 100 % every picture pixel is a sharp
    // square, at 100 % exactly one screen pixel.
    const bool smooth = layout.width < fullW || layout.height < fullH;
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    int level = 0;
    if (smooth) {
        const double reduction =
            std::max(double(fullW) / std::max(layout.width, 1), double(fullH) / std::max(layout.height, 1));
        level = std::max(0, int(std::floor(std::log2(reduction) + 1e-9)));
    }
    const double sx = double(layout.width) / double(fullW);
    const double sy = double(layout.height) / double(fullH);
    m_gl->glEnable(GL_TEXTURE_2D);
    for (std::size_t i = 0; i < set.tiles.size(); ++i) {
        const TileTexture& tile = set.tiles[i];
        const GLint tileLevel = std::min<GLint>(level, GLint(tile.levels.size()) - 1);
        EnsureLevel(set, i, std::size_t(tileLevel));
        m_gl->glBindTexture(GL_TEXTURE_2D, tile.names[std::size_t(tileLevel)]);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        m_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        const double x0 = double(layout.left) + double(atX + tile.x) * sx;
        const double x1 = double(layout.left) + double(atX + tile.x + tile.width) * sx;
        const double yTop = double(clientHeight) - (double(layout.top) + double(atY + tile.y) * sy);
        const double yBottom = double(clientHeight) - (double(layout.top) + double(atY + tile.y + tile.height) * sy);
        DrawTexturedQuad(x0, x1, yTop, yBottom);
    }
    m_gl->glBindTexture(GL_TEXTURE_2D, 0);
    m_gl->glDisable(GL_TEXTURE_2D);
}

std::int32_t CChildView::DividerX() const
{
    const Rect32 client = ClientRect();
    return static_cast<std::int32_t>(std::lround(m_split * double(client.right)));
}

void CChildView::RenderImage()
{
    if (DisplaySource() == nullptr)
        return;
    if (m_gl == nullptr || !m_hGLContext || !m_hGLContext->makeCurrent(this))
        return;
    if (QOpenGLContext::currentContext() == nullptr)
        return;
    // A newly hooked buffer is converted here; later changes come through
    // DisplayChanged or SetDisplayImage.
    if (DisplaySource() != m_convertedFrom)
        DisplayChanged();
    if (m_pendingResult) {
        Upload(m_result, m_colour ? m_colour->Applied(*m_pendingResult) : m_pendingResult);
        m_shownResult = std::move(m_pendingResult);
    }
    if (m_originalPending) {
        if (m_originalImage)
            Upload(m_original, m_colour ? m_colour->Applied(*m_originalImage) : m_originalImage);
        else
            Release(m_original);
        m_originalPending = false;
    }

    const Rect32 client = ClientRect();
    const Rgb8 background = RgbFromColorWord(m_background);
    m_gl->glClearColor(ColorComponent(background.red), ColorComponent(background.green),
                       ColorComponent(background.blue), 1.0f);
    bool followUp = false;
    if (m_sizeChanged) {
        // Mesa's software rasteriser takes a new window size only after a
        // swap, so the first frame after a resize would be drawn at the old
        // size: present a background-only frame first, and draw once more
        // when the event loop comes round, whatever else repaints or not.
        m_gl->glClear(GL_COLOR_BUFFER_BIT);
        m_hGLContext->swapBuffers(this);
        m_sizeChanged = false;
        followUp = true;
    }
    m_gl->glClear(GL_COLOR_BUFFER_BIT);

    if (m_previewPending) {
        if (m_previewImage)
            Upload(m_preview, m_colour ? m_colour->Applied(*m_previewImage) : m_previewImage);
        else
            Release(m_preview);
        m_previewPending = false;
    }

    const PictureLayout layout = Layout();
    const bool showOriginal = m_compare == CompareMode::Original && !m_original.tiles.empty();
    DrawSet(showOriginal ? m_original : m_result, layout, client.bottom);
    if (!showOriginal) {
        DrawPreview(layout, client.bottom);
        if (m_compare == CompareMode::Result)
            DrawPreviewOutline(client.bottom);
    }
    DrawBrushOutline(client.bottom);
    if (m_compare == CompareMode::Split && !m_original.tiles.empty() && !m_result.tiles.empty()) {
        const std::int32_t divider = DividerX();
        if (divider > 0) {
            m_gl->glEnable(GL_SCISSOR_TEST);
            m_gl->glScissor(0, 0, divider, std::max(client.bottom, 0));
            DrawSet(m_original, layout, client.bottom);
            m_gl->glDisable(GL_SCISSOR_TEST);
        }
        // The divider: a dark line with a light one beside it, visible on any picture.
        const double top = double(client.bottom);
        m_gl->glColor3f(0.15f, 0.15f, 0.15f);
        m_gl->glRectd(double(divider) - 1.0, 0.0, double(divider), top);
        m_gl->glColor3f(1.0f, 1.0f, 1.0f);
        m_gl->glRectd(double(divider), 0.0, double(divider) + 1.0, top);
    }
    DrawLabels(client);
    m_gl->glFinish();
    m_hGLContext->swapBuffers(this);
    timing::FrameDrawn();
    if (followUp)
        requestUpdate();
}

void CChildView::exposeEvent(QExposeEvent* event)
{
    if (isExposed())
        RenderImage();
    event->accept();
}

void CChildView::resizeEvent(QResizeEvent* event)
{
    QWindow::resizeEvent(event);
    const Rect32 client = ClientRect();
    OnSize(client.right, client.bottom);
    ViewChanged();
    // Growing windows are not always followed by an expose event (a bar hidden
    // above or below the view): draw when the loop comes round in any case.
    requestUpdate();
}

std::optional<Point32> CChildView::PixelAt(QPointF logical) const
{
    return PicturePixelAt(Layout(), m_pictureW, m_pictureH, DevicePoint(logical));
}

bool CChildView::event(QEvent* event)
{
    if (event->type() == QEvent::UpdateRequest) {
        RenderImage();
        return true;
    }
    if (event->type() == QEvent::Leave && m_onPointerPixel)
        m_onPointerPixel(std::nullopt);
    return QWindow::event(event);
}

void CChildView::DrawTexturedQuad(double x0, double x1, double yTop, double yBottom)
{
    m_gl->glBegin(GL_QUADS);
    m_gl->glTexCoord2d(0.0, 0.0);
    m_gl->glVertex2d(x0, yTop);
    m_gl->glTexCoord2d(0.0, 1.0);
    m_gl->glVertex2d(x0, yBottom);
    m_gl->glTexCoord2d(1.0, 1.0);
    m_gl->glVertex2d(x1, yBottom);
    m_gl->glTexCoord2d(1.0, 0.0);
    m_gl->glVertex2d(x1, yTop);
    m_gl->glEnd();
}

} // namespace sorvane
