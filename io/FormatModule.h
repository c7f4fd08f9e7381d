#pragma once

// Every picture format but BMP lives in a module of its own,
// libsorvane-formats.so, loaded with dlopen the first time such a picture is
// read or written or the list of formats is asked for. Its codec library
// pulls in hundreds of shared libraries; a program that only touches BMP
// files never maps them.
//
// The module is built from this source tree with the same compiler and
// flags, so it speaks C++ across the boundary: the interface below is a table
// of functions, checked by its version number.

#include "io/PictureFile.h"
#include "io/StripSamples.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvane::formats {

// Raised whenever the table below changes shape (what the helper and the
// program say to each other has a version of its own, wire::kWireVersion).
inline constexpr std::uint32_t kInterfaceVersion = 6;

// The file name of the module, and the symbol it exports.
inline constexpr const char* kModuleFileName = "libsorvane-formats.so";
inline constexpr const char* kEntryPoint = "sorvane_formats_interface";

struct FormatEntry {
    std::string name;                    // "png", "jpeg", "tiff", ...
    std::vector<std::string> extensions; // lower case, without the dot
    bool reads = false;
    bool writes = false;
};

// Planes to encode, with what the loaded picture was.
struct EncodeRequest {
    const FloatPlane* red = nullptr;
    const FloatPlane* green = nullptr;
    const FloatPlane* blue = nullptr;
    const FloatPlane* alpha = nullptr; // may be empty
    const PictureFormat* source = nullptr;
    const PictureMetadata* metadata = nullptr;
    const SaveOptions* options = nullptr;
    SampleDepth depth = SampleDepth::UInt8; // what to ask the writer for
    // Where set, colour plane c (red, green, blue) as bytes, row after row:
    // its samples are all whole numbers 0..255, float(byte) each sample
    // itself, and the plane gives only its size. Read them through ColourRow.
    const std::uint8_t* bytes[3] = {nullptr, nullptr, nullptr};
};

// Row y of colour plane c (0 red, 1 green, 2 blue) as floats: the plane's
// own, or its bytes widened into `scratch` (room for the width).
inline const float* ColourRow(const EncodeRequest& r, int c, std::int32_t y, float* scratch)
{
    const FloatPlane* planes[3] = {r.red, r.green, r.blue};
    const std::uint8_t* bytes = r.bytes[c];
    if (bytes == nullptr)
        return planes[c]->row(y);
    const std::size_t w = std::size_t(planes[c]->width);
    const std::uint8_t* from = bytes + std::size_t(y) * w;
    for (std::size_t x = 0; x < w; ++x)
        scratch[x] = float(from[x]);
    return scratch;
}

// What the program lends the module: planes are always sized by the
// program's own allocator, so that their storage is reused and freed in one
// place whichever side lets go of it.
struct Host {
    void (*resizePlane)(FloatPlane& plane, std::int32_t width, std::int32_t height);
    // Bytes of freed planes the program keeps for reuse (memory a new
    // picture can have although the system does not count it as free).
    std::size_t (*cachedPlaneBytes)();
    // Set by a host that takes a read's decoded samples strip by strip
    // instead of planes (the format helper, which streams them to the
    // program); null otherwise. stripBuffer says where the next strip of
    // `bytes` is to be decoded, stripDecoded hands it over (false: the
    // program is gone, stop). The picture then comes back without planes.
    void* (*stripBuffer)(const StripLayout& layout, std::size_t bytes);
    bool (*stripDecoded)(std::int32_t y0, std::int32_t rows);
};

// The module's answer to a read, as it crosses to the program (also from a
// helper process); LoadPicture turns a failure into a PictureError. A
// failure names the file and the reason in `error`; `message` is the same
// as one line ("Cannot read <file>: <reason>").
struct LoadResult {
    PictureStatus status = bmp::NotSet;
    std::string message;
    FileError error;
};

