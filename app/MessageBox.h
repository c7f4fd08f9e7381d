// The program's message boxes and caption.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace sorvane {

// The program's name, the caption of every message box.
inline constexpr const char* kAppName = "Sorvane";

// A modal message box with an OK button and the caption "Sorvane".
void ShowMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                    Qt::WindowModality modality = Qt::ApplicationModal);

} // namespace sorvane
