// The toolbar's look: flat buttons on the button-face colour.

#include "ToolBar.h"

#include <QPainter>

namespace sorvane {

// Sets up a dockable, floatable icon-only toolbar and paints its background before the standard
// bar.
CJToolBar::CJToolBar(QWidget* parent) : QToolBar(QStringLiteral("Toolbar"), parent)
{
    setObjectName(QStringLiteral("CJToolBar"));
    setMovable(true);
    setFloatable(true);
    setAllowedAreas(Qt::AllToolBarAreas);
    setIconSize(QSize(16, 16));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
}

void CJToolBar::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before the base class opens its own on the same
        // widget.
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Button));
    }
    QToolBar::paintEvent(event);
}

} // namespace sorvane
