// Entry point of the widget tests: scratch settings, a display check, then
// GoogleTest inside a QApplication.

#include "SorvaneApp.h"

#ifdef SORVANE_FAULTY_HELPER
#include "FaultyHelper.h"
#endif

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

void FatalHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Qt aborts after a fatal message; leaving here gives a plain failure status and a hint
    // instead.
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "app_gui_tests: cannot open the display (%s); run the tests under xvfb-run -a\n",
                     qPrintable(message.section(QLatin1Char('\n'), 0, 0)));
        std::_Exit(EXIT_FAILURE);
    }
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);

    // Never touch the user's own settings: everything goes to a scratch folder.
    const QString scratch = QDir::tempPath() + QStringLiteral("/sorvane-app-tests-%1").arg(getpid());
    QDir(scratch).removeRecursively();
    QDir().mkpath(scratch + QStringLiteral("/config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch + QStringLiteral("/config")));
    qputenv("SORVANE_TEST_SCRATCH", QFile::encodeName(scratch + QStringLiteral("/files")));
#ifdef SORVANE_FAULTY_HELPER
    // FileTest's decoder that crashes or hangs; every suite shares the
    // process's one helper, which reads every other file as the programs' does.
    if (const std::string why = sorvane::testing::UseFaultyHelper(); !why.empty()) {
        std::fprintf(stderr, "app_gui_tests: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
#endif

    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (qEnvironmentVariableIsEmpty("DISPLAY") && (platform.isEmpty() || platform.startsWith("xcb"))) {
        std::fprintf(stderr, "app_gui_tests: no display (DISPLAY is not set); run the tests under xvfb-run -a\n");
        return EXIT_FAILURE;
    }
    qInstallMessageHandler(FatalHandler);
    QApplication application(argc, argv);
    sorvane::CSorvaneApp::SetRegistryKey();
    sorvane::CSorvaneApp::ResetCustomColors();

    const int result = RUN_ALL_TESTS();
    QDir(scratch).removeRecursively();
    return result;
}
