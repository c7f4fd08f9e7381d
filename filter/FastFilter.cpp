/*
 * Runs the stages of the picture filter on kernels built three times, for three instruction sets,
 * and picks the set at run time through Dispatch. A stage sizes its output planes, builds its row
 * maps and scratch, then hands raw pointers to the kernel. Run separately, the stages pass results
 * on through FilterWorkspace, so the structure tensor must precede the diffusion tensor, and that
 * the solves. FilterStep instead goes from the pictures to the output in one fused row pass and
 * one column pass. Row and column passes share thread-local strip storage, so both must be called
 * from the same thread.
 */
#include "filter/FastFilter.h"

#include "filter/Threads.h"

#include <immintrin.h>
#include <sys/mman.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorvane::fast {

namespace {

// Which source row feeds each row of a plane extended by the same margin on
// every side: `interior` for the columns over the source, `corner` for the
// margin columns (left of them the source's first column, right of them its
// last), -1 where the margin cells stay 0. The rows follow the extension's
// own steps: edge rows repeated, then the corner blocks mirrored in order, so
// short sources give exactly what the whole-plane extension gives.
struct RowMap {
    std::vector<std::int32_t> interior;
    std::vector<std::int32_t> corner;
};

// Needs a height of at least 1, or the mirror steps index outside the map. For height 4 and margin
// 2, interior becomes 0 0 0 1 2 3 3 3 and corner 2 1 0 1 2 3 2 1.
RowMap MakeRowMap(std::int32_t height, std::int32_t margin)
{
    const std::int32_t t = margin, b = margin, H = height;
    RowMap map;
    map.interior.assign(std::size_t(H + t + b), 0);
    map.corner.assign(std::size_t(H + t + b), -1);
    for (std::int32_t y = 0; y < H; ++y) {
        map.interior[std::size_t(t + y)] = y;
        map.corner[std::size_t(t + y)] = y; // side margins repeat the row's end pixels
    }
    for (std::int32_t k = 1; k <= t; ++k)
        map.interior[std::size_t(t - k)] = 0;
    for (std::int32_t k = 1; k <= b; ++k)
        map.interior[std::size_t(t + H - 1 + k)] = H - 1;
    // Mirrors around the first source row without repeating it. When k reaches the height, the row
    // read is still an unfilled bottom margin row, so its -1 is copied.
    for (std::int32_t k = 1; k <= t; ++k)
        map.corner[std::size_t(t - k)] = map.corner[std::size_t(t + k)];
    // Must follow the top loop, because on a short source it reads top margin rows. With height 2
    // and margin 2 the top loop leaves -1 1 0 1 at the start, and this one then appends 0 1, the
    // last of them taken from the top margin.
    for (std::int32_t k = 1; k <= b; ++k)
        map.corner[std::size_t(t + H - 1 + k)] = map.corner[std::size_t(t + H - 1 - k)];
    return map;
}

constexpr int kLanes = 16;

// Vector arguments of internal functions change the calling convention
// between instruction sets; every such function is internal to this
// file, so the note about it holds to the end of the file (it is reported
// there).
#pragma GCC diagnostic ignored "-Wpsabi"

#define SORVANE_ISA 0
namespace baseline {
#include "filter/FastKernels.inc"
} // namespace baseline
#undef SORVANE_ISA

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define SORVANE_ISA 1
namespace avx2 {
#include "filter/FastKernels.inc"
} // namespace avx2
#undef SORVANE_ISA
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512dq,avx512bw")
#define SORVANE_ISA 2
namespace avx512 {
#include "filter/FastKernels.inc"
} // namespace avx512
#undef SORVANE_ISA
#pragma GCC pop_options

// The values must rise with capability: BestIsa takes the minimum of two of them as integers, and
// LimitInstructionSet hands them out.
enum class Isa { Baseline = 0, Avx2 = 1, Avx512 = 2 };

Isa SupportedIsa()
{
    static const Isa best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")
                                ? Isa::Avx512
                            : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Isa::Avx2
                                                             : Isa::Baseline;
    return best;
}

// Process-wide cap, atomic because one thread may change it while another dispatches. The initial
// 2 leaves the processor's own limit in force.
std::atomic<int> isaCap{2};

Isa BestIsa()
{
    return Isa(std::min(int(SupportedIsa()), isaCap.load()));
}

// Per-thread scratch, obtained before any parallel region. The storage is
// kept by the calling thread from one stage to the next (it only grows), so
// repeated steps on one picture size obtain none.
struct Scratch {
    // Borrowed from the calling thread's pool, not owned. A later Scratch on the same thread hands
    // out the same memory, or frees it to grow, so two must not be in use at once. The contents
    // start out undefined.
    float* base = nullptr;
    std::size_t perThread = 0;

