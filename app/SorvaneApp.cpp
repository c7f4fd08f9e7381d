// Start-up: the settings branch and the main window.

#include "SorvaneApp.h"

#include "MainFrame.h"
#include "SorvaneVersion.h"
#include "io/FormatModule.h"

#include <QColorDialog>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace sorvane {

void CSorvaneApp::SetRegistryKey()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zentrova"));
    QCoreApplication::setApplicationName(QStringLiteral("Sorvane"));
}

void CSorvaneApp::ResetCustomColors()
{
    for (int i = 0; i < QColorDialog::customCount(); ++i)
        QColorDialog::setCustomColor(i, QColor(Qt::white));
}

bool CSorvaneApp::InitInstance(const QString& fileToOpen, QString* error)
{
    SetRegistryKey();
    QCoreApplication::setApplicationVersion(QLatin1String(kProductVersion));
    ResetCustomColors();

    auto* frame = new CMainFrame;
    frame->setAttribute(Qt::WA_DeleteOnClose);
    if (!frame->OnCreate(error)) {
        delete frame;
        return false;
    }
    m_pMainWnd = frame;

    // No stored placement: a size that suits a photo on the current screen.
    QSize size(900, 680);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize() * 9 / 10);
    frame->resize(size);
    frame->show();
    // The picture formats' module takes a moment to map its libraries: load
    // it now, beside the shown window, so that the first picture that is not
    // a BMP does not wait for it.
    formats::PreloadInBackground();

    if (!fileToOpen.isEmpty())
        frame->OpenFile(fileToOpen);
    return true;
}

} // namespace sorvane
