#pragma once

#include <cstdint>
#include <new>

// The test program replaces the global operator new so that a test can make
// one chosen allocation fail with std::bad_alloc, the way an exhausted heap
// would, without any hook in the code under test.
namespace testalloc {

// Counts the allocations of the thread that made it while alive; FailAt(k)
// makes its k-th allocation (0-based, counted from construction) throw. Only
// one may be alive.
class Injector {
public:
    Injector();
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    void FailAt(std::int64_t index);
    // Allocations requested since construction, the failed one included.
    std::int64_t Count() const;
    bool Failed() const;
};

// Runs `work` with its k-th allocation failing; whether std::bad_alloc came out of it.
template <class Work>
bool FailsWithBadAlloc(std::int64_t k, Work&& work)
{
    Injector inject;
    inject.FailAt(k);
    try {
        work();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

} // namespace testalloc
