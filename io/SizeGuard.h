#pragma once

// The one check of a picture's declared size that every reader makes before
// it allocates anything: the program's limits, the file's size and the
// memory available.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvane {

// The limits of every reader.
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t(1) << 32;
inline constexpr std::int32_t kMaxPictureSide = INT32_MAX / 3; // the display buffer holds 3 floats a pixel

// What a file's header declares, and what reading it would take.
struct DeclaredSize {
    std::int64_t width = 0, height = 0;
    // Bytes of the samples as the file stores them, decompressed.
    std::uint64_t storedBytes = 0;
    // Most stored bytes a real file packs into one byte of its own: 1 for
    // uncompressed samples, large for a codec.
    std::uint64_t packing = 1;
    // Memory the read takes: decoded samples, planes and what the caller
    // builds from them.
    std::uint64_t memoryBytes = 0;
};

enum class SizeCheck {
    Fits,
    TooLarge,     // beyond the program's limits
    FileTooShort, // more than the file can hold: damaged, or a decompression bomb
};

// Checks `declared` for the file at `path` (its size, when it can be had).
// A file that cannot hold the picture is refused once the picture is large
// (256 MiB of samples); a smaller one is read and fails where it ends.
// Sets `reason` ("it declares 20000 x 20000 pixels in a file of only 60
// bytes") unless it fits. Throws std::bad_alloc when the memory available
// cannot hold memoryBytes, as a plane that cannot be sized would.
SizeCheck CheckDeclaredSize(const std::filesystem::path& path, const DeclaredSize& declared, std::string& reason);

// Bytes of memory the process can still have, or 0 when unknown: the
// smallest of what the system has (MemAvailable and SwapFree), what the
// memory cgroups the process is in allow (their limit less their use, less
// the file cache they can drop; cgroup v2 memory.max and memory.current,
// v1 memory.limit_in_bytes and memory.usage_in_bytes, of the process's own
// cgroup and every one above it), and what RLIMIT_AS leaves of the address
// space beyond what is mapped. A source that cannot be read is left out.
// Never 0 when something is known: a limit reached gives 1.
std::uint64_t AvailableMemory();

// The same from other files (tests give a fake tree).
struct MemorySources {
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path selfCgroup = "/proc/self/cgroup";
    std::filesystem::path cgroupRoot = "/sys/fs/cgroup"; // v2 here, v1 in its memory/ folder
    std::filesystem::path selfStatm = "/proc/self/statm";
    std::uint64_t addressSpaceLimit = 0; // 0: the process's own RLIMIT_AS
};
std::uint64_t AvailableMemory(const MemorySources& sources);

// The parts, each nothing when it sets no limit or cannot be read.
std::optional<std::uint64_t> MeminfoAvailable(const std::filesystem::path& meminfo);
std::optional<std::uint64_t> CgroupAvailable(const std::filesystem::path& selfCgroup,
                                             const std::filesystem::path& cgroupRoot);
std::optional<std::uint64_t> AddressSpaceAvailable(std::uint64_t limit, const std::filesystem::path& selfStatm);

} // namespace sorvane