    Scratch(int threads, std::size_t floatsPerThread)
    {
        thread_local std::unique_ptr<float[]> pool;
        thread_local std::size_t poolSize = 0;
        // Rounds up to a multiple of 16 floats: 1000 becomes 1008.
        perThread = (floatsPerThread + 15) / 16 * 16; // each thread's part on its own cache lines
        const std::size_t need = std::size_t(threads) * perThread;
        if (need > poolSize) {
            // The old block goes first, so that both are never held together, and the size is
            // zeroed so that a failed allocation leaves an empty pool the next call can grow.
            pool.reset();
            poolSize = 0;
            pool = std::make_unique_for_overwrite<float[]>(need);
            poolSize = need;
        }
        base = pool.get();
    }
    float* get() const { return base; }
};

// Asks for huge pages where the kernel offers them: the column solves walk
// the tensor a row at a time, and with 4 KiB pages every row is a new page.
void PreferHugePages(void* data, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    // Rounds inwards, so that only huge pages lying wholly inside the block are advised and its
    // neighbours are untouched. A 6 MiB block at address 3 MiB gets advice for 4 to 8 MiB; a block
    // holding no whole huge page gets none.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The tensor keeps its storage while its size is unchanged: obtaining fresh
// pages for a 12-megapixel field costs more than the stage itself.
void SizeTensor(TensorField& tensor, std::int32_t width, std::int32_t height)
{
    // The test on data matters: after a failed allocation the tensor already carries the new size
    // but has no storage, and the next call must try again.
    if (tensor.data && tensor.width == width && tensor.height == height)
        return;
    tensor.height = height;
    tensor.width = width;
    tensor.data.reset();
    // Negative sides count as 0; converted directly to unsigned they would become enormous.
    const std::size_t n = CheckedElementCount(std::uint64_t(std::max(height, 0)), std::uint64_t(std::max(width, 0)),
                                              sizeof(TensorElement));
    tensor.data = std::make_unique_for_overwrite<TensorElement[]>(n);
    PreferHugePages(tensor.data.get(), n * sizeof(TensorElement));
}

// One name per instruction set for its kernels, so that a generic lambda can
// run whichever set Dispatch picks.
#define SORVANE_KERNEL_SET(isa)                                                                                       \
    struct isa##Kernels {                                                                                            \
        template <typename... A>                                                                                     \
        static void ExtendPlane(A&&... a) { isa::ExtendPlane(std::forward<A>(a)...); }                               \
        template <typename... A>                                                                                     \
        static void StructureTensor(A&&... a) { isa::StructureTensor(std::forward<A>(a)...); }                       \
        template <typename... A>                                                                                     \
        static void DiffusionTensor(A&&... a) { isa::DiffusionTensor(std::forward<A>(a)...); }                       \
        template <typename... A>                                                                                     \
        static void MixedTerm(A&&... a) { isa::MixedTerm(std::forward<A>(a)...); }                                   \
        template <typename... A>                                                                                     \
        static void SolveRowsPass(A&&... a) { isa::SolveRowsPass(std::forward<A>(a)...); }                           \
        template <typename... A>                                                                                     \
        static void SolveColumnsPass(A&&... a) { isa::SolveColumnsPass(std::forward<A>(a)...); }                     \
        template <typename... A>                                                                                     \
        static void ColumnWeights(A&&... a) { isa::ColumnWeights(std::forward<A>(a)...); }                           \
        template <typename... A>                                                                                     \
        static void FillDisplayRows(A&&... a) { isa::FillDisplayRows(std::forward<A>(a)...); }                       \
        template <typename... A>                                                                                     \
        static void FusedRowsPass(A&&... a) { isa::FusedRowsPass(std::forward<A>(a)...); }                           \
        using FusedInputs = isa::FusedInputs;                                                                        \
        using StepPlanes = isa::StepPlanes;                                                                          \
        using DiffusionParameters = isa::DiffusionParameters;                                                        \
    }

// A namespace cannot be a template argument, so each set is wrapped in a struct whose type tells
// the generic lambda which kernels and which parameter structs to use.
SORVANE_KERNEL_SET(baseline);
SORVANE_KERNEL_SET(avx2);
SORVANE_KERNEL_SET(avx512);
#undef SORVANE_KERNEL_SET

// The body is compiled for all three sets and run for one. The choice is made anew at each call,
// so a changed cap can take effect between two passes of one step; data kept between passes must
// therefore have the same layout in every set.
template <typename Body>
void Dispatch(Body body)
{
    switch (BestIsa()) {
    case Isa::Avx512:
        body(avx512Kernels{});
        break;
    case Isa::Avx2:
        body(avx2Kernels{});
        break;
    case Isa::Baseline:
        body(baselineKernels{});
        break;
    }
}

void ExtendInto(const FloatPlane& source, std::int32_t margin, FloatPlane& destination, int threads)
{
    destination.Resize(source.width + 2 * margin, source.height + 2 * margin);
    const RowMap map = MakeRowMap(source.height, margin);
    const float* from = source.data.get();
    float* to = destination.data.get();
    Dispatch([&](auto k) { k.ExtendPlane(from, source.width, source.height, margin, map, to, threads); });
}

// A plane in the column solves' strip order, kept by the calling thread from
// the row solves, which write it, to the column solves, which read it. Two
// of them: the column couplings and the mixed term.
template <int Which>
float* StripStore(std::size_t count)
{
    // Each value of Which has its own store. Asking again with the same count returns the same
    // address with its contents intact, which is how the column pass finds what the row pass
    // wrote; a larger count discards them.
    thread_local std::unique_ptr<float[]> store;
    thread_local std::size_t storeSize = 0;
    constexpr std::size_t kLine = 64 / sizeof(float);
    const std::size_t need = CheckedElementCount(std::uint64_t(count) + kLine, 1, sizeof(float));
    if (need > storeSize) {
        store.reset();
        storeSize = 0;
        store = std::make_unique_for_overwrite<float[]>(need);
        storeSize = need;
        PreferHugePages(store.get(), need * sizeof(float));
    }
    // Each strip's rows on whole cache lines.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(store.get());
    // Skips to the next 64-byte boundary: an address 16 bytes past one moves on by 48 bytes, or 12
    // floats. The skip is at most 15 floats, which the extra kLine floats cover.
    return store.get() + (64 - at % 64) % 64 / sizeof(float);
}

// The step's planes for a W x H picture.
template <typename StepPlanesT>
StepPlanesT MakeStepPlanes(FloatPlane& output, FilterWorkspace& workspace, bool scaled, std::int32_t W,
                           std::int32_t H)
{
    // The time step must not be zero, since c and scale divide by it. A step of 0.5 gives c = -2,
    // a = 0.125 and scale = -1. The pointers below are taken as they stand, so planes must be
    // resized before this call, not after.
    const double tau = double(workspace.timeStep);
    StepPlanesT s;
    s.P = workspace.paddedInput.data.get();
    s.T = workspace.tensor.data.get();
    s.M = workspace.mixedTerm.data.get();
    s.O = output.data.get();
    s.W = W;
    s.H = H;
    s.c = static_cast<float>(-1.0 / tau);
    // Rounded to float and widened again, exactly as in ComputeMixedTerm, so that both routes use
    // the same coefficient.
    s.a = double(static_cast<float>(0.25 * tau));
    s.scale = static_cast<float>(-0.5 / tau);
    s.scaled = scaled;
    s.CW = StripStore<0>(baseline::ColumnWeightCount(s.W, s.H));
    // Null means the mixed term is not in strips; FilterStep sets the pointer afterwards.
    s.MS = nullptr;
    return s;
}

// Templated because each instruction set's namespace declares its own parameter struct.
template <typename DiffusionParametersT>
DiffusionParametersT DiffusionParametersOf(const FilterWorkspace& workspace)
{
    DiffusionParametersT p;
    p.sensitivity = workspace.sensitivity;
    p.isotropy = workspace.isotropy;
    p.isoSq = static_cast<float>(double(workspace.isotropy) * double(workspace.isotropy));
    p.threshold = workspace.threshold;
    p.spaceControl = workspace.spaceControl;
    return p;
}

void RowsPass(FloatPlane& output, FilterWorkspace& workspace, bool withMixedTerm)
{
    // The picture size comes from mixedTerm, which must be sized beforehand, as must output. With
    // withMixedTerm false, the mixed term must already have been computed.
    const int threads = FilterThreads();
    const Scratch scratch(threads, baseline::RowScratch(workspace.mixedTerm.width));
    Dispatch([&](auto k) {
        const auto s = MakeStepPlanes<typename decltype(k)::StepPlanes>(output, workspace, false, workspace.mixedTerm.width,
                                                                         workspace.mixedTerm.height);
        k.SolveRowsPass(s, withMixedTerm, scratch.get(), scratch.perThread, threads);
    });
}

// weightsReady: the row solves of the same step have written the column couplings.
void ColumnsPass(FloatPlane& output, FilterWorkspace& workspace, bool scaled, bool weightsReady)
{
    const int threads = FilterThreads();
    // The size is asked of the baseline build whichever set will run, so it has to be enough for
    // all three.
    const Scratch scratch(threads, baseline::ColumnScratch(workspace.mixedTerm.height));
    Dispatch([&](auto k) {
        const auto s = MakeStepPlanes<typename decltype(k)::StepPlanes>(output, workspace, scaled, workspace.mixedTerm.width,
                                                                          workspace.mixedTerm.height);
        // Without a row pass in the same step, the strip store may hold couplings from an earlier
        // tensor, so they are rebuilt.
        if (!weightsReady)
            k.ColumnWeights(s, threads);
        k.SolveColumnsPass(s, scratch.get(), scratch.perThread, threads);
    });
}

} // namespace

