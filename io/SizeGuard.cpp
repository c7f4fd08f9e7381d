#include "io/SizeGuard.h"

#include "core/FloatPlane.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

namespace sorvane {

namespace {

// A limit this large is no limit (cgroup v1 writes "unlimited" as ~2^63).
constexpr std::uint64_t kNoLimit = std::uint64_t(1) << 62;

std::optional<std::string> ReadText(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return std::nullopt;
    std::string text;
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    return text;
}

// A file holding one number; "max" (cgroup v2's "no limit") and anything
// else gives nothing.
std::optional<std::uint64_t> ReadNumber(const std::string& path)
{
    const auto text = ReadText(path);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    if (end == text->c_str())
        return std::nullopt;
    return std::uint64_t(value);
}

// Calls `each` with every line of `text` (no streams: they would swallow
// an allocation failure).
template <typename Each>
void ForEachLine(const std::string& text, Each each)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        each(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
}

// The value of `key` in a "key value" file (memory.stat).
std::optional<std::uint64_t> StatValue(const std::string& text, std::string_view key)
{
    std::optional<std::uint64_t> value;
    ForEachLine(text, [&](std::string_view line) {
        if (!value && line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
            value = std::strtoull(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10);
    });
    return value;
}

// What one cgroup folder still allows: its limit less its use, where the
// use counts no file cache the kernel can drop (inactive_file), as the
// kernel reclaims that before it kills anything.
//
// Paths here are plain strings: std::filesystem::path's composition is not
// safe against an allocation failing halfway (a double free in GCC 12's
// library), and the size guard runs where memory is short.
std::optional<std::uint64_t> CgroupFolderRoom(const std::string& folder, const char* limitFile, const char* usageFile,
                                              const char* inactiveKey)
{
    const auto limit = ReadNumber(folder + "/" + limitFile);
    if (!limit || *limit >= kNoLimit)
        return std::nullopt;
    std::uint64_t used = ReadNumber(folder + "/" + usageFile).value_or(0);
    if (const auto stat = ReadText(folder + "/memory.stat")) {
        const std::uint64_t inactive = StatValue(*stat, inactiveKey).value_or(0);
        used -= std::min(used, inactive);
    }
    return *limit > used ? *limit - used : 0;
}

// The smallest room of the cgroup at `relative` under `root` and of every
// cgroup above it: a parent's limit binds its children too. Folders that
// are not there (a cgroup namespace shows only part of the tree) are passed over.
std::optional<std::uint64_t> CgroupRoom(const std::string& root, std::string relative, const char* limitFile,
                                        const char* usageFile, const char* inactiveKey)
{
    std::optional<std::uint64_t> room;
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    for (;;) {
        if (const auto r = CgroupFolderRoom(root + relative, limitFile, usageFile, inactiveKey))
            room = std::min(room.value_or(*r), *r);
        if (relative.empty())
            break;
        relative.erase(std::min(relative.size(), relative.rfind('/')));
    }
    return room;
}

std::uint64_t Smaller(std::uint64_t known, std::optional<std::uint64_t> other)
{
    if (!other)
        return known;
    return known == 0 ? std::max<std::uint64_t>(*other, 1) : std::min(known, std::max<std::uint64_t>(*other, 1));
}

} // namespace

std::optional<std::uint64_t> MeminfoAvailable(const std::filesystem::path& meminfo)
{
    const auto text = ReadText(meminfo.string());
    if (!text)
        return std::nullopt;
    std::uint64_t available = 0, swapFree = 0;
    bool found = false;
    ForEachLine(*text, [&](std::string_view line) {
        unsigned long long kb = 0;
        const std::string one(line);
        if (std::sscanf(one.c_str(), "MemAvailable: %llu kB", &kb) == 1) {
            available = kb * 1024;
            found = true;
        } else if (std::sscanf(one.c_str(), "SwapFree: %llu kB", &kb) == 1) {
            swapFree = kb * 1024;
        }
    });
    if (!found)
        return std::nullopt;
    return available + swapFree;
}

std::optional<std::uint64_t> CgroupAvailable(const std::filesystem::path& selfCgroup,
                                             const std::filesystem::path& cgroupRoot)
{
    const auto text = ReadText(selfCgroup.string());
    const std::string root = cgroupRoot.string(), v1Root = root + "/memory";
    if (!text)
        return std::nullopt;
    std::optional<std::uint64_t> room;
    const auto take = [&](std::optional<std::uint64_t> r) {
        if (r)
            room = std::min(room.value_or(*r), *r);
    };
    ForEachLine(*text, [&](std::string_view line) {
        // "<id>:<controllers>:<path>"; the unified hierarchy is "0::<path>".
        const std::size_t first = line.find(':'), second = first == line.npos ? first : line.find(':', first + 1);
        if (second == line.npos)
            return;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (controllers.empty()) {
            take(CgroupRoom(root, path, "memory.max", "memory.current", "inactive_file"));
            return;
        }
        for (std::size_t at = 0; at <= controllers.size();) {
            const std::size_t end = std::min(controllers.find(',', at), controllers.size());
            if (controllers.substr(at, end - at) == "memory")
                take(CgroupRoom(v1Root, path, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"));
            at = end + 1;
        }
    });
    return room;
}

std::optional<std::uint64_t> AddressSpaceAvailable(std::uint64_t limit, const std::filesystem::path& selfStatm)
{
    if (limit >= kNoLimit)
        return std::nullopt;
    // The first number of statm: the pages mapped now.
    const auto pages = ReadNumber(selfStatm.string());
    const std::uint64_t mapped = pages ? *pages * std::uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
    return limit > mapped ? limit - mapped : 0;
}

std::uint64_t AvailableMemory(const MemorySources& sources)
{
    std::uint64_t available = 0;
    available = Smaller(available, MeminfoAvailable(sources.meminfo));
    available = Smaller(available, CgroupAvailable(sources.selfCgroup, sources.cgroupRoot));
    std::uint64_t limit = sources.addressSpaceLimit;
    if (limit == 0) {
        struct rlimit rl {};
        limit =
            ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? std::uint64_t(rl.rlim_cur) : kNoLimit;
    }
    available = Smaller(available, AddressSpaceAvailable(limit, sources.selfStatm));
    return available;
}

std::uint64_t AvailableMemory()
{
    return AvailableMemory(MemorySources{});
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
    if (const std::uint64_t available = AvailableMemory();
        available != 0 && d.memoryBytes > available + CachedPlaneBytes())
        throw std::bad_alloc();
    return SizeCheck::Fits;
}

} // namespace sorvane
