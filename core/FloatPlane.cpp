#include "core/FloatPlane.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <mutex>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

namespace sorvane {

namespace {

// Large planes are aligned to the 2 MiB pages of the processor and offered
// to the kernel as huge pages: a 12-megapixel plane then faults in through
// two dozen page faults instead of twelve thousand.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Freed large planes are kept for the next plane of the same size: a batch
// of pictures of one size, the filter's scratch or an undo copy then reuse
// pages already faulted in, instead of the kernel clearing fresh ones. A
// request of another size means the picture changed: the cache is emptied.
class BlockCache {
public:
    void* Take(std::size_t bytes)
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count_; ++i)
            if (blocks_[i].bytes == bytes) {
                void* p = blocks_[i].p;
                total_ -= bytes;
                blocks_[i] = blocks_[--count_];
                return p;
            }
        FreeAll();
        return nullptr;
    }

    void Put(void* p, std::size_t bytes) noexcept
    {
        {
            std::lock_guard lock(mutex_);
            if (total_ + bytes <= Limit() && count_ < blocks_.size()) {
                blocks_[count_++] = {p, bytes};
                total_ += bytes;
                return;
            }
        }
        ::operator delete(p, std::align_val_t(kHugePage));
    }

    void Clear() noexcept
    {
        std::lock_guard lock(mutex_);
        FreeAll();
    }

    std::size_t Bytes()
    {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    struct Block {
        void* p = nullptr;
        std::size_t bytes = 0;
    };

    void FreeAll() noexcept
    {
        for (std::size_t i = 0; i < count_; ++i)
            ::operator delete(blocks_[i].p, std::align_val_t(kHugePage));
        count_ = 0;
        total_ = 0;
    }

    // At most an eighth of the machine's memory, and never above 2 GiB.
    static std::size_t Limit()
    {
        static const std::size_t limit = [] {
            const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
            const std::size_t physical = pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0;
            return std::min(physical / 8, std::size_t(2) << 30);
        }();
        return limit;
    }

    // Fixed storage: the cache itself never allocates, so that it changes
    // nothing in the count of a program's allocations, and trivially
    // destroyed, so that planes freed while the process exits still find it.
    std::mutex mutex_;
    std::array<Block, 32> blocks_{};
    std::size_t count_ = 0;
    std::size_t total_ = 0;
};

static_assert(std::is_trivially_destructible_v<BlockCache>);

BlockCache& Cache()
{
    static BlockCache cache;
    return cache;
}

void ReleaseSmall(float* samples, std::size_t) noexcept
{
    ::operator delete[](samples);
}

void ReleaseLarge(float* samples, std::size_t bytes) noexcept
{
    Cache().Put(samples, bytes);
}

float* AllocateSamples(std::size_t n, bool& large)
{
    // Beyond what any address space holds: refused here, as new[] refuses it
    // before asking the allocator.
    if (n > std::size_t(PTRDIFF_MAX) / sizeof(float))
        throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(float);
    large = bytes >= kHugePage;
    if (!large)
        return static_cast<float*>(::operator new[](bytes));
    if (void* reused = Cache().Take(bytes))
        return static_cast<float*>(reused);
    void* p = ::operator new(bytes, std::align_val_t(kHugePage));
    // Only advice: where the kernel offers no huge pages, nothing changes.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<float*>(p);
}

} // namespace

std::size_t CachedPlaneBytes()
{
    return Cache().Bytes();
}

void ReleaseCachedPlanes() noexcept
{
    Cache().Clear();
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
        data = std::unique_ptr<float[], PlaneFree>(samples,
                                                   PlaneFree{large ? &ReleaseLarge : &ReleaseSmall, n * sizeof(float)});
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
