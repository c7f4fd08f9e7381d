#include "filter/FilterEngine.h"

#include "filter/FilterParameters.h"
#include "filter/ThreadPolicy.h"
#include "filter/kernels/KernelTable.h"
#include "filter/kernels/MaskBlend.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <hwy/aligned_allocator.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane {

namespace {

// Asks for huge pages where the kernel offers them: the column solves walk
// their strips a row at a time, and with 4 KiB pages every few rows are a
// new page.
void PreferHugePages(void* data, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Elements of T in a 64-byte cache line: each thread's part of the scratch
// starts on a line of its own.
template <typename T>
constexpr std::size_t kLine = 64 / sizeof(T);
static_assert(HWY_ALIGNMENT % 64 == 0, "scratch parts start on cache lines");

template <typename T>
std::size_t WholeLines(std::size_t count)
{
    return (count + kLine<T> - 1) / kLine<T> * kLine<T>;
}

// One scratch array, kept while it is large enough.
template <typename T>
struct ScratchArray {
    hwy::AlignedFreeUniquePtr<T[]> data;
    std::size_t size = 0;

    T* Get(std::size_t count)
    {
        if (count > size) {
            Release();
            // std::bad_alloc where the byte count would overflow.
            CheckedElementCount(std::uint64_t(count), 1, sizeof(T));
            data = hwy::AllocateAligned<T>(count);
            if (!data)
                throw std::bad_alloc();
            size = count;
            PreferHugePages(data.get(), count * sizeof(T));
        }
        return data.get();
    }

    void Release()
    {
        data.reset();
        size = 0;
    }
};

} // namespace

// The kernels' scratch, aligned to cache lines by Highway's allocator.
struct FilterEngine::Storage {
    ScratchArray<float> rows, columns, couplings, mixedStrips, ranges;
    ScratchArray<double> wide;

    void Release()
    {
        for (ScratchArray<float>* a : {&rows, &columns, &couplings, &mixedStrips, &ranges})
            a->Release();
        wide.Release();
    }

    std::size_t Bytes() const
    {
        return (rows.size + columns.size + couplings.size + mixedStrips.size + ranges.size) * sizeof(float) +
               wide.size * sizeof(double);
    }
};

// The engine's own worker threads: a oneTBB arena capped at the run's
// thread count. Workers that throw hand the exception to the caller, and an
// engine run inside another parallel loop (several pictures at once) shares
// the cores with it.
struct FilterEngine::Threading {
    int threads = 0;  // asked for
    int parallel = 1; // threads that can run at once: the arena's
    std::optional<tbb::task_arena> arena;

    // For `n` threads, no more of them than cores. Called where a failure can
    // be reported (the engine's construction, SetThreads); later calls with
    // the same count obtain nothing, so the display fill right after a load
    // cannot fail.
    //
    // oneTBB starts its workers lazily and promises nothing about a worker
    // that cannot start: the arena may go on with fewer threads, or the
    // thread asking for them may get an exception (std::system_error or
    // another std::runtime_error). Neither harms a run: the loops hand out
    // their pieces to whichever threads run, the calling thread among them,
    // so fewer threads are only slower. A runtime that throws here leaves the
    // engine on the calling thread alone; only std::bad_alloc passes on.
    void Use(int n)
    {
        if (threads == n)
            return;
        arena.reset();
        threads = 0;
        parallel = 1;
        const int cores = MachineThreads();
        if (n > 1 && cores > 1) {
            try {
                arena.emplace(std::min(n, cores));
                arena->initialize();
                parallel = std::max(1, std::min(n, arena->max_concurrency()));
                // The runtime obtains its worker threads at the first parallel
                // loop of an arena: here, rather than in a later call.
                For(parallel, [](int, std::int32_t, std::int32_t) {});
            } catch (const std::bad_alloc&) {
                arena.reset();
                parallel = 1;
                throw;
            } catch (const std::exception&) {
                arena.reset();
                parallel = 1;
            }
        }
        threads = n;
    }

    // The parts of the scratch a run of `chunks` pieces of work needs: one
    // per thread that can work on them at once.
    int Parts(std::int64_t chunks) const
    {
        return int(std::max<std::int64_t>(1, std::min<std::int64_t>(parallel, chunks)));
    }

