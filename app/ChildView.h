#pragma once

#include "ViewMath.h"
#include "core/FloatPlane.h"

#include <QString>
#include <QWindow>

#include <cstdint>
#include <memory>

class QMenu;
class QOpenGLContext;
class QOpenGLFunctions_1_1;
class QWidget;

namespace sorvane {

// The image view: a native window with its own OpenGL context and explicit
// buffer swap, so RenderImage puts the picture on the screen at once, also
// from inside the filter loop with no event processing in between.
class CChildView : public QWindow {
public:
    CChildView();
    ~CChildView() override; // releases the context, then stores the background

    // Reads the stored background and sets up OpenGL. False, with a reason,
    // when no usable OpenGL context or native window can be made.
    bool OnCreate(QString* error);
    // Draws now: background, then the display buffer centred. Does nothing
    // before the display buffer is hooked or without a current context.
    void RenderImage();

    std::uint32_t m_background = kDefaultBackground;
    // The image state's display buffer (3w x h, fractions of 1); not owned.
    const FloatPlane* m_pDisplayBuffer = nullptr;
    // The frame's "&Set" menu, opened at the clicked point; not owned.
    QMenu* m_pSetMenu = nullptr;
    // The widget drawing the sunken edge around the view; its outer rectangle
    // is the view's window rectangle for placing the right-click menu.
    QWidget* m_pEdge = nullptr;

    QOpenGLContext* context() const { return m_hGLContext.get(); }

protected:
    void exposeEvent(QExposeEvent* event) override;            // paint
    void resizeEvent(QResizeEvent* event) override;            // size
    void mousePressEvent(QMouseEvent* event) override;         // right button down
    bool event(QEvent* event) override;

private:
    bool InitOpenGL(QString* error);
    void OnSize(int width, int height);
    Rect32 ClientRect() const;

    std::unique_ptr<QOpenGLContext> m_hGLContext;
    QOpenGLFunctions_1_1* m_gl = nullptr; // owned by the context
    bool m_created = false;     // stored background read: write it back
    bool m_sizeChanged = false; // rebind the context before the next frame
};

} // namespace sorvane