// Returns the level really in effect, which can be lower than the one asked for: 2 on a processor
// with only AVX2 returns 1. Values outside 0 to 2 are clamped.
int LimitInstructionSet(int level)
{
    isaCap.store(std::clamp(level, 0, 2));
    return int(BestIsa());
}

void ComputeStructureTensor(const FloatPlane& current, FilterWorkspace& workspace)
{
    const std::int32_t W = current.width, H = current.height;
    const int threads = FilterThreads();
    const RowMap mapP = MakeRowMap(H, 2);
    // Extends the already extended tensor rows, so both maps have H + 4 entries, but they mirror
    // around different rows.
    const RowMap mapQ = MakeRowMap(H + 2, 1);
    const Scratch scratch(threads, baseline::StructureTensorScratch(W));
    // The planes keep a one-cell margin around the picture: 100 x 80 gives 102 x 82.
    workspace.j11.Resize(W + 2, H + 2);
    workspace.j22.Resize(W + 2, H + 2);
    workspace.j12.Resize(W + 2, H + 2);
    const float* u = current.data.get();
    float* j11 = workspace.j11.data.get();
    float* j22 = workspace.j22.data.get();
    float* j12 = workspace.j12.data.get();
    Dispatch([&](auto k) {
        k.StructureTensor(u, W, H, mapP, mapQ, j11, j22, j12, scratch.get(), scratch.perThread, threads);
    });
}

