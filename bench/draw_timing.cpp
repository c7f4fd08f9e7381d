// Times drawing a 12-megapixel display buffer through the program's own view
// (glDrawPixels of the whole buffer, then glFinish and the buffer swap).
// Needs a display; on a headless machine run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build-bench/bench/sorvane_draw_timing

#include "ChildView.h"
#include "core/FloatPlane.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Scratch settings, never the user's own.
    const QString scratch = QDir::tempPath() + QStringLiteral("/sorvane-draw-timing-%1").arg(getpid());
    QDir().mkpath(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch));
    QApplication app(argc, argv);

    const std::int32_t w = 4000, h = 3000;
    sorvane::FloatPlane display;
    display.Resize(3 * w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < 3 * w; ++x)
            display.at(x, y) = float((x / 3 + y) % 256) / 255.0f;

    sorvane::CChildView view;
    view.resize(1280, 960);
    view.show();
    QString error;
    if (!view.OnCreate(&error)) {
        std::fprintf(stderr, "no OpenGL view: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    view.m_pDisplayBuffer = &display;
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();

    double best = 1e9, total = 0.0;
    const int runs = 10;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        view.RenderImage();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ms);
        total += ms;
    }
    std::printf("draw 4000x3000 through CChildView::RenderImage: best %.1f ms, mean %.1f ms over %d runs\n", best,
                total / runs, runs);
    QDir(scratch).removeRecursively();
    return EXIT_SUCCESS;
}
