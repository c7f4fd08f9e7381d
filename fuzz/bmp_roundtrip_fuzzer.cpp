// Reads arbitrary bytes with ReadBmp; whatever loads is written with WriteBmp
// and read again, and must come back as the same planes, bit for bit.
#include "io/Bmp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// As in bmp_read_fuzzer.cpp: larger declared sizes are legal but would make
// the sanitizer's allocator abort, so they are skipped.
constexpr std::int64_t kMaxSamples = std::int64_t(1) << 22;

std::int32_t Int32At(const std::uint8_t* p)
{
    return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                        std::uint32_t(p[3]) << 24);
}

bool DeclaresTooMuch(const std::uint8_t* data, std::size_t size)
{
    if (size < 26)
        return false;
    const std::int64_t width = Int32At(data + 18);
    const std::int64_t height = Int32At(data + 22);
    const std::int64_t rows = height < 0 ? -height : height;
    if (width < 1 || rows < 1 || rows > INT32_MAX)
        return false;
    return width * rows > kMaxSamples;
}

std::string TempPath(const char* what)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/sorvane-roundtrip-" + std::to_string(::getpid()) + what;
}

bool SameBits(const sorvane::FloatPlane& a, const sorvane::FloatPlane& b)
{
    return a.width == b.width && a.height == b.height &&
           (a.count() == 0 || std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (DeclaresTooMuch(data, size))
        return -1;
    static const std::string input = TempPath(".in.bmp"), output = TempPath(".out.bmp");
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();

    sorvane::FloatPlane red, green, blue;
    sorvane::BmpStatus status = sorvane::bmp::NotSet;
    try {
        if (!sorvane::ReadBmp(input, red, green, blue, status))
            return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!sorvane::WriteBmp(output, red, green, blue, status) || status != sorvane::bmp::Ok)
        __builtin_trap();
    sorvane::FloatPlane r2, g2, b2;
    if (!sorvane::ReadBmp(output, r2, g2, b2, status) || status != sorvane::bmp::Ok)
        __builtin_trap();
    // Planes with no columns or no rows come back empty: the writer stores 0 x 0.
    const bool empty = red.count() == 0;
    if (empty ? !(r2.empty() && g2.empty() && b2.empty())
              : !(SameBits(red, r2) && SameBits(green, g2) && SameBits(blue, b2)))
        __builtin_trap();
    std::remove(input.c_str());
    std::remove(output.c_str());
    return 0;
}