void ComputeDiffusionTensor(const FloatPlane& original, FilterWorkspace& workspace, const FloatPlane& current)
{
    const std::int32_t W = current.width, H = current.height;
    const int threads = FilterThreads();
    const RowMap map = MakeRowMap(H, 1);
    const Scratch scratch(threads, baseline::DiffusionScratch(W));
    // Takes its size from j11, so ComputeStructureTensor must have run for a picture of this size.
    // The original is passed as a bare pointer and must match current in size.
    SizeTensor(workspace.tensor, workspace.j11.width, workspace.j11.height);

    const float* j11 = workspace.j11.data.get();
    const float* j22 = workspace.j22.data.get();
    const float* j12 = workspace.j12.data.get();
    TensorElement* tensor = workspace.tensor.data.get();
    Dispatch([&](auto k) {
        k.DiffusionTensor(original.data.get(), current.data.get(), W, H, map, j11, j22, j12,
                          DiffusionParametersOf<typename decltype(k)::DiffusionParameters>(workspace), tensor, scratch.get(),
                          scratch.perThread, threads);
    });
}

void ComputeMixedTerm(FilterWorkspace& workspace)
{
    const FloatPlane& P = workspace.paddedInput;
    FloatPlane& M = workspace.mixedTerm;
    // Drops the one-cell margin of the padded input: 102 x 82 gives 100 x 80.
    M.Resize(P.width - 2, P.height - 2);
    const double a = double(static_cast<float>(0.25 * double(workspace.timeStep)));
    const int threads = FilterThreads();
    const TensorElement* T = workspace.tensor.data.get();
    Dispatch([&](auto k) { k.MixedTerm(P.data.get(), T, M.width, M.height, a, M.data.get(), threads); });
}

void SolveRows(FloatPlane& output, FilterWorkspace& workspace)
{
    RowsPass(output, workspace, false);
}

void SolveColumns(FloatPlane& output, FilterWorkspace& workspace)
{
    // Leaves the result unscaled and rebuilds the column couplings from the tensor, so it does not
    // rely on SolveRows having left them in this thread's store.
    ColumnsPass(output, workspace, false, false);
}

