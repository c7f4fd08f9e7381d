// Makes the README's screenshots: the program with a filtered sample photo,
// its Filter Settings panel and histogram; with SPLIT.png also the same
// picture in Split View at 200 %, and with PREVIEW.png the live preview of
// other values over the visible part.
// Not a test; build the target and run it under xvfb-run:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/app/sorvane_screenshot
//       docs/samples/rocket-noisy.bmp docs/screenshot.png [SPLIT.png [PREVIEW.png [DIALOG_DIR]]]
// With DIALOG_DIR it also saves preferences.png and about.png there.

#include "AboutDlg.h"
#include "ChildView.h"
#include "FilterSettingsPanel.h"
#include "MainFrame.h"
#include "PreferencesDlg.h"
#include "SorvaneApp.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QDir>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: sorvane_screenshot PICTURE.bmp OUT.png [SPLIT.png [PREVIEW.png [DIALOG_DIR]]]\n");
        return 2;
    }
    QTemporaryDir settings; // default settings, never the user's
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    QApplication application(argc, argv);
    sorvane::CSorvaneApp::SetRegistryKey();

    sorvane::CMainFrame frame;
    QString error;
    if (!frame.OnCreate(&error)) {
        std::fprintf(stderr, "sorvane_screenshot: %s\n", qPrintable(error));
        return 1;
    }
    frame.setGeometry(0, 0, 1060, 640);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        return 1;
    frame.OpenFile(QString::fromLocal8Bit(argv[1]));
    frame.settingsPanel()->iterationsField()->setValue(5); // as the user sets it
    frame.OnCommand(sorvane::ID_SET_FILTER, sorvane::CommandSource::Menu);
    while (frame.IsFiltering())
        QTest::qWait(50);
    QTest::qWait(300);
    frame.view().RenderImage();
    // The readout of a pixel on the rocket.
    {
        const sorvane::PictureLayout layout = frame.view().Layout();
        QTest::mouseMove(&frame.view(), QPoint(layout.left + layout.width / 2, layout.top + layout.height * 45 / 100));
        QTest::qWait(100);
    }

    const auto save = [&frame](const char* path) {
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
            0, frame.x(), frame.y(), frame.frameGeometry().width(), frame.frameGeometry().height());
        if (!shot.save(QString::fromLocal8Bit(path))) {
            std::fprintf(stderr, "sorvane_screenshot: cannot write %s\n", path);
            return false;
        }
        return true;
    };
    if (!save(argv[2]))
        return 1;
    if (argc >= 4) {
        // Split View at 200 % about the rocket's nose, where the noise shows.
        sorvane::CChildView& view = frame.view();
        frame.OnCommand(sorvane::ID_VIEW_SPLIT, sorvane::CommandSource::Menu);
        const sorvane::PictureLayout layout = view.Layout();
        view.ZoomAbout(2.0, QPointF(layout.left + layout.width * 0.5, layout.top + layout.height * 0.45));
        QTest::qWait(300);
        view.RenderImage();
        if (!save(argv[3]))
            return 1;
        frame.OnCommand(sorvane::ID_VIEW_SPLIT, sorvane::CommandSource::Menu);
    }
    if (argc >= 5) {
        // The preview of a larger time step and three iterations more, at 200 %.
        sorvane::CFilterSettingsPanel& panel = *frame.settingsPanel();
        panel.field(0)->setValue(5.0);
        panel.iterationsField()->setValue(3);
        panel.previewCheck()->click();
        for (int i = 0; i < 200; ++i) {
            const sorvane::PreviewFrame* preview = frame.previewFrame();
            if (preview != nullptr && preview->done == preview->count)
                break;
            QTest::qWait(50);
        }
        QTest::qWait(200);
        frame.view().RenderImage();
        if (!save(argv[4]))
            return 1;
    }
    if (argc == 6) {
        const QString dir = QString::fromLocal8Bit(argv[5]);
        sorvane::CPreferencesDlg preferences(&frame);
        preferences.m_timeStep = 2.0f;
        preferences.m_isotropy = 2.0f;
        preferences.m_sensitivity = 0.9f;
        preferences.m_threshold = 30.0f;
        preferences.m_spaceControl = 1;
        preferences.m_iterations = 5;
        preferences.show();
        QTest::qWait(200);
        preferences.grab().save(dir + QStringLiteral("/preferences.png"));
        sorvane::CAboutDlg about(&frame);
        about.show();
        QTest::qWait(200);
        about.grab().save(dir + QStringLiteral("/about.png"));
    }
    return 0;
}
