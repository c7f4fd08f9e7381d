// Times the live preview's answer to a changed value: from the request (the
// region's planes copied from a 12-megapixel picture) until its first
// filtered iteration has reached the interface thread, for a region of
// SIDE x SIDE shown pixels (1000: one megapixel) with the 32-pixel margin.
// Each run changes the time step, as dragging a slider does; the run before
// is still going when the next one is asked for.
//
//   build/bench/sorvane_preview_timing [SIDE RUNS]
//
// (1000 10 unless given; the test command runs it once on a small region.)

#include "Preview.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using P = sorvane::ImageStateProbe; // the picture is built by hand

class QuietShell : public sorvane::ShellServices {
public:
    void ShowPictureError(const sorvane::PictureError&) override {}
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int side = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    const int w = std::max(side + 100, 4000), h = std::max(side + 100, 3000);

    QuietShell shell;
    sorvane::ImageState image(shell);
    for (sorvane::FloatPlane* p : {&P::originalRed(image), &P::originalGreen(image), &P::originalBlue(image),
                                   &P::currentRed(image), &P::currentGreen(image), &P::currentBlue(image),
                                   &P::outputRed(image), &P::outputGreen(image), &P::outputBlue(image)}) {
        p->Resize(w, h);
        for (std::size_t i = 0; i < p->count(); ++i)
            p->data[i] = float((i * 2654435761u >> 7) % 256u);
    }
    const int x = (w - side) / 2, y = (h - side) / 2;
    const sorvane::PreviewRegion region{{x, y, x + side, y + side},
                                        {x - sorvane::kPreviewMargin, y - sorvane::kPreviewMargin,
                                         x + side + sorvane::kPreviewMargin, y + side + sorvane::kPreviewMargin}};

    sorvane::CPreviewRunner runner;
    std::vector<double> ms;
    QElapsedTimer clock;
    bool arrived = false;
    runner.m_onFrame = [&](const std::shared_ptr<const sorvane::PreviewFrame>& frame) {
        if (frame->done == 1 && !arrived) {
            ms.push_back(double(clock.nsecsElapsed()) / 1e6);
            arrived = true;
        }
    };
    sorvane::FilterSettings settings;
    settings.iterations = 50;
    for (int run = 0; run < runs; ++run) {
        settings.timeStep = 1.0f + 0.1f * float(run % 50);
        arrived = false;
        clock.start();
        runner.Request(sorvane::MakePreviewJob(image, region, settings, 4096));
        while (!arrived)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    runner.Cancel();
    std::sort(ms.begin(), ms.end());
    std::printf("preview of %d x %d shown pixels (%d x %d filtered), first iteration on the interface thread:\n", side,
                side, side + 2 * sorvane::kPreviewMargin, side + 2 * sorvane::kPreviewMargin);
    std::printf("  median %.1f ms, best %.1f ms, worst %.1f ms over %d changes\n", ms[ms.size() / 2], ms.front(),
                ms.back(), int(ms.size()));
    return 0;
}
