#include "AppIcon.h"

#include <QImage>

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
    return QIcon(QPixmap::fromImage(strip.copy(index * 16, 0, 16, 16)));
}

} // namespace sorvane
