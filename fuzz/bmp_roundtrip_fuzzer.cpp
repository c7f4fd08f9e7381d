// Reads arbitrary bytes with ReadBmp; whatever loads is written with WriteBmp
// and read again, and must come back as the same planes, bit for bit.
#include "DeclaredSize.h"
#include "io/Bmp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace {

using sorvane::fuzz::DeclaresTooMuch;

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
    try {
        if (!sorvane::ReadBmp(input, red, green, blue))
            return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!sorvane::WriteBmp(output, red, green, blue))
        __builtin_trap();
    sorvane::FloatPlane r2, g2, b2;
    if (!sorvane::ReadBmp(output, r2, g2, b2))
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