struct Interface {
    std::uint32_t version;
    // Called once, before anything else.
    void (*connect)(const Host& host);
    // Every format the codec library knows, in its own order (BMP and the
    // readers that are not for still pictures left out).
    std::vector<FormatEntry> (*listFormats)();
    // The format whose reader recognises the file's content, trying
    // `preferred` first; empty when none does.
    std::string (*recognise)(const std::filesystem::path& path, const std::string& preferred);
    // Reads the file as `format` into `picture` (see LoadPicture).
    bool (*read)(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
                 std::uint64_t extraBytesPerPixel);
    // Encodes into the empty regular file open for writing as `fd`; false
    // with `why` set.
    bool (*encode)(int fd, const std::string& format, const EncodeRequest& request, std::string& why);
};

// Where the module runs. By default in helper processes (io/FormatHelper.h),
// so that a codec that crashes or hangs cannot take the program down; in
// this process when SORVANE_FORMATS_IN_PROCESS=1, when chosen before the
// first use (tests, benchmarks), or when the helper program is missing.
// The helper program is the one beside the module, or the one
// SORVANE_FORMAT_HELPER names (then its absence is a load error).
enum class Isolation { Helper, InProcess };
// Takes effect only before the module is first used.
void ChooseIsolation(Isolation isolation);
// How the module runs (once it is loaded; before, what will be tried).
Isolation CurrentIsolation();

// The loaded module, loading it on the first call (safe from any thread; a
// second caller waits for the first). Null when it cannot be loaded; then
// LoadError() says why, naming the module. A failed attempt is not final:
// the next call tries again, so one picture's failure is not the run's.
//
// The module is looked for beside the running executable (/proc/self/exe)
// or the shared object this code is in, then in <prefix>/<libdir>/sorvane
// relative to it, then in the lib folder of the CMake build tree it sits
// in; SORVANE_FORMAT_MODULE=<absolute path> names another (a relative one
// is refused). Never the current folder.
const Interface* Module();
std::string LoadError();

// Module() for a picture that needs it: the module, or an error whose reason
// is LoadError()'s text of this call's attempt (no file, status unset);
// throws std::bad_alloc when that attempt ran out of memory (here, or in the
// helper starting), so that the picture fails as one memory cannot hold, not
// as a missing module.
Result<const Interface*> ModuleForPicture();

// The address space loading the module takes at most: its codec libraries'
// segments and what their start-up code allocates, with the thread pools
// (a thread or two a core) the codec library starts at its first use,
// cataloguing its plugins. On 15 cores up to about 600 MiB were measured.
inline std::uint64_t ModuleLoadBytes()
{
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    return (std::uint64_t(320) << 20) + cores * (std::uint64_t(20) << 20);
}

// Whether RLIMIT_AS leaves ModuleLoadBytes() beyond what is mapped now. A
// library whose start-up code runs out of memory throws through dlopen,
// where nothing can catch it, or crashes: so a load that may not fit is not
// begun, and is said as out of memory.
inline bool ModuleLoadFits()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    unsigned long long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    const std::uint64_t mapped = std::uint64_t(pages) * std::uint64_t(::sysconf(_SC_PAGESIZE));
    return std::uint64_t(limit.rlim_cur) >= mapped + ModuleLoadBytes();
}

// Whether `reason`, the dynamic loader's (dlerror), means memory ran out:
// mmap's ENOMEM said as such, or a segment it could not map in an address
// space that is limited (ulimit -v), which is how the loader words ENOMEM
// there.
inline bool AddressSpaceLimited()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}
inline bool LoaderOutOfMemory(const char* reason)
{
    if (reason == nullptr)
        return false;
    const std::string_view text(reason);
    // Not "cannot allocate memory in static TLS block": no memory helps that.
    if (text.find("Cannot allocate memory") != std::string_view::npos)
        return true;
    return (text.find("failed to map segment from shared object") != std::string_view::npos ||
            text.find("cannot map zero-fill pages") != std::string_view::npos) &&
           AddressSpaceLimited();
}

// True when the module is (or, once loaded, will be) run in helper
// processes rather than in this one.
bool WillRunInHelper();

// Starts loading the module on a thread of its own, so that the first
// picture opened does not wait for it. Returns at once.
void PreloadInBackground();

// True once the module has been loaded, here or in a helper (for tests that
// check which runs never load it).
bool ModuleLoaded();

} // namespace sorvane::formats
