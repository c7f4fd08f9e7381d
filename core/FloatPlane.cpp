#include "core/FloatPlane.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace sorvane {

std::size_t CheckedElementCount(std::uint64_t w, std::uint64_t h, std::size_t elementSize)
{
    constexpr std::size_t maxSize = std::numeric_limits<std::size_t>::max();
    // A request that cannot be represented is an allocation failure, never a
    // smaller request.
    if (w != 0 && h > maxSize / w)
        throw std::bad_alloc();
    const std::size_t n = std::size_t(w * h);
    if (elementSize != 0 && n > maxSize / elementSize)
        throw std::bad_alloc();
    return n;
}

void FloatPlane::Resize(Size size)
{
    if (size.width >= 1 && size.height >= 1) {
        if (data && width == size.width && height == size.height)
            return;
        data.reset();
        width = 0;
        height = 0;
        const std::size_t n = CheckedElementCount(std::uint64_t(size.width), std::uint64_t(size.height), sizeof(float));
        data = std::make_unique_for_overwrite<float[]>(n);
        width = size.width;
        height = size.height;
    } else {
        data.reset();
        width = 0;
        height = 0;
    }
}

void FloatPlane::Resize(std::int32_t newWidth, std::int32_t newHeight)
{
    Resize(Size{newWidth, newHeight});
}

FloatPlane& FloatPlane::CopyFrom(const FloatPlane& source)
{
    if (&source == this)
        return *this;
    Resize(source.width, source.height);
    if (source.data)
        std::memcpy(data.get(), source.data.get(), source.count() * sizeof(float));
    return *this;
}

void FloatPlane::Scale(float factor)
{
    const std::size_t n = count();
    float* p = data.get();
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<float>(double(p[i]) * double(factor));
}

void FloatPlane::Clamp(float low, float high)
{
    const std::size_t n = count();
    float* p = data.get();
    for (std::size_t i = 0; i < n; ++i) {
        float e = p[i];
        if (e < low)
            e = low;
        if (e > high)
            e = high;
        p[i] = e;
    }
}

} // namespace sorvane