// Uses the tensor already in the workspace, so ComputeDiffusionTensor must come first. Sizing
// mixedTerm here is essential, because both passes read the picture size from it; the row pass
// then fills it.
void SemiImplicitStep(FloatPlane& output, const FloatPlane& current, FilterWorkspace& workspace)
{
    output.Resize(current.width, current.height);
    ExtendInto(current, 1, workspace.paddedInput, FilterThreads());
    workspace.mixedTerm.Resize(current.width, current.height);
    RowsPass(output, workspace, true);
    ColumnsPass(output, workspace, true, true);
}

void FilterStep(const FloatPlane& original, const FloatPlane& current, FloatPlane& output,
                FilterWorkspace& workspace)
{
    const std::int32_t W = current.width, H = current.height;
    const int threads = FilterThreads();
    output.Resize(W, H);
    const RowMap mapP = MakeRowMap(H, 2);
    const RowMap mapQ = MakeRowMap(H + 2, 1);
    const RowMap mapU = MakeRowMap(H, 1);
    // Fetched once, so that both passes below work on the same strips.
    float* const mixedStrips = StripStore<1>(baseline::MixedStripCount(W, H));
    {
        // The block ends this scratch before the column pass asks for its own, which may replace
        // the memory.
        const Scratch scratch(threads, baseline::FusedScratch(W));
        Dispatch([&](auto k) {
            using K = decltype(k);
            auto s = MakeStepPlanes<typename K::StepPlanes>(output, workspace, true, W, H);
            s.MS = mixedStrips;
            const typename K::FusedInputs f{current.data.get(), original.data.get(), &mapP, &mapQ, &mapU,
                                            DiffusionParametersOf<typename K::DiffusionParameters>(workspace)};
            k.FusedRowsPass(f, s, scratch.get(), scratch.perThread, threads);
        });
    }
    const Scratch scratch(threads, baseline::ColumnScratch(H));
    Dispatch([&](auto k) {
        // The same W and H give the same coupling storage as in the row pass, which must have
        // filled it, as no ColumnWeights call is made here.
        auto s = MakeStepPlanes<typename decltype(k)::StepPlanes>(output, workspace, true, W, H);
        s.MS = mixedStrips;
        k.SolveColumnsPass(s, scratch.get(), scratch.perThread, threads);
    });
}

// The size is read from red alone: green and blue must match it, and display must already be large
// enough, since nothing is resized here.
void FillDisplay(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue, FloatPlane& display)
{
    const int threads = FilterThreads();
    Dispatch([&](auto k) {
        k.FillDisplayRows(red.data.get(), green.data.get(), blue.data.get(), red.width, red.height,
                          display.data.get(), threads);
    });
}

// Gaussian elimination downwards, then substitution back up, in time proportional to n. It needs n
// of at least 1, room for n floats in scratch, and pivots that never reach zero, because rows are
// not exchanged. lower[i - 1] couples row i to the one before, upper[i] to the one after. rhs may
// be the same array as solution, as each entry is read before it is overwritten.
void SolveTridiagonalBanded(int n, const float* lower, const float* diag, const float* upper, const float* rhs,
                            float* solution, float* scratch)
{
    float* q = scratch; // reciprocal pivots
    float* x = solution;
    q[0] = static_cast<float>(1.0 / double(diag[0]));
    x[0] = rhs[0];
    for (int i = 1; i < n; ++i) {
        // With diag 2 1, both couplings 1 and rhs 3 2: q[0] = 0.5, m = 0.5, q[1] = 1 / (1 - 0.5) =
        // 2 and x[1] = 2 - 1.5 = 0.5. Going back, x[1] = 2 * 0.5 = 1 and x[0] = (3 - 1) * 0.5 = 1.
        const float m = static_cast<float>(double(lower[i - 1]) * double(q[i - 1]));
        q[i] = static_cast<float>(1.0 / (double(diag[i]) - double(m) * double(upper[i - 1])));
        x[i] = static_cast<float>(double(rhs[i]) - double(m) * double(x[i - 1]));
    }
    x[n - 1] = static_cast<float>(double(q[n - 1]) * double(x[n - 1]));
    // Runs from the end because each unknown needs the finished one after it; for n = 1 it does
    // nothing.
    for (int j = n - 2; j >= 0; --j)
        x[j] = static_cast<float>((double(x[j]) - double(upper[j]) * double(x[j + 1])) * double(q[j]));
}

} // namespace sorvane::fast
