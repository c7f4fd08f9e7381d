#include "io/SizeGuard.h"

#include "core/FloatPlane.h"

#include <cstdio>
#include <new>
#include <system_error>

namespace sorvane {

std::uint64_t AvailableMemory()
{
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    std::uint64_t available = 0, swapFree = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            available = kb * 1024;
            found = true;
        } else if (std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) {
            swapFree = kb * 1024;
        }
    }
    std::fclose(f);
    return found ? available + swapFree : 0;
}

SizeCheck CheckDeclaredSize(const std::filesystem::path& path, const DeclaredSize& d, std::string& reason)
{
    const std::string declared = std::to_string(d.width) + " x " + std::to_string(d.height) + " pixels";
    const std::uint64_t pixels = d.width > 0 && d.height > 0 ? std::uint64_t(d.width) * std::uint64_t(d.height) : 0;
    if (d.width > kMaxPictureSide || d.height > kMaxPictureSide || pixels > kMaxPicturePixels) {
        // Says by how much: the side or the pixel count beyond its limit.
        if (d.width > kMaxPictureSide || d.height > kMaxPictureSide)
            reason = "it declares " + declared + ", a side longer than the " + std::to_string(kMaxPictureSide) +
                     " pixels this program handles";
        else
            reason = "it declares " + declared + ", " + std::to_string(pixels) + " in all, more than the " +
                     std::to_string(kMaxPicturePixels) + " (2^32) this program handles";
        return SizeCheck::TooLarge;
    }
    // Below this a short file costs little: it is read and fails where it ends.
    constexpr std::uint64_t kLargeBytes = std::uint64_t(256) << 20;
    std::error_code ec;
    const std::uint64_t fileBytes = std::filesystem::file_size(path, ec);
    const std::uint64_t packing = d.packing == 0 ? 1 : d.packing;
    if (!ec && d.storedBytes >= kLargeBytes && d.storedBytes / packing > fileBytes) {
        reason = "it declares " + declared + " in a file of only " + std::to_string(fileBytes) + " bytes";
        if (packing > 1)
            reason += ", which no real picture compresses to";
        return SizeCheck::FileTooShort;
    }
    // Freed planes kept for reuse are memory the program has, although the
    // system does not count it as free.
    if (const std::uint64_t available = AvailableMemory(); available != 0 && d.memoryBytes > available + CachedPlaneBytes())
        throw std::bad_alloc();
    return SizeCheck::Fits;
}

} // namespace sorvane
