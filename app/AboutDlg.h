// The About box.
#pragma once

#include <QDialog>

namespace sorvane {

// "About Sorvane": the icon, the program's name and version, OK.
class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent);
};

} // namespace sorvane
