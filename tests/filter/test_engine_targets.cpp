// Forcing an instruction-set target runs that target's own kernels.

#include "filter/FilterEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

} // namespace
} // namespace sorvane
