// sorvane [FILE]: the desktop program.

#include "MainFrame.h"
#include "SorvaneVersion.h"
#include "SorvaneApp.h"
#include "io/FormatModule.h"
#include "io/OutputFile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace {

// Until the display is open, Qt's complaints are collected: a missing display
// then ends the program with one clear line instead of a page of hints.
QStringList* g_startupMessages = nullptr;
QtMessageHandler g_previousHandler = nullptr;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        const QString reason = g_startupMessages != nullptr && !g_startupMessages->isEmpty()
                                   ? g_startupMessages->constFirst()
                                   : message.section(QLatin1Char('\n'), 0, 0);
        std::fprintf(stderr,
                     "sorvane: cannot open a display (%s); without one, filter from the shell with: "
                     "sorvane-batch INPUT.bmp OUTPUT.bmp\n",
                     qPrintable(reason.trimmed()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    if (g_startupMessages != nullptr)
        g_startupMessages->append(message);
    else if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
}

} // namespace

int main(int argc, char* argv[])
{
    // Before Qt starts any thread: SIGINT, SIGTERM and SIGHUP go to the one
    // thread that removes the temporaries of a save in progress first.
    try {
        sorvane::StartSignalWatcher();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "sorvane: cannot start: %s\n", e.what());
        return EXIT_FAILURE;
    }
    // The picture formats run in a helper process that takes longer to map
    // its codec libraries than this one takes to show its window: started
    // now, it loads beside Qt's own start-up. (Loaded into this process
    // instead, it would hold the dynamic loader's lock while Qt loads its
    // plugins, so it waits for the window there.)
    if (sorvane::formats::WillRunInHelper())
        sorvane::formats::PreloadInBackground();
    QStringList startupMessages;
    g_startupMessages = &startupMessages;
    g_previousHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication application(argc, argv);
    g_startupMessages = nullptr;
    qInstallMessageHandler(g_previousHandler);
    for (const QString& message : startupMessages)
        std::fprintf(stderr, "%s\n", qPrintable(message));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Sorvane Filter: anisotropic diffusion for pictures."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("Picture to open at start-up (BMP, PNG, JPEG, TIFF, OpenEXR, ...)."),
                                 QStringLiteral("[FILE]"));
    QCoreApplication::setApplicationVersion(QLatin1String(kProductVersion));
    parser.process(application);
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        std::fprintf(stderr, "sorvane: one picture at a time, got %lld\n", static_cast<long long>(files.size()));
        return EXIT_FAILURE;
    }

    sorvane::CSorvaneApp app;
    QString error;
    if (!app.InitInstance(files.value(0), &error)) {
        std::fprintf(stderr, "sorvane: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    const int status = application.exec();
    // The frame writes the settings as it goes; make sure it has gone even
    // if its deferred deletion did not run before the loop ended.
    delete app.m_pMainWnd.data();
    return status;
}
