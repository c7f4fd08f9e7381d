// The About box.

#include "AboutDlg.h"

#include "AppIcon.h"
#include "DialogUnits.h"
#include "SorvaneVersion.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace sorvane {

// Lays out the whole dialog by hand in the constructor, in dialog units taken from the font, then
// fixes its size. Each step reads geometry set before it: the text lines are measured first, the
// group box grows to hold them, the button goes to the right of the group, and the dialog encloses
// both.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About Sorvane"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogUnits du(font());

    auto* group = new QGroupBox(QStringLiteral("About"), this);
    group->setGeometry(du.rect(3, 3, 127, 56));

    // The icon and labels are children of the dialog, not of the group box, so they use dialog
    // coordinates. Being created after the group, they stack above it.
    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setGeometry(du.x(11), du.y(15), 32, 32);

    const char* const lines[] = {
        kProductVersionText,
        "Anisotropic diffusion filter",
        "for photographs: BMP, PNG, JPEG, TIFF and more.",
        "Zentrova. Free to use and share.",
    };
    // The text starts below the frame's top line and the "About" title,
    // whatever the font and style make of them.
    group->ensurePolished();
    // contentsRect is relative to the group box, so its y is added to get dialog coordinates.
    const int contentsTop = group->y() + group->contentsRect().top() + du.y(2);
    int y = std::max(du.y(12), contentsTop);
    int right = du.x(130);
    int bottom = 0;
    for (const char* line : lines) {
        auto* text = new QLabel(QString::fromLatin1(line), this);
        QRect r = du.rect(40, 0, 88, 8);
        r.moveTop(y);
        r.setWidth(std::max(r.width(), text->sizeHint().width()));
        r.setHeight(std::max(r.height(), text->sizeHint().height()));
        text->setGeometry(r);
        right = std::max(right, r.right() + du.x(4));
        bottom = r.bottom();
        // A label taller than 11 units pushes the next one down, so lines never overlap.
        y += std::max(du.y(11), r.height());
    }
    group->resize(std::max(group->width(), right - group->x()),
                  std::max(group->height(), bottom + du.y(4) - group->y()));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    ok->setGeometry(QRect(QPoint(group->geometry().right() + du.x(4), du.y(7)), QSize(du.x(50), du.y(16))));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(std::max(du.x(186), ok->geometry().right() + du.x(2)),
                 std::max(du.y(63), group->geometry().bottom() + du.y(4)));
}

} // namespace sorvane
