// Forcing an instruction-set target runs that target's own kernels.

#include "filter/FilterEngine.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TestThreads.h"

namespace sorvane {
namespace {

// A dispatch that fell back to the best target would still give the right
// bits; only the target the kernels report shows it.
TEST(EngineTargets, EachForcedTargetRunsItsOwnKernels)
{
    const std::vector<std::int64_t> targets = FilterEngine::Targets();
    ASSERT_FALSE(targets.empty());
    FilterEngine engine;
    EXPECT_EQ(engine.Target(), targets.front());
    for (std::int64_t target : targets) {
        SCOPED_TRACE(FilterEngine::TargetName(target));
        engine.ForceTarget(target);
        EXPECT_EQ(engine.Target(), target);
    }
    // Forcing leaves what the processor offers unchanged.
    EXPECT_EQ(FilterEngine::Targets(), targets);
}

// The portable fallback is always among them, so every run tests it.
TEST(EngineTargets, FallbackIsAmongTheTargets)
{
    const std::vector<std::int64_t> targets = FilterEngine::Targets();
    const bool fallback = std::any_of(targets.begin(), targets.end(), [](std::int64_t t) {
        const std::string name = FilterEngine::TargetName(t);
        return name == "EMU128" || name == "SCALAR";
    });
    EXPECT_TRUE(fallback);
}

// Finding the engine's kernels leaves Highway's process-wide choice of
// target alone: code that dispatches through it at the same time (the
// Python module's sample conversions) never finds it reset or changed.
// (Without the watching thread where the tests may start no other: the
// emulated aarch64 run.)
TEST(EngineTargets, FindingTheKernelsLeavesHighwaysChoiceAlone)
{
    hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
    chosen.Update(hwy::SupportedTargets()); // as the first dispatch does
    const std::size_t best = chosen.GetIndex();
    const bool watch = testing::MostTestThreads(2) > 1;
    std::atomic<bool> watching{false}, done{false};
    std::atomic<std::size_t> seen{best};
    std::thread watcher;
    if (watch) {
        watcher = std::thread([&] {
            while (!done.load(std::memory_order_relaxed)) {
                if (const std::size_t now = chosen.GetIndex(); now != best)
                    seen.store(now);
                watching.store(true, std::memory_order_relaxed);
            }
        });
        while (!watching.load())
            std::this_thread::yield();
    }
    for (int i = 0; i < 10; ++i) {
        FilterEngine engine(1);
        for (std::int64_t target : FilterEngine::Targets())
            engine.ForceTarget(target);
    }
    done.store(true);
    if (watcher.joinable())
        watcher.join();
    EXPECT_EQ(seen.load(), best) << "the dispatch table entry in use changed while the kernels were found";
    EXPECT_EQ(chosen.GetIndex(), best) << "the kernels were found by resetting Highway's choice";
}

} // namespace
} // namespace sorvane
