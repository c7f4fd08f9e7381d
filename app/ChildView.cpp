#include "ChildView.h"

#include "Settings.h"

#include <QExposeEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions_1_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QResizeEvent>
#include <QSettings>
#include <QSurfaceFormat>
#include <QWidget>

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

} // namespace

CChildView::CChildView()
{
    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(ViewFormat());
}

CChildView::~CChildView()
{
    if (m_hGLContext) {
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
    // As on the original platform, a context that cannot be made current is
    // not a creation failure: RenderImage then simply draws nothing.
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

void CChildView::RenderImage()
{
    if (m_pDisplayBuffer == nullptr)
        return;
    if (m_gl == nullptr || !m_hGLContext || !m_hGLContext->makeCurrent(this))
        return;
    if (QOpenGLContext::currentContext() == nullptr)
        return;
    const Rect32 client = ClientRect();
    const Rgb8 background = RgbFromColorWord(m_background);
    m_gl->glClearColor(ColorComponent(background.red), ColorComponent(background.green),
                       ColorComponent(background.blue), 1.0f);
    if (m_sizeChanged) {
        // Mesa's software rasteriser takes a new window size only after a
        // swap, so the first frame after a resize would be drawn at the old
        // size: present a background-only frame first.
        m_gl->glClear(GL_COLOR_BUFFER_BIT);
        m_hGLContext->swapBuffers(this);
        m_sizeChanged = false;
    }
    m_gl->glClear(GL_COLOR_BUFFER_BIT);

    const std::int32_t w = m_pDisplayBuffer->width / 3;
    const std::int32_t h = m_pDisplayBuffer->height;
    const Point32 raster = ComputeRasterPosition(client, w, h);
    m_gl->glRasterPos2i(raster.x, raster.y);
    if (!m_pDisplayBuffer->empty())
        m_gl->glDrawPixels(w, h, GL_RGB, GL_FLOAT, m_pDisplayBuffer->data.get());
    m_gl->glFinish();
    m_hGLContext->swapBuffers(this);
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
}

bool CChildView::event(QEvent* event)
{
    if (event->type() == QEvent::UpdateRequest) {
        RenderImage();
        return true;
    }
    return QWindow::event(event);
}

void CChildView::mousePressEvent(QMouseEvent* event)
{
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
    const Rect32 client{0, 0, width(), height()};
    const QPoint click = event->position().toPoint();
    const Point32 at = ContextMenuPosition(windowOnScreen, client, {click.x(), click.y()});
    m_pSetMenu->exec(QPoint(at.x, at.y));
    event->accept();
}

} // namespace sorvane
