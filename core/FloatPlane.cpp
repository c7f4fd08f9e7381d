#include "core/FloatPlane.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>

namespace sorvane {

namespace {

// Large planes are aligned to the 2 MiB pages of the processor and offered
// to the kernel as huge pages: a 12-megapixel plane then faults in through
// two dozen page faults instead of twelve thousand.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

float* AllocateSamples(std::size_t n, bool& large)
{
    const std::size_t bytes = n * sizeof(float);
    large = bytes >= kHugePage;
    if (!large)
        return static_cast<float*>(::operator new[](bytes));
    void* p = ::operator new(bytes, std::align_val_t(kHugePage));
    // Only advice: where the kernel offers no huge pages, nothing changes.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<float*>(p);
}

} // namespace

void PlaneFree::operator()(float* samples) const noexcept
{
    if (large)
        ::operator delete(samples, std::align_val_t(kHugePage));
    else
        ::operator delete[](samples);
}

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
        bool large = false;
        float* samples = AllocateSamples(n, large);
        data = std::unique_ptr<float[], PlaneFree>(samples, PlaneFree{large});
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
