/*
 * Moves samples between strided arrays and float planes, one channel at a time. ToPlane reads a
 * channel, scaling it to 0 .. 255 when the rule asks, and can report the first non-finite sample
 * and the range of values; FromPlane goes the other way, and CopyChannel carries samples over
 * unconverted. Both conversions use the SIMD kernels where 8-bit samples lie 1 to 4 bytes apart,
 * and otherwise a scalar loop that WithType instantiates for the sample type. ForRows shares the
 * rows among threads, so ToPlane merges its findings under a lock.
 */
#include "python/ArrayPlanes.h"

#include "python/ArrayKernels.h"

#include "io/Samples.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane::python {

namespace {

template <typename T>
T Load(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v); // numpy allows unaligned arrays
    return v;
}

template <typename T>
void Store(char* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Bytes are already on the 0 .. 255 scale, so the rule makes no difference.
float Read(std::uint8_t v, Rule)
{
    return float(v);
}
// 65535 / 257 is exactly 255, so full scale maps to full scale and 257 becomes 1. The division is
// done in double and rounded to float once.
float Read(std::uint16_t v, Rule rule)
{
    return rule == Rule::Scale ? float(double(v) / 257.0) : float(v);
}
float Read(float v, Rule rule)
{
    return rule == Rule::Scale ? float(double(v) * 255.0) : v;
}
float Read(double v, Rule rule)
{
    return Read(float(v), rule);
}

template <typename T>
T Write(float v, Rule rule);

// Without scaling the value must already lie within 0 .. 255: the plain cast drops the fraction
// (12.9 gives 12) and is undefined for values outside the type's range.
template <>
std::uint8_t Write<std::uint8_t>(float v, Rule rule)
{
    return rule == Rule::Scale ? SampleToByte(std::clamp(v, 0.0f, 255.0f)) : std::uint8_t(v);
}

template <>
std::uint16_t Write<std::uint16_t>(float v, Rule rule)
{
    return rule == Rule::Scale ? SampleToWord(v) : std::uint16_t(v);
}

template <>
float Write<float>(float v, Rule rule)
{
    return rule == Rule::Scale ? SampleToUnit(v) : v;
}

template <>
double Write<double>(float v, Rule rule)
{
    return double(Write<float>(v, rule));
}

// f.operator()<T>() for the array's sample type.
template <typename F>
decltype(auto) WithType(SampleType type, F&& f)
{
    // Float64 leaves the switch for the final return, which gives the function a result on every
    // path. The callable must return the same type for all four sample types.
    switch (type) {
    case SampleType::UInt8: return f.template operator()<std::uint8_t>();
    case SampleType::UInt16: return f.template operator()<std::uint16_t>();
    case SampleType::Float32: return f.template operator()<float>();
    case SampleType::Float64: break;
    }
    return f.template operator()<double>();
}

// body(begin, end) over row ranges covering 0 .. height, spread over the
// arena's threads (or all on the caller's without one).
template <typename Body>
void ForRows(tbb::task_arena* arena, std::int32_t height, const Body& body)
{
    if (arena == nullptr || arena->max_concurrency() < 2) {
        body(0, height);
        return;
    }
    // Running inside the arena confines the loop to its threads. Ranges of more than 16 rows may
    // be split further, so 100 rows can end up as pieces of 12 or 13. The call returns only when
    // all rows are done, which keeps the captured references valid.
    arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, height, 16),
                          [&](const tbb::blocked_range<std::int32_t>& rows) { body(rows.begin(), rows.end()); });
    });
}

const char* ChannelBase(const ArrayLayout& a, std::int32_t channel)
{
    return a.data + std::ptrdiff_t(channel) * a.channelStride;
}

// The step from one pixel's 8-bit sample to the next in a row, where the
// SIMD conversions take it (1 to 4 bytes, as in a row of pixels of 1 to 4
// channels); else 0.
std::int32_t ByteStep(const ArrayLayout& a)
{
    // Interleaved 8-bit RGB gives 3 and a planar channel gives 1. A mirrored view has a negative
    // stride, gets 0 and takes the scalar loop.
    return a.type == SampleType::UInt8 && a.columnStride >= 1 && a.columnStride <= 4 ? std::int32_t(a.columnStride) : 0;
}

} // namespace

