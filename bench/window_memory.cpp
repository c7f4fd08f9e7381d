// Resident memory of the desktop program's window over a picture's life:
// empty, with the picture open, during each filter run (the highest seen,
// sampled every 5 ms) and after it, and after an undo, as `sorvane` itself
// holds them (the same window, the same worker thread).
//
//   xvfb-run -a build/bench/sorvane_window_memory PICTURE [RUNS ITERATIONS]
//
// (3 runs of 1 iteration unless given.) Bytes per pixel are the resident set
// over the picture's pixels. Settings go to a scratch folder of their own.

#include "MainFrame.h"
#include "SorvaneApp.h"
#include "io/FormatModule.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

// VmRSS in KiB, from the kernel's own count.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 600000, bool settle = true)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        if (QWidget* box = QApplication::activeModalWidget()) {
            std::fprintf(stderr, "a dialog came up: %s\n", qPrintable(box->windowTitle()));
            if (auto* message = qobject_cast<QMessageBox*>(box))
                std::fprintf(stderr, "%s\n", qPrintable(message->text()));
            std::exit(1);
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    // Let the queued redraws land.
    for (int i = 0; settle && i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sorvane_window_memory PICTURE [RUNS ITERATIONS]\n");
        return 2;
    }
    if (sorvane::formats::WillRunInHelper())
        sorvane::formats::PreloadInBackground();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication application(argc, argv);
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int iterations = argc > 3 ? std::atoi(argv[3]) : 1;

    sorvane::CSorvaneApp app;
    QString error;
    if (!app.InitInstance(QString(), &error)) {
        std::fprintf(stderr, "cannot open the window: %s\n", qPrintable(error));
        return 1;
    }
    auto* frame = static_cast<sorvane::CMainFrame*>(app.m_pMainWnd.data());
    WaitUntil([] { return false; }, 500);
    const long empty = ResidentKiB();

    frame->OpenFile(QString::fromLocal8Bit(argv[1]));
    WaitUntil([&] { return !frame->IsWorkingOnFile() && frame->image().CanFilter(); });
    const double pixels = double(frame->image().outputRed().count());
    if (pixels == 0) {
        std::fprintf(stderr, "the picture did not open\n");
        return 1;
    }
    frame->image().SetIterations(iterations);
    const auto report = [&](const char* what, long kib) {
        std::printf("%-24s %9ld KiB  %6.1f bytes per pixel\n", what, kib, double(kib) * 1024.0 / pixels);
    };
    std::printf("%dx%d, %d run(s) of %d iteration(s)\n", frame->image().outputRed().width,
                frame->image().outputRed().height, runs, iterations);
    report("empty window", empty);
    report("picture open", ResidentKiB());

    long highest = 0;
    for (int run = 1; run <= runs; ++run) {
        std::atomic<bool> going{true};
        std::atomic<long> peak{0};
        std::thread sampler([&] {
            while (going.load()) {
                const long now = ResidentKiB();
                if (now > peak.load())
                    peak.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        QElapsedTimer clock;
        clock.start();
        frame->OnSetFilter();
        WaitUntil([&] { return !frame->IsFiltering(); }, 600000, false);
        const qint64 ms = clock.elapsed();
        going = false;
        sampler.join();
        highest = std::max(highest, peak.load());
        const std::string during = "during run " + std::to_string(run);
        const std::string after = "after run " + std::to_string(run);
        report(during.c_str(), peak.load());
        report(after.c_str(), ResidentKiB());
        std::printf("%-24s %9lld ms\n", "  run took", static_cast<long long>(ms));
    }
    QElapsedTimer undoClock;
    undoClock.start();
    frame->OnEditUndo();
    const qint64 undoMs = undoClock.elapsed();
    WaitUntil([] { return false; }, 300);
    std::printf("%-24s %9lld ms\n", "undo took", static_cast<long long>(undoMs));
    report("after an undo", ResidentKiB());
    report("highest during runs", highest);
    std::printf("undo steps %zu, %zu bytes (%.2f bytes per pixel)\n", frame->history().undoSteps(),
                frame->history().bytes(), double(frame->history().bytes()) / pixels);
    // The picture is modified now: closing the window would ask whether to
    // save it and wait for an answer no one gives. The figures are out.
    std::fflush(stdout);
    std::_Exit(0);
}
