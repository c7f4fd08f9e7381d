// Times the view's drawing of a 12-megapixel picture (4000 x 3000) in a
// 1280 x 960 view: redraws while panning and zooming (the picture already in
// textures), and the redraw after a filter iteration, which fills the display
// buffer, converts it to the 8-bit tiles (both on the filter's thread in the
// program), uploads them and draws; and, for comparison, converting the
// output planes straight to the tiles in one pass instead. Needs a display; on a headless machine
// run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build-bench/bench/sorvane_draw_timing [WIDTH HEIGHT RUNS [MASK_W MASK_H]]
//
// (4000 3000 20 unless given; the test command runs it once on a small picture.)
// Then the window's mask work: a parametric mask and brush steps, on a
// 6000 x 4000 picture unless given (the picture's size when only the first
// three are).

#include "ChildView.h"
#include "DisplayImage.h"
#include "MaskBrush.h"
#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"
#include "state/ImageStateProbe.h"
#include "state/Mask.h"
#include "state/MaskRefine.h"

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

struct QuietShell : sorvane::ShellServices {
    void ShowPictureError(const sorvane::PictureError&) override {}
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

// The window's mask work on a w x h picture with the engine on two threads:
// a parametric mask recomputed (alone, and with the blend and display fill
// that show it), and one step of a brush stroke (the dab and the blend of
// the rectangle it touched, then the view's conversion, upload and draw).
void TimeMasks(sorvane::CChildView& view, std::int32_t w, std::int32_t h, int runs)
{
    using namespace sorvane;
    QuietShell shell;
    ImageState image(shell, 2);
    FloatPlane* planes[] = {&ImageStateProbe::originalRed(image),  &ImageStateProbe::originalGreen(image),
                            &ImageStateProbe::originalBlue(image), &ImageStateProbe::currentRed(image),
                            &ImageStateProbe::currentGreen(image), &ImageStateProbe::currentBlue(image),
                            &ImageStateProbe::outputRed(image),    &ImageStateProbe::outputGreen(image),
                            &ImageStateProbe::outputBlue(image)};
    for (int i = 0; i < 9; ++i) {
        FloatPlane& p = *planes[i];
        p.Resize(w, h);
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x)
                p.at(x, y) = float((x * (i % 3 + 1) + y + (i / 3) * 7) % 256);
    }
    ImageStateProbe::display(image).Resize(3 * w, h);
    image.FillDisplay();
    view.m_pDisplayBuffer = &image.display();
    view.DisplayChanged();
    view.FitInWindow();
    view.RenderImage();

    Timing parametric, parametricShown, dab, dabShown, dabShown100;
    for (int i = 0; i < runs; ++i) {
        const MaskRule rule{MaskKind::Luminance, {0.2 + 0.01 * (i % 10), 0.8, 0.1}};
        FloatPlane mask;
        parametric.Add(Milliseconds([&] {
            mask =
                ParametricMask(image.originalRed(), image.originalGreen(), image.originalBlue(), rule, &image.engine());
        }));
        parametricShown.Add(Milliseconds([&] {
            image.SetMask(ParametricMask(image.originalRed(), image.originalGreen(), image.originalBlue(), rule,
                                         &image.engine()));
        }));
    }
    BrushSettings brush;
    brush.radius = 100.0;
    BrushStroke stroke(image.mask(), brush);
    for (int i = 0; i < runs; ++i) {
        // A pointer step of a fifth of the radius across the picture.
        const double x = w * 0.1 + i * 20.0, y = h * 0.5;
        const BrushRect reach = stroke.Reach(x, y);
        const double d = Milliseconds([&] {
            image.EditMask(reach.x0, reach.y0, reach.x1, reach.y1,
                           [&](FloatPlane& mask) { stroke.MoveTo(x, y, mask); });
        });
        const double shown = Milliseconds([&] {
            view.DisplayRegionChanged(reach.x0, reach.y0, reach.x1, reach.y1);
            view.RenderImage();
        });
        dab.Add(d);
        dabShown.Add(d + shown);
    }
    // At 100 %, where the tile under the brush goes up whole at full size.
    view.ActualSize();
    view.SetScroll(std::int32_t(w * 0.1) - 200, h / 2 - 400);
    view.RenderImage();
    for (int i = 0; i < runs; ++i) {
        const double x = w * 0.1 + (runs + i) * 20.0, y = h * 0.5;
        const BrushRect reach = stroke.Reach(x, y);
        dabShown100.Add(Milliseconds([&] {
            image.EditMask(reach.x0, reach.y0, reach.x1, reach.y1,
                           [&](FloatPlane& mask) { stroke.MoveTo(x, y, mask); });
            view.DisplayRegionChanged(reach.x0, reach.y0, reach.x1, reach.y1);
            view.RenderImage();
        }));
    }
    // Refine Edges as the window runs it, on the engine's threads: a brush of radius 40.
    Timing refine;
    for (int i = 0; i < std::min(runs, 3); ++i)
        refine.Add(Milliseconds([&] {
            FloatPlane refined = RefineMaskByEdges(image.mask(), image.originalRed(), image.originalGreen(),
                                                   image.originalBlue(), EdgeRefine{40, 10, 1e-3}, &image.engine());
        }));
    view.m_pDisplayBuffer = nullptr;
    std::printf("masks on a %d x %d picture, engine on 2 threads\n", w, h);
    Report("mask: parametric luminance mask", parametric);
    Report("mask: parametric, blended and display filled", parametricShown);
    Report("mask: brush step, dab and blend of its part", dab);
    Report("mask: brush step, shown (convert, upload, draw)", dabShown);
    Report("mask: brush step, shown at 100 %", dabShown100);
    Report("mask: refine edges, radius 40", refine);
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
        const double cp =
            Milliseconds([&] { image = sorvane::MakeDisplayImage(red, green, blue, view.TileSize(), pool[i % 2]); });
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

    // The masks on a 24-megapixel picture unless sizes are given (the test
    // command's small run times them on its own picture).
    const std::int32_t mw = argc > 5 ? std::max(1, std::atoi(argv[4])) : argc > 3 ? w : 6000;
    const std::int32_t mh = argc > 5 ? std::max(1, std::atoi(argv[5])) : argc > 3 ? h : 4000;
    view.m_pDisplayBuffer = nullptr;
    TimeMasks(view, mw, mh, runs);
    QDir(scratch).removeRecursively();
    return EXIT_SUCCESS;
}