    // body(part, begin, end) for pieces begin .. end - 1 of 0 .. chunks - 1,
    // the ranges handed out by oneTBB's parallel loop, `part` < Parts(chunks)
    // naming the scratch of the thread that runs them. With no more pieces
    // than threads each piece is a range of its own and names its part; with
    // more, the thread's slot in the arena (below `parallel`) does.
    template <typename Body>
    void For(std::int32_t chunks, Body body)
    {
        if (chunks <= 0)
            return;
        if (Parts(chunks) <= 1 || !arena) {
            body(0, 0, chunks);
            return;
        }
        using Range = tbb::blocked_range<std::int32_t>;
        arena->execute([&] {
            if (chunks <= parallel) {
                tbb::parallel_for(
                    Range(0, chunks, 1),
                    [&](const Range& r) {
                        for (std::int32_t i = r.begin(); i < r.end(); ++i)
                            body(int(i), i, i + 1);
                    },
                    tbb::simple_partitioner());
            } else {
                tbb::parallel_for(Range(0, chunks), [&](const Range& r) {
                    body(tbb::this_task_arena::current_thread_index(), r.begin(), r.end());
                });
            }
        });
    }
};

FilterEngine::FilterEngine()
    : threads_(ThreadsForRun(std::nullopt)), target_(Targets().front()), threading_(std::make_unique<Threading>()),
      storage_(std::make_unique<Storage>())
{
    threading_->Use(Threads());
}

namespace {

int CheckedThreads(int count)
{
    if (count > kMaxFilterThreads)
        throw std::invalid_argument("FilterEngine: more than " + std::to_string(kMaxFilterThreads) + " threads");
    return ThreadsForRun(std::max(count, 0));
}

} // namespace

FilterEngine::FilterEngine(int count)
    : threads_(CheckedThreads(count)), target_(Targets().front()), threading_(std::make_unique<Threading>()),
      storage_(std::make_unique<Storage>())
{
    threading_->Use(Threads());
}

FilterEngine::~FilterEngine() = default;

void FilterEngine::SetThreads(int count)
{
    threads_ = CheckedThreads(count);
    threading_->Use(Threads());
}

int FilterEngine::Threads() const
{
    return threads_;
}

std::vector<std::int64_t> FilterEngine::Targets()
{
    return kernels::AvailableTargets();
}

std::string FilterEngine::TargetName(std::int64_t target)
{
    return hwy::TargetName(target);
}

void FilterEngine::ForceTarget(std::int64_t target)
{
    const std::vector<std::int64_t> targets = Targets();
    if (target == 0) {
        target_ = targets.front();
        return;
    }
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
        throw std::invalid_argument("FilterEngine: target " + TargetName(target) + " is not available");
    // The target of the kernels this engine will really run.
    target_ = kernels::KernelsFor(target).target;
}

std::size_t FilterEngine::ScratchBytes() const
{
    return storage_->Bytes();
}

void FilterEngine::Release()
{
    storage_->Release();
}

PlaneRange FilterEngine::FilterStep(const FloatPlane& original, const FloatPlane& current, FloatPlane& output,
                                    const FilterParameters& parameters)
{
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const std::int32_t W = current.width, H = current.height;
    // An empty plane has no rows to map and nothing to filter.
    if (W <= 0 || H <= 0) {
        output.Resize(W, H);
        return {kInfinity, -kInfinity, true};
    }
    const kernels::KernelTable& k = kernels::KernelsFor(target_);
    threading_->Use(Threads());
    // Scratch for the threads that really run: no more than the arena
    // offers, nor than there are pieces of work.
    const std::int32_t blocks = (H + k.rowBlock - 1) / k.rowBlock;
    const std::int32_t bands = (W + k.band - 1) / k.band;
    const int rowParts = threading_->Parts(blocks);
    const int columnParts = threading_->Parts(bands);

    // Everything the parallel work needs, before it starts.
    const kernels::RowMap mapP = kernels::MakeRowMap(H, 2);
    const kernels::RowMap mapQ = kernels::MakeRowMap(H + 2, 1);
    const kernels::RowMap mapU = kernels::MakeRowMap(H, 1);
    const std::size_t rowPart = WholeLines<float>(k.fusedScratch(W));
    const std::size_t widePart = WholeLines<double>(k.fusedWideScratch(W));
    const std::size_t columnPart = WholeLines<float>(k.columnScratch(H));
    Storage& st = *storage_;
    float* rowBase = st.rows.Get(std::size_t(rowParts) * rowPart);
    double* wideBase = st.wide.Get(std::size_t(rowParts) * widePart);
    float* columnBase = st.columns.Get(std::size_t(columnParts) * columnPart);
    float* couplings = st.couplings.Get(kernels::StripFloats(W, H - 1));
    float* mixedStrips = st.mixedStrips.Get(kernels::StripFloats(W, H));
    float* ranges = st.ranges.Get(std::size_t(bands) * kernels::kRangeStride);
    output.Resize(W, H);

    const double tau = double(parameters.timeStep);
    kernels::StepArgs s{};
    s.current = current.data.get();
    s.original = original.data.get();
    s.output = output.data.get();
    s.W = W;
    s.H = H;
    s.mapP = &mapP;
    s.mapQ = &mapQ;
    s.mapU = &mapU;
    s.params = {parameters, static_cast<float>(double(parameters.isotropy) * double(parameters.isotropy))};
    s.c = static_cast<float>(-1.0 / tau);
    s.a = double(static_cast<float>(0.25 * tau));
    s.scale = static_cast<float>(-0.5 / tau);
    s.CW = couplings;
    s.MS = mixedStrips;
    s.ranges = ranges;

    // Rows: each range of row blocks warms up two tensor rows of its own, so
    // the loop hands out runs of blocks rather than single ones.
    threading_->For(blocks, [&](int part, std::int32_t first, std::int32_t end) {
        float* mine = rowBase + std::size_t(part) * rowPart;
        double* mineWide = wideBase + std::size_t(part) * widePart;
        k.fusedRows(s, first * k.rowBlock, std::min(H, end * k.rowBlock), mine, mineWide);
        k.streamingDone();
    });

    // Columns, a band at a time.
    threading_->For(bands, [&](int part, std::int32_t first, std::int32_t end) {
        float* mine = columnBase + std::size_t(part) * columnPart;
        for (std::int32_t b = first; b < end; ++b)
            k.columnBand(s, b, mine);
    });

    PlaneRange range{kInfinity, -kInfinity, true};
    for (std::int32_t b = 0; b < bands; ++b) {
        const float* band = ranges + std::size_t(b) * kernels::kRangeStride;
        range.low = std::min(range.low, band[0]);
        range.high = std::max(range.high, band[1]);
        range.finite = range.finite && band[2] == 0.0f;
    }
    return range;
}

void FilterEngine::FillDisplay(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                               FloatPlane& display)
{
    const std::int32_t width = red.width, height = red.height;
    if (height <= 0 || width <= 0)
        return;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    for (const FloatPlane* p : {&green, &blue})
        if (p->width != width || p->height != height)
            throw std::invalid_argument("FillDisplay: the three planes differ in size");
    if (display.count() < 3 * pixels)
        throw std::invalid_argument("FillDisplay: the display is smaller than the planes");
    const kernels::KernelTable& k = kernels::KernelsFor(target_);
    threading_->Use(Threads());
    constexpr std::int32_t kRows = 32;
    threading_->For((height + kRows - 1) / kRows, [&](int, std::int32_t first, std::int32_t end) {
        k.fillDisplayRows(red.data.get(), green.data.get(), blue.data.get(), width, first * kRows,
                          std::min(height, end * kRows), display.data.get());
    });
}

namespace {

// The range of n samples, copied to `to` as well when it is given. An
// accumulator per lane of a fixed-length loop, which the compiler
// vectorises itself (a single running minimum could not be: each comparison
// would wait on the one before). NaN by its own comparison; an infinity shows
// as the least or greatest value.
template <bool Copy>
void SweepRange(const float* from, float* to, std::size_t n, PlaneRange& range)
{
    constexpr std::size_t kLanes = 16;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    float low[kLanes], high[kLanes];
    std::uint32_t nan[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        low[l] = kInfinity;
        high[l] = -kInfinity;
        nan[l] = 0;
    }
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) {
            const float v = from[i + l];
            if constexpr (Copy)
                to[i + l] = v;
            low[l] = v < low[l] ? v : low[l];
            high[l] = v > high[l] ? v : high[l];
            nan[l] |= std::uint32_t(v != v);
        }
    for (std::size_t l = 0; i < n; ++i, ++l) {
        const float v = from[i];
        if constexpr (Copy)
            to[i] = v;
        low[l] = v < low[l] ? v : low[l];
        high[l] = v > high[l] ? v : high[l];
        nan[l] |= std::uint32_t(v != v);
    }
    bool anyNan = !range.finite;
    for (std::size_t l = 0; l < kLanes; ++l) {
        range.low = low[l] < range.low ? low[l] : range.low;
        range.high = high[l] > range.high ? high[l] : range.high;
        anyNan = anyNan || nan[l] != 0;
    }
    range.finite = !anyNan && range.low != -kInfinity && range.high != kInfinity;
}

} // namespace

