#include "FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_count{0};
std::atomic<std::int64_t> g_failAt{-1};
std::atomic<bool> g_failed{false};
// Only the thread that made the injector counts: worker threads of the
// threading runtime start and allocate when they please, which would make
// the k-th allocation a different one from run to run.
std::atomic<std::thread::id> g_thread{};

void* Allocate(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed) &&
        g_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        const std::int64_t index = g_count.fetch_add(1);
        if (index == g_failAt.load()) {
            g_failed = true;
            throw std::bad_alloc();
        }
    }
    if (size == 0)
        size = 1;
    if (void* p = std::malloc(size))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace testalloc {

Injector::Injector()
{
    g_count = 0;
    g_failAt = -1;
    g_failed = false;
    g_thread = std::this_thread::get_id();
    g_counting = true;
}

Injector::~Injector()
{
    g_counting = false;
    g_failAt = -1;
}

void Injector::FailAt(std::int64_t index)
{
    g_failAt = index;
}
std::int64_t Injector::Count() const
{
    return g_count.load();
}
bool Injector::Failed() const
{
    return g_failed.load();
}

} // namespace testalloc
