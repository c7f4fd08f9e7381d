// One filter iteration on a colour picture, plain (the line-by-line stages of
// the library) per stage and whole, against the fused step, and the display
// fill; the blend of a picture through a mask and the parametric masks and
// Refine Edges. The counter ns/px/plane is nanoseconds per pixel per colour plane.
//
//   sorvane_filter_bench --benchmark_filter=12MP
//
// Fast runs carry the instruction-set target and the thread count in their
// name (fast/12MP/whole/AVX2/threads:2); the targets are those this processor
// runs, forced one at a time, side by side in one run.

#include "filter/FilterEngine.h"
#include "reference/DiffusionTensor.h"
#include "reference/SemiImplicitStep.h"
#include "reference/StructureTensor.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"
#include "state/Mask.h"
#include "state/MaskRefine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <vector>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace sorvane;

struct Picture {
    const char* name;
    std::int32_t width;
    std::int32_t height;
};

constexpr Picture k1MP{"1MP", 1152, 864};
constexpr Picture k12MP{"12MP", 4000, 3000};
constexpr Picture k24MP{"24MP", 6000, 4000};

// A colour photo-like picture: ramps, an edge and noise, whole numbers 0..255.
FloatPlane MakePlane(const Picture& p, std::uint32_t seed)
{
    FloatPlane plane;
    plane.Resize(p.width, p.height);
    std::uint32_t state = seed;
    for (std::int32_t y = 0; y < p.height; ++y)
        for (std::int32_t x = 0; x < p.width; ++x) {
            state = state * 1664525u + 1013904223u;
            const float base = (x > p.width / 2 + y / 4) ? 170.0f : 60.0f;
            float v = base + float((x / 7 + y / 5) % 40) + float((state >> 24) % 16);
            plane.at(x, y) = v > 255.0f ? 255.0f : v;
        }
    return plane;
}

// The planes of one picture, made once per picture size and kept for all runs.
struct Colour {
    std::array<FloatPlane, 3> original, current, output;
};

const Colour& PictureFor(const Picture& p)
{
    static std::unique_ptr<Colour> pictures[3];
    auto& slot = pictures[p.width == k24MP.width ? 2 : p.width == k12MP.width ? 1 : 0];
    if (!slot) {
        slot = std::make_unique<Colour>();
        for (int c = 0; c < 3; ++c) {
            slot->original[std::size_t(c)] = MakePlane(p, std::uint32_t(c + 1));
            slot->current[std::size_t(c)].CopyFrom(slot->original[std::size_t(c)]);
            // The current picture has drifted a little, so space control weighs.
            for (std::size_t i = 0; i < slot->current[std::size_t(c)].count(); i += 5)
                slot->current[std::size_t(c)].data[i] = slot->current[std::size_t(c)].data[i] + 3.0f;
        }
    }
    return *slot;
}

enum class Stage { Structure, Diffusion, Step, Mixed, Rows, Columns, Whole };

struct Impl {
    void (*structure)(const FloatPlane&, FilterWorkspace&);
    void (*diffusion)(const FloatPlane&, FilterWorkspace&, const FloatPlane&);
    void (*step)(FloatPlane&, const FloatPlane&, FilterWorkspace&);
    void (*mixed)(FilterWorkspace&);
    void (*rows)(FloatPlane&, FilterWorkspace&);
    void (*columns)(FloatPlane&, FilterWorkspace&);
    // One whole step on a plane, as the image state runs it.
    void (*plane)(const FloatPlane&, const FloatPlane&, FloatPlane&, FilterWorkspace&);
};

void PlainPlane(const FloatPlane& original, const FloatPlane& current, FloatPlane& output, FilterWorkspace& ws)
{
    ComputeStructureTensor(current, ws);
    ComputeDiffusionTensor(original, ws, current);
    SemiImplicitStep(output, current, ws);
}

constexpr Impl kPlain{ComputeStructureTensor,
                      ComputeDiffusionTensor,
                      SemiImplicitStep,
                      ComputeMixedTerm,
                      SolveRows,
                      SolveColumns,
                      PlainPlane};

// Wall-clock nanoseconds per pixel per plane, averaged over the iterations.
void SetCounter(benchmark::State& state, const Picture& p, int planes, double seconds)
{
    state.counters["ns/px/plane"] = benchmark::Counter(seconds * 1e9 / (double(p.width) * double(p.height) * planes),
                                                       benchmark::Counter::kAvgIterations);
}

