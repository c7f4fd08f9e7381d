// The program's icon and the toolbar's button images.

#include "AppIcon.h"

#include <QImage>

#include <QPainter>
#include <QPixmap>

namespace sorvane {

QIcon AppIcon()
{
    QIcon icon;
    for (const char* size : {"16", "32", "48", "256"})
        icon.addFile(QStringLiteral(":/sorvane/sorvane-%1.png").arg(QLatin1String(size)));
    return icon;
}

QIcon ToolbarIcon(int index)
{
    static const QImage strip(QStringLiteral(":/sorvane/toolbar.png"));
    if (index < 5)
        return QIcon(QPixmap::fromImage(strip.copy(index * 16, 0, 16, 16)));
    // The later buttons are drawn here, in the strip's flat style.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const QColor frame(64, 64, 64);
    switch (index) {
    case 5: // Stop: a red square
        painter.fillRect(QRect(3, 3, 10, 10), QColor(200, 40, 40));
        painter.setPen(QColor(120, 20, 20));
        painter.drawRect(QRect(3, 3, 9, 9));
        break;
    case 6: // Show Original: a picture with a bent corner, plain grey
        painter.fillRect(QRect(2, 3, 12, 10), QColor(170, 170, 170));
        painter.setPen(frame);
        painter.drawRect(QRect(2, 3, 11, 9));
        painter.drawLine(5, 10, 8, 6);
        painter.drawLine(8, 6, 11, 10);
        break;
    default: // Split View: a picture halved by a divider, grey left, colour right
        painter.fillRect(QRect(2, 3, 6, 10), QColor(170, 170, 170));
        painter.fillRect(QRect(8, 3, 6, 10), QColor(90, 150, 220));
        painter.setPen(frame);
        painter.drawRect(QRect(2, 3, 11, 9));
        painter.drawLine(8, 1, 8, 14);
        break;
    }
    return QIcon(pixmap);
}

} // namespace sorvane