void SizePlane(FloatPlane& plane, std::int32_t width, std::int32_t height)
{
    // A plane of the right size is reused with its old samples still in it, so the caller must
    // overwrite them all.
    if (plane.width == width && plane.height == height && !plane.empty())
        return;
    plane.Resize(width, height);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Fresh storage is faulted in page by page on first touch, which at 4 KiB
    // pages costs more than converting the samples; the filter's own scratch
    // asks for huge pages alike.
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(plane.data.get());
    // The start is rounded up and the end down to 2 MiB, so that only whole huge pages inside the
    // plane are advised: 6 MiB starting at 3 MiB gives 4 to 8 MiB. A small plane may contain none.
    // The advice is only a hint, so its result is not checked.
    const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (at + plane.count() * sizeof(float)) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

std::size_t SampleBytes(SampleType type)
{
    return WithType(type, []<typename T>() { return sizeof(T); });
}

// On a non-finite sample the plane is still filled completely, but the result is false and `bad`
// is set; otherwise `bad` is left alone. `range` may be null.
bool ToPlane(const ArrayLayout& in, std::int32_t channel, Rule rule, FloatPlane& plane, BadSample& bad,
             tbb::task_arena* arena, PlaneRange* range)
{
    SizePlane(plane, in.width, in.height);
    std::mutex badLock;
    BadSample first;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    if (range != nullptr)
        *range = {kInfinity, -kInfinity, true};
    // The range of rows begin .. end - 1, just written, into *range.
    const auto rangeOfRows = [&](std::int32_t begin, std::int32_t end) {
        if (range == nullptr || end <= begin)
            return;
        // Gathered locally so that the lock is taken once for each block of rows, not for each
        // row.
        PlaneRange rows{kInfinity, -kInfinity, true};
        for (std::int32_t y = begin; y < end; ++y)
            MergeRange(rows, RangeOfSamples(plane.row(y), std::size_t(in.width)));
        const std::lock_guard<std::mutex> lock(badLock);
        MergeRange(*range, rows);
    };
    if (const std::int32_t step = ByteStep(in)) {
        // Every byte is a finite sample, whatever the rule.
        const char* base = ChannelBase(in, channel);
        ForRows(arena, in.height, [&](std::int32_t begin, std::int32_t end) {
            for (std::int32_t y = begin; y < end; ++y)
                BytesToFloats(reinterpret_cast<const std::uint8_t*>(base + std::ptrdiff_t(y) * in.rowStride), step,
                              in.width, plane.row(y));
            rangeOfRows(begin, end);
        });
        return true;
    }
    WithType(in.type, [&]<typename T>() {
        const char* base = ChannelBase(in, channel);
        ForRows(arena, in.height, [&](std::int32_t begin, std::int32_t end) {
            PlaneRange rows{kInfinity, -kInfinity, true};
            for (std::int32_t y = begin; y < end; ++y) {
                const char* p = base + std::ptrdiff_t(y) * in.rowStride;
                float* row = plane.row(y);
                bool finite = true;
                for (std::int32_t x = 0; x < in.width; ++x, p += in.columnStride) {
                    row[x] = Read(Load<T>(p), rule);
                    // The converted value is tested, not the stored one: a double of 1e300 is
                    // finite but too large for a float, and so counts as bad. The report below
                    // reloads the sample to give its original value.
                    finite = finite && std::isfinite(row[x]);
                }
                if (range != nullptr)
                    MergeRange(rows, RangeOfSamples(row, std::size_t(in.width)));
                if (finite)
                    continue;
                const auto x =
                    std::int32_t(std::find_if(row, row + in.width, [](float v) { return !std::isfinite(v); }) - row);
                const std::lock_guard<std::mutex> lock(badLock);
                // The first in row order, whichever thread finds it first.
                if (!first.found || y < first.y)
                    first = {
                        true, x, y,
                        double(Load<T>(base + std::ptrdiff_t(y) * in.rowStride + std::ptrdiff_t(x) * in.columnStride))};
            }
            if (range != nullptr) {
                const std::lock_guard<std::mutex> lock(badLock);
                MergeRange(*range, rows);
            }
        });
    });
    // The threads have finished by now, so no lock is needed.
    if (first.found)
        bad = first;
    return !first.found;
}

void FromPlane(const FloatPlane& plane, Rule rule, const ArrayLayout& out, std::int32_t channel, tbb::task_arena* arena)
{
    // The SIMD conversion writes back the bytes between a row's samples of
    // this channel as it read them: only where no other row (another
    // thread's) lies among them.
    const std::int32_t step = ByteStep(out);
    // Bytes from a row's first sample to its last, both included: width 5 at step 3 gives 4 * 3 +
    // 1 = 13.
    const std::uint64_t span = std::uint64_t(out.width - 1) * std::uint64_t(step) + 1;
    // Step 1 leaves no bytes between samples, and a single row has no neighbour to disturb. Bytes
    // of the other channels are rewritten too, so the channels of one interleaved array must be
    // written one after another. The kernel clamps and rounds as Rule::Scale does, hence the
    // scalar loop for other rules.
    if (rule == Rule::Scale && step != 0 &&
        (step == 1 || out.height == 1 || std::uint64_t(std::abs(out.rowStride)) >= span)) {
        char* base = out.data + std::ptrdiff_t(channel) * out.channelStride;
        ForRows(arena, out.height, [&](std::int32_t begin, std::int32_t end) {
            for (std::int32_t y = begin; y < end; ++y)
                FloatsToBytes(plane.row(y), out.width,
                              reinterpret_cast<std::uint8_t*>(base + std::ptrdiff_t(y) * out.rowStride), step);
        });
        return;
    }
    WithType(out.type, [&]<typename T>() {
        char* base = out.data + std::ptrdiff_t(channel) * out.channelStride;
        ForRows(arena, out.height, [&](std::int32_t begin, std::int32_t end) {
            for (std::int32_t y = begin; y < end; ++y) {
                char* p = base + std::ptrdiff_t(y) * out.rowStride;
                const float* row = plane.row(y);
                for (std::int32_t x = 0; x < out.width; ++x, p += out.columnStride)
                    Store(p, Write<T>(row[x], rule));
            }
        });
    });
}

// Copies the stored bytes, so values keep their exact bits. Both layouts must have the same sample
// type, and `out` must be at least as large as `in`, whose size alone is used; their strides may
// differ.
void CopyChannel(const ArrayLayout& in, const ArrayLayout& out, std::int32_t channel)
{
    const std::size_t bytes = SampleBytes(in.type);
    const char* from = ChannelBase(in, channel);
    char* to = out.data + std::ptrdiff_t(channel) * out.channelStride;
    for (std::int32_t y = 0; y < in.height; ++y)
        for (std::int32_t x = 0; x < in.width; ++x)
            std::memcpy(to + std::ptrdiff_t(y) * out.rowStride + std::ptrdiff_t(x) * out.columnStride,
                        from + std::ptrdiff_t(y) * in.rowStride + std::ptrdiff_t(x) * in.columnStride, bytes);
}

} // namespace sorvane::python