void RunStage(benchmark::State& state, const Picture& p, const Impl& impl, Stage stage)
{
    const Colour& pic = PictureFor(p);
    FilterWorkspace ws;
    FloatPlane output;
    // Prepare the inputs of the stage under test (and warm the workspace).
    if (stage != Stage::Whole) {
        impl.structure(pic.current[0], ws);
        impl.diffusion(pic.original[0], ws, pic.current[0]);
        impl.step(output, pic.current[0], ws);
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        switch (stage) {
        case Stage::Structure: impl.structure(pic.current[0], ws); break;
        case Stage::Diffusion: impl.diffusion(pic.original[0], ws, pic.current[0]); break;
        case Stage::Step: impl.step(output, pic.current[0], ws); break;
        case Stage::Mixed: impl.mixed(ws); break;
        case Stage::Rows: impl.rows(output, ws); break;
        case Stage::Columns: impl.columns(output, ws); break;
        case Stage::Whole:
            for (int c = 0; c < 3; ++c)
                impl.plane(pic.original[std::size_t(c)], pic.current[std::size_t(c)], output, ws);
            break;
        }
        benchmark::DoNotOptimize(output.data.get());
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    SetCounter(state, p, stage == Stage::Whole ? 3 : 1, seconds);
}

// The fused step on the three colour planes, as the image state runs it.
void RunFused(benchmark::State& state, const Picture& p, std::int64_t target)
{
    const Colour& pic = PictureFor(p);
    FilterEngine engine;
    engine.ForceTarget(target);
    engine.SetThreads(int(state.range(0)));
    FilterWorkspace ws;
    FloatPlane output;
    engine.FilterStep(pic.original[0], pic.current[0], output, ws); // scratch obtained once, as from step to step
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < 3; ++c)
            engine.FilterStep(pic.original[std::size_t(c)], pic.current[std::size_t(c)], output, ws);
        benchmark::DoNotOptimize(output.data.get());
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    SetCounter(state, p, 3, seconds);
}

class NullShell : public ShellServices {
public:
    void ShowPictureError(const PictureError&) override {}
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

void FillDisplay(benchmark::State& state, const Picture& p)
{
    NullShell shell;
    ImageState image(shell);
    image.engine().SetThreads(int(state.range(0)));
    const Colour& pic = PictureFor(p);
    ImageStateProbe::outputRed(image).CopyFrom(pic.current[0]);
    ImageStateProbe::outputGreen(image).CopyFrom(pic.current[1]);
    ImageStateProbe::outputBlue(image).CopyFrom(pic.current[2]);
    ImageStateProbe::display(image).Resize(3 * p.width, p.height);
    for (auto _ : state) {
        image.FillDisplay();
        benchmark::DoNotOptimize(image.display().data.get());
        benchmark::ClobberMemory();
    }
}

// A new mask on a filtered picture, as the window sets one: the outputs
// blended afresh and the display refilled, without filtering.
void ChangeMask(benchmark::State& state, const Picture& p)
{
    NullShell shell;
    ImageState image(shell, int(state.range(0)));
    const Colour& pic = PictureFor(p);
    FloatPlane* planes[] = {&ImageStateProbe::originalRed(image),  &ImageStateProbe::originalGreen(image),
                            &ImageStateProbe::originalBlue(image), &ImageStateProbe::currentRed(image),
                            &ImageStateProbe::currentGreen(image), &ImageStateProbe::currentBlue(image),
                            &ImageStateProbe::outputRed(image),    &ImageStateProbe::outputGreen(image),
                            &ImageStateProbe::outputBlue(image)};
    for (int i = 0; i < 9; ++i)
        planes[i]->CopyFrom(i < 3 ? pic.original[std::size_t(i)] : pic.current[std::size_t(i % 3)]);
    ImageStateProbe::display(image).Resize(3 * p.width, p.height);
    // Two masks of soft ramps, taken in turn.
    FloatPlane masks[2];
    for (int m = 0; m < 2; ++m) {
        masks[m].Resize(p.width, p.height);
        for (std::int32_t y = 0; y < p.height; ++y)
            for (std::int32_t x = 0; x < p.width; ++x)
                masks[m].at(x, y) = m == 0 ? float(x) / float(p.width) : float(y) / float(p.height);
    }
    int turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FloatPlane mask;
        mask.CopyFrom(masks[turn]);
        turn ^= 1;
        state.ResumeTiming();
        image.SetMask(std::move(mask));
        benchmark::DoNotOptimize(image.display().data.get());
        benchmark::ClobberMemory();
    }
}

