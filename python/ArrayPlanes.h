#pragma once

// Samples of a strided array (numpy's layout: any strides, in bytes, even
// negative or zero) to and from the filter's planes, by the rules of the
// picture files, so that an array and a file of the same samples give the
// same planes. Free of Python, so that it runs without the interpreter lock.

#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"

#include <tbb/task_arena.h>

#include <cstddef>
#include <cstdint>

namespace sorvane::python {

enum class SampleType { UInt8, UInt16, Float32, Float64 };

std::size_t SampleBytes(SampleType type);

// An array of height x width pixels of `channels` samples: sample c of pixel
// (x, y) at data + y * rowStride + x * columnStride + c * channelStride.
struct ArrayLayout {
    SampleType type = SampleType::UInt8;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 1; // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    char* data = nullptr;
    std::ptrdiff_t rowStride = 0;
    std::ptrdiff_t columnStride = 0;
    std::ptrdiff_t channelStride = 0;
};

enum class Rule {
    // The files' rules. Reading: 8-bit as is, 16-bit as v / 257, floating
    // point as v * 255 (a double first rounded to float, as the readers read
    // doubles), in double rounded to float once. Writing: 8-bit clamp and
    // truncate, 16-bit round(clamp(v, 0, 255) * 257), float v / 255
    // unclamped (a double holds that float).
    Scale,
    // The values as they are (alpha in the file's own units; the unclamped planes).
    Raw,
};

// The first sample found that is not finite once read.
struct BadSample {
    bool found = false;
    std::int32_t x = 0, y = 0;
    double value = 0.0; // as stored in the array
};

// FloatPlane::Resize (storage kept when the size is unchanged), with huge
// pages asked for where the system gives them on request.
void SizePlane(FloatPlane& plane, std::int32_t width, std::int32_t height);

// plane (sized here; std::bad_alloc if it cannot be) <- channel `channel`.
// Returns false when a sample is NaN or infinite once read, with `bad` set
// to the first in row order (else left alone); the plane is complete all the
// same. The rows are spread over `arena`'s threads where one is given.
// With `range`, also the plane's range, taken from each row while it is
// still in the cache.
bool ToPlane(const ArrayLayout& in, std::int32_t channel, Rule rule, FloatPlane& plane, BadSample& bad,
             tbb::task_arena* arena = nullptr, PlaneRange* range = nullptr);

// Channel `channel` of `out` <- plane, of out's size.
void FromPlane(const FloatPlane& plane, Rule rule, const ArrayLayout& out, std::int32_t channel,
               tbb::task_arena* arena = nullptr);

// Channel `channel` of `out` <- the same channel of `in`, bit for bit (same
// type and size).
void CopyChannel(const ArrayLayout& in, const ArrayLayout& out, std::int32_t channel);

} // namespace sorvane::python
