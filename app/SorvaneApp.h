// Start-up: the settings branch and the main window.
#pragma once

#include <QPointer>
#include <QString>

namespace sorvane {

class CMainFrame;

// Start-up: names the settings branch, creates and shows the main frame.
class CSorvaneApp {
public:
    // Needs a QApplication. False, with a one-line reason, when the main
    // window cannot be created; the frame is then already gone.
    bool InitInstance(const QString& fileToOpen, QString* error);

    // Organisation and application names that place the settings.
    static void SetRegistryKey();
    // The colour dialog's 16 custom colours start white in every run.
    static void ResetCustomColors();

    QPointer<CMainFrame> m_pMainWnd;
};

} // namespace sorvane
