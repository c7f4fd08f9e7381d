// The memory the size guard allows: the smallest of the system's, the
// memory cgroups' and the address-space limit's, read from a fake tree.
#include "TestFiles.h"
#include "io/SizeGuard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace sorvane {
namespace {

using testing::TempDir;

// Checks how AvailableMemory reduces several kernel figures to one number of bytes. Each table row
// lists small files that the loop writes into a fresh folder, and MemorySources is then pointed
// there, so the result does not hang on the limits of the machine running the test. The meminfo
// text is the same for every row, so the cgroup files, the mapped size and the address-space limit
// make the difference.
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

TEST(SizeGuard, AvailableMemoryIsTheSmallestLimit)
{
    // MemAvailable 8000 MiB, SwapFree 192 MiB.
    const std::string meminfo = "MemTotal: 16000000 kB\nMemAvailable: 8192000 kB\nSwapFree: 196608 kB\n";
    // 8192000 kB / 1024 is 8000 MiB and 196608 kB / 1024 is 192 MiB. Free swap counts as
    // available, MemTotal does not enter.
    const std::uint64_t system = (8000 + 192) * kMiB;
    const std::string mib = std::to_string(kMiB);
    const auto bytes = [](std::uint64_t n) { return std::to_string(n * kMiB) + "\n"; };
    using Files = std::vector<std::pair<std::string, std::string>>; // path under the tree, content
    // Droppable cache is taken off the use before the use is taken off the limit: 1024 - (300 -
    // 100) = 824 MiB, and for v1 800 - (300 - 100) = 600. Parents count too: the job has no limit
    // of its own, but its parent leaves 512 - 400 = 112.
    const struct {
        const char* name;
        Files files;
        // The first statm field counts mapped pages: with 4 KiB pages, 131072 of them are 512 MiB,
        // and 2048 - 512 leaves 1536 MiB.
        std::uint64_t addressSpaceLimit; // 0: none
        std::uint64_t expected;
    } cases[] = {
        {"no cgroup limit", {{"self/cgroup", "0::/user.slice\n"}, {"cg/user.slice/memory.max", "max\n"}}, 0, system},
        {"cgroup v2: the limit less the use, less the droppable cache",
         {{"self/cgroup", "0::/pod/job\n"},
          {"cg/pod/job/memory.max", bytes(1024)},
          {"cg/pod/job/memory.current", bytes(300)},
          {"cg/pod/job/memory.stat", "anon 1\ninactive_file " + std::to_string(100 * kMiB) + "\nactive_file 5\n"}},
         0,
         824 * kMiB},
        {"cgroup v2: a parent's tighter limit binds",
         {{"self/cgroup", "0::/pod/job\n"},
          {"cg/pod/memory.max", bytes(512)},
          {"cg/pod/memory.current", bytes(400)},
          {"cg/pod/job/memory.max", "max\n"},
          {"cg/pod/job/memory.current", bytes(390)}},
         0,
         112 * kMiB},
        {"cgroup v2 in a namespace: the own path is not in the tree, its root is",
         {{"self/cgroup", "0::/not/here\n"}, {"cg/memory.max", bytes(256)}, {"cg/memory.current", bytes(6)}},
         0,
         250 * kMiB},
        {"cgroup v2: used beyond the limit leaves the least there is",
         {{"self/cgroup", "0::/full\n"}, {"cg/full/memory.max", bytes(100)}, {"cg/full/memory.current", bytes(101)}},
         0,
         1},
        {"cgroup v1 memory controller",
         {{"self/cgroup", "5:cpu,cpuacct:/\n4:memory:/slurm/job1\n0::/\n"},
          {"cg/memory/slurm/job1/memory.limit_in_bytes", bytes(800)},
          {"cg/memory/slurm/job1/memory.usage_in_bytes", bytes(300)},
          {"cg/memory/slurm/job1/memory.stat", "cache 9\ntotal_inactive_file " + std::to_string(100 * kMiB) + "\n"},
          {"cg/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"cg/memory/memory.usage_in_bytes", bytes(5000)}},
         0,
         600 * kMiB},
        {"cgroup v1 with the memory controller among others",
         {{"self/cgroup", "3:memory,blkio:/a\n"},
          {"cg/memory/a/memory.limit_in_bytes", bytes(64)},
          {"cg/memory/a/memory.usage_in_bytes", bytes(4)}},
         0,
         60 * kMiB},
        {"cgroup v1 without a limit",
         {{"self/cgroup", "4:memory:/x\n"}, {"cg/memory/x/memory.limit_in_bytes", "9223372036854771712\n"}},
         0,
         system},
        {"RLIMIT_AS less what is mapped",
         {{"self/cgroup", "0::/\n"}, {"self/statm", "131072 2000 300 10 0 900 0\n"}},
         2048 * kMiB,
         1536 * kMiB},
        {"a cgroup tighter than RLIMIT_AS",
         {{"self/cgroup", "0::/j\n"},
          {"cg/j/memory.max", bytes(700)},
          {"cg/j/memory.current", bytes(0)},
          {"self/statm", "0 0\n"}},
         4096 * kMiB,
         700 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        std::filesystem::create_directories(tree / "self");
        std::filesystem::create_directories(tree / "cg");
        std::ofstream(tree / "meminfo") << meminfo;
        for (const auto& [path, content] : c.files) {
            // An ofstream does not create folders, so the cgroup path must exist before the file
            // is opened.
            std::filesystem::create_directories((tree / path).parent_path());
            std::ofstream(tree / path) << content;
        }
        MemorySources sources;
        sources.meminfo = tree / "meminfo";
        sources.selfCgroup = tree / "self" / "cgroup";
        sources.cgroupRoot = tree / "cg";
        sources.selfStatm = tree / "self" / "statm";
        // The table's 0 becomes the largest 64-bit value, which can never be the smallest limit.
        sources.addressSpaceLimit = c.addressSpaceLimit == 0 ? ~std::uint64_t(0) : c.addressSpaceLimit;
        EXPECT_EQ(AvailableMemory(sources), c.expected);
    }
    // Nothing readable: unknown.
    MemorySources nothing;
    nothing.meminfo = nothing.selfCgroup = nothing.selfStatm = "/nonexistent";
    nothing.addressSpaceLimit = ~std::uint64_t(0);
    // 0 is the answer for unknown, so the cgroup used beyond its limit (101 of 100 MiB) must give
    // 1 to stay distinct from it.
    EXPECT_EQ(AvailableMemory(nothing), 0u);
}

} // namespace
} // namespace sorvane
