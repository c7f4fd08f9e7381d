// The kernels of each instruction-set target, found once; the border's row maps.

#include "filter/kernels/KernelTable.h"
#include "filter/kernels/KernelTargets.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace sorvane::kernels {

RowMap MakeRowMap(std::int32_t height, std::int32_t margin)
{
    const std::int32_t t = margin, b = margin, H = height;
    RowMap map;
    map.interior.assign(std::size_t(H + t + b), 0);
    map.corner.assign(std::size_t(H + t + b), -1);
    for (std::int32_t y = 0; y < H; ++y) {
        map.interior[std::size_t(t + y)] = y;
        map.corner[std::size_t(t + y)] = y; // side margins repeat the row's end pixels
    }
    for (std::int32_t k = 1; k <= t; ++k)
        map.interior[std::size_t(t - k)] = 0;
    for (std::int32_t k = 1; k <= b; ++k)
        map.interior[std::size_t(t + H - 1 + k)] = H - 1;
    for (std::int32_t k = 1; k <= t; ++k)
        map.corner[std::size_t(t - k)] = map.corner[std::size_t(t + k)];
    for (std::int32_t k = 1; k <= b; ++k)
        map.corner[std::size_t(t + H - 1 + k)] = map.corner[std::size_t(t + H - 1 - k)];
    return map;
}

namespace {

struct Targets {
    std::vector<std::int64_t> bits; // best first
    std::vector<KernelTable> tables;
};

// The kernel files' tables of each target the processor runs, taken from
// their dispatch tables directly: Highway's own choice of target, which
// other code dispatches through, is never changed. Done once, at start-up:
// every later choice of target is a lookup here, so an engine can run
// another target than the best without affecting the others.
Targets Gather()
{
    Targets found;
    std::vector<std::int64_t> candidates;
    // Lower bits are better targets.
    for (std::int64_t bits = HWY_TARGETS & hwy::SupportedTargets(); bits != 0; bits &= bits - 1)
        candidates.push_back(bits & -bits);
    for (std::int64_t target : candidates) {
        KernelTable table{};
        AddRowPass(table, target);
        AddColumnPass(table, target);
        AddDisplayFill(table, target);
        // A target Highway dispatches to another one's kernels (the two
        // fallbacks share an entry) would only repeat that one.
        if (table.target != target)
            continue;
        found.bits.push_back(target);
        found.tables.push_back(table);
    }
    return found;
}

const Targets& All()
{
    static const Targets all = Gather();
    return all;
}

// Gathered before main, so that no run pays for it.
[[maybe_unused]] const Targets& g_gatheredAtStart = All();

} // namespace

std::vector<std::int64_t> AvailableTargets()
{
    return All().bits;
}

const KernelTable& KernelsFor(std::int64_t target)
{
    const Targets& all = All();
    for (std::size_t i = 0; i < all.bits.size(); ++i)
        if (all.bits[i] == target)
            return all.tables[i];
    throw std::invalid_argument("filter kernels: target " + std::string(hwy::TargetName(target)) + " is not available");
}

} // namespace sorvane::kernels