// A luminance mask of the picture, as a parametric range moves.
void Parametric(benchmark::State& state, const Picture& p)
{
    FilterEngine engine(int(state.range(0)));
    const Colour& pic = PictureFor(p);
    const MaskRule rule{MaskKind::Luminance, {0.2, 0.7, 0.1}};
    for (auto _ : state) {
        FloatPlane mask = ParametricMask(pic.original[0], pic.original[1], pic.original[2], rule, &engine);
        benchmark::DoNotOptimize(mask.data.get());
        benchmark::ClobberMemory();
    }
}

// Refine Edges with a brush of radius 40 (feathered over 10), of a soft
// luminance mask: no window lies on one side, the slowest case.
void Refine(benchmark::State& state, const Picture& p)
{
    FilterEngine engine(int(state.range(0)));
    const Colour& pic = PictureFor(p);
    const FloatPlane mask = ParametricMask(pic.original[0], pic.original[1], pic.original[2],
                                           MaskRule{MaskKind::Luminance, {0.2, 0.7, 0.1}}, &engine);
    for (auto _ : state) {
        FloatPlane refined = RefineMaskByEdges(mask, pic.original[0], pic.original[1], pic.original[2],
                                               EdgeRefine{40, 10, 1e-3}, &engine);
        benchmark::DoNotOptimize(refined.data.get());
        benchmark::ClobberMemory();
    }
}

// The fastest repetition: on a machine shared with other work, the least
// disturbed run is the best estimate of the code's own speed.
double Fastest(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

void Register()
{
    struct StageName {
        Stage stage;
        const char* name;
    };
    const StageName stages[] = {{Stage::Structure, "structure"}, {Stage::Diffusion, "diffusion"},
                                {Stage::Step, "step"},           {Stage::Mixed, "step-mixed-term"},
                                {Stage::Rows, "step-rows"},      {Stage::Columns, "step-columns"},
                                {Stage::Whole, "whole"}};
    for (const Picture* p : {&k1MP, &k24MP}) {
        const Picture pic = *p;
        using Run = void (*)(benchmark::State&, const Picture&);
        const std::pair<const char*, Run> runs[] = {
            {"mask-change/", ChangeMask}, {"mask-luminance/", Parametric}, {"mask-refine/", Refine}};
        for (const auto& [name, run] : runs)
            benchmark::RegisterBenchmark((std::string(name) + p->name).c_str(),
                                         [pic, run = run](benchmark::State& st) { run(st, pic); })
                ->ArgName("threads")
                ->Arg(1)
                ->Arg(2)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->ComputeStatistics("min", Fastest);
    }
    for (const Picture* p : {&k1MP, &k12MP}) {
        for (const StageName& s : stages) {
            const std::string suffix = std::string(p->name) + "/" + s.name;
            const Picture pic = *p;
            const Stage stage = s.stage;
            auto* plain = benchmark::RegisterBenchmark(
                ("plain/" + suffix).c_str(), [pic, stage](benchmark::State& st) { RunStage(st, pic, kPlain, stage); });
            plain->ArgName("threads")
                ->Arg(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->ComputeStatistics("min", Fastest);
            if (pic.width == k12MP.width)
                plain->Iterations(stage == Stage::Whole ? 1 : 2);
        }
        const Picture pic = *p;
        for (std::int64_t target : FilterEngine::Targets())
            benchmark::RegisterBenchmark(
                (std::string("fast/") + p->name + "/whole/" + FilterEngine::TargetName(target)).c_str(),
                [pic, target](benchmark::State& st) { RunFused(st, pic, target); })
                ->ArgName("threads")
                ->Arg(1)
                ->Arg(2)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->ComputeStatistics("min", Fastest);
        benchmark::RegisterBenchmark((std::string("FillDisplay/") + p->name).c_str(),
                                     [pic](benchmark::State& st) { FillDisplay(st, pic); })
            ->ArgName("threads")
            ->Arg(1)
            ->Arg(2)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->ComputeStatistics("min", Fastest);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