void FilterEngine::CopyPlanes(const FloatPlane* const* from, FloatPlane* const* to, std::size_t count,
                              PlaneRange* ranges)
{
    for (std::size_t i = 0; i < count; ++i)
        if (to != nullptr && from[i]->count() != to[i]->count())
            throw std::invalid_argument("CopyPlanes: the planes differ in size");
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += from[i]->count();
    // The planes as one run of samples, in pieces of 2 MiB (the size of the
    // huge pages large planes are made of): a small picture is one piece,
    // copied on this thread.
    constexpr std::size_t kPiece = (std::size_t(2) << 20) / sizeof(float);
    const std::size_t pieces = (total + kPiece - 1) / kPiece;
    if (pieces > std::size_t(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("CopyPlanes: too many samples");
    // Ranges: each run of pieces keeps its own for every plane (indexed by
    // its first piece), merged once the runs are done.
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    std::vector<PlaneRange> partial(ranges != nullptr ? pieces * count : 0, PlaneRange{kInfinity, -kInfinity, true});
    threading_->Use(Threads());
    threading_->For(std::int32_t(pieces), [&](int, std::int32_t first, std::int32_t end) {
        std::size_t at = std::size_t(first) * kPiece;
        const std::size_t stop = std::min(total, std::size_t(end) * kPiece);
        std::size_t plane = 0, base = 0;
        while (at < stop) {
            while (at >= base + from[plane]->count())
                base += from[plane++]->count();
            const std::size_t offset = at - base;
            const std::size_t n = std::min(stop - at, from[plane]->count() - offset);
            const float* source = from[plane]->data.get() + offset;
            float* target = to != nullptr ? to[plane]->data.get() + offset : nullptr;
            if (ranges == nullptr)
                std::memcpy(target, source, n * sizeof(float));
            else if (target != nullptr)
                SweepRange<true>(source, target, n, partial[std::size_t(first) * count + plane]);
            else
                SweepRange<false>(source, nullptr, n, partial[std::size_t(first) * count + plane]);
            at += n;
        }
    });
    if (ranges == nullptr)
        return;
    for (std::size_t i = 0; i < count; ++i) {
        PlaneRange r{kInfinity, -kInfinity, true};
        for (std::size_t p = 0; p < pieces; ++p) {
            const PlaneRange& part = partial[p * count + i];
            r.low = std::min(r.low, part.low);
            r.high = std::max(r.high, part.high);
            r.finite = r.finite && part.finite;
        }
        ranges[i] = r;
    }
}

PlaneRange RangeOfSamples(const float* samples, std::size_t count)
{
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    PlaneRange range{kInfinity, -kInfinity, true};
    SweepRange<false>(samples, nullptr, count, range);
    return range;
}

PlaneRange RangeOfSamples(const FloatPlane& plane)
{
    return RangeOfSamples(plane.data.get(), plane.count());
}

void MergeRange(PlaneRange& into, const PlaneRange& part)
{
    into.low = std::min(into.low, part.low);
    into.high = std::max(into.high, part.high);
    into.finite = into.finite && part.finite;
}

PlaneRange FilterEngine::RangeOf(const FloatPlane& plane)
{
    const FloatPlane* from[] = {&plane};
    PlaneRange range{};
    CopyPlanes(from, nullptr, 1, &range);
    return range;
}

void FilterEngine::BlendPlanes(const FloatPlane* const* original, const FloatPlane* const* filtered,
                               const FloatPlane& mask, FloatPlane* const* to, std::size_t count)
{
    const std::size_t n = mask.count();
    for (std::size_t i = 0; i < count; ++i)
        if (original[i]->count() != n || filtered[i]->count() != n || to[i]->count() != n)
            throw std::invalid_argument("BlendPlanes: the planes differ in size from the mask");
    if (n == 0 || count == 0)
        return;
    // Pieces of 2 MiB of each plane: the blend is bound by memory, and
    // spread over the cores a large picture is blended several times sooner.
    constexpr std::size_t kPiece = (std::size_t(2) << 20) / sizeof(float);
    const std::size_t perPlane = (n + kPiece - 1) / kPiece;
    if (perPlane * count > std::size_t(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("BlendPlanes: too many samples");
    threading_->Use(Threads());
    threading_->For(std::int32_t(perPlane * count), [&](int, std::int32_t first, std::int32_t end) {
        for (std::int32_t piece = first; piece < end; ++piece) {
            const std::size_t plane = std::size_t(piece) / perPlane;
            const std::size_t begin = (std::size_t(piece) % perPlane) * kPiece;
            const std::size_t stop = std::min(n, begin + kPiece);
            const float* o = original[plane]->data.get();
            const float* f = filtered[plane]->data.get();
            const float* m = mask.data.get();
            float* out = to[plane]->data.get();
            kernels::BlendMaskedRun(o + begin, f + begin, m + begin, out + begin, stop - begin);
        }
    });
}

void FilterEngine::Spread(std::int32_t pieces, const std::function<void(std::int32_t first, std::int32_t end)>& body)
{
    threading_->Use(Threads());
    threading_->For(pieces, [&](int, std::int32_t first, std::int32_t end) { body(first, end); });
}

} // namespace sorvane
