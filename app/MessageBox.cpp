// The program's message boxes and caption.

#include "MessageBox.h"

namespace sorvane {

void ShowMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& text, Qt::WindowModality modality)
{
    QMessageBox box(icon, QString::fromLatin1(kAppName), text, QMessageBox::Ok, owner);
    box.setWindowModality(modality);
    box.exec();
}

} // namespace sorvane
