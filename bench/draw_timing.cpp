// Times the view's drawing of a 12-megapixel picture (4000 x 3000) in a
// 1280 x 960 view: redraws while panning and zooming (the picture already in
// textures), and the redraw after a filter iteration, which fills the display
// buffer, converts it to the 8-bit tiles (both on the filter's thread in the
// program), uploads them and draws; and, for comparison, converting the
// output planes straight to the tiles in one pass instead. Needs a display; on a headless machine
// run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build-bench/bench/sorvane_draw_timing [WIDTH HEIGHT RUNS]
//
// (4000 3000 20 unless given; the test command runs it once on a small picture.)

#include "ChildView.h"
#include "DisplayImage.h"
#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace {

struct Timing {
    double best = 1e9;
    double total = 0.0;
    int runs = 0;
    void Add(double ms)
    {
        best = std::min(best, ms);
        total += ms;
        ++runs;
    }
    double Mean() const { return runs > 0 ? total / runs : 0.0; }
};

double Milliseconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* what, const Timing& t)
{
    std::printf("%-44s best %6.1f ms, mean %6.1f ms over %d runs\n", what, t.best, t.Mean(), t.runs);
}

} // namespace

int main(int argc, char** argv)
{
    // Scratch settings, never the user's own.
    const QString scratch = QDir::tempPath() + QStringLiteral("/sorvane-draw-timing-%1").arg(getpid());
    QDir().mkpath(scratch);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch));
    QApplication app(argc, argv);

    const std::int32_t w = argc > 3 ? std::max(1, std::atoi(argv[1])) : 4000;
    const std::int32_t h = argc > 3 ? std::max(1, std::atoi(argv[2])) : 3000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    sorvane::FloatPlane red, green, blue, display;
    for (sorvane::FloatPlane* p : {&red, &green, &blue})
        p->Resize(w, h);
    display.Resize(3 * w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            red.at(x, y) = float((x + y) % 256);
            green.at(x, y) = float((x * 3 + y) % 256);
            blue.at(x, y) = float((x ^ y) % 256);
        }
    sorvane::FilterEngine engine;
    engine.FillDisplay(red, green, blue, display);

    sorvane::CChildView view;
    view.resize(1280, 960);
    view.show();
    QString error;
    if (!view.OnCreate(&error)) {
        std::fprintf(stderr, "no OpenGL view: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    view.m_pDisplayBuffer = &display;
    view.DisplayChanged();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    view.RenderImage(); // first upload

    // Panning at 100 % and at the fitted zoom: a new position, one redraw.
    Timing pan100, panFit, zoom;
    view.ActualSize();
    for (int i = 0; i < runs; ++i)
        pan100.Add(Milliseconds([&] { view.SetScroll(100 + 37 * i, 50 + 23 * i); }));
    view.FitInWindow();
    view.ZoomAbout(view.zoom(), QPointF(640, 480));
    for (int i = 0; i < runs; ++i)
        panFit.Add(Milliseconds([&] { view.RenderImage(); }));
    // Zooming about the centre through the ladder from the fit to 200 %.
    const double steps[] = {0.25, 1.0 / 3, 0.5, 2.0 / 3, 1.0, 2.0};
    for (int i = 0; i < runs; ++i)
        zoom.Add(Milliseconds([&] { view.ZoomAbout(steps[i % 6], QPointF(640, 480)); }));

    // After an iteration, at the fitted zoom: fill, convert, upload, draw as
    // the program does; and the planes converted straight to the tiles.
    view.FitInWindow();
    Timing fill, convertBuffer, convertPlanes, upload, whole, wholePlanes;
    // Two pictures taken in turn, as the program's filter thread refills the
    // one the view has let go of.
    std::shared_ptr<sorvane::DisplayImage> pool[2];
    for (int i = 0; i < 10; ++i) {
        red.at(i, i) = float(i); // a change, as an iteration makes one
        std::shared_ptr<sorvane::DisplayImage> image;
        const double f = Milliseconds([&] { engine.FillDisplay(red, green, blue, display); });
        const double cb =
            Milliseconds([&] { image = sorvane::MakeDisplayImage(display, view.TileSize(), pool[i % 2]); });
        pool[i % 2] = std::move(image);
        const double cp = Milliseconds(
            [&] { image = sorvane::MakeDisplayImage(red, green, blue, view.TileSize(), pool[i % 2]); });
        pool[i % 2] = image;
        const double u = Milliseconds([&] {
            view.SetDisplayImage(image);
            view.RenderImage();
        });
        fill.Add(f);
        convertBuffer.Add(cb);
        convertPlanes.Add(cp);
        upload.Add(u);
        whole.Add(f + cb + u);
        wholePlanes.Add(cp + u);
    }

    std::printf("%d x %d picture in a 1280 x 960 view\n", w, h);
    Report("pan redraw at 100 %", pan100);
    Report("redraw at the fitted zoom", panFit);
    Report("zoom step redraw (25 % .. 200 %)", zoom);
    Report("after an iteration: fill display buffer", fill);
    Report("after an iteration: convert to 8-bit tiles", convertBuffer);
    Report("after an iteration: upload and draw", upload);
    Report("after an iteration: all three", whole);
    Report("one pass: output planes to 8-bit tiles", convertPlanes);
    Report("one pass: convert, upload and draw", wholePlanes);
    QDir(scratch).removeRecursively();
    return EXIT_SUCCESS;
}
