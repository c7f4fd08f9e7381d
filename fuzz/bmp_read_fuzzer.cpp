// Feeds arbitrary bytes to ReadBmp through a file and checks what it reports.
#include "DeclaredSize.h"
#include "io/Bmp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {

using sorvane::fuzz::DeclaresTooMuch;

const std::string& InputPath()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/sorvane-bmp-fuzz-" + std::to_string(::getpid()) + ".bmp";
    }();
    // Registered once path is built, so at exit it runs before path is destroyed and the handler's
    // own call of InputPath() still gets a live string.
    static const bool removeAtExit = [] { return std::atexit([] { std::remove(InputPath().c_str()); }) == 0; }();
    (void)removeAtExit;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (DeclaresTooMuch(data, size))
        return -1; // not added to the corpus
    const std::string& path = InputPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();

    sorvane::FloatPlane red, green, blue;
    // 12345 is none of the statuses accepted below, so after an exception it shows that ReadBmp
    // never returned a result.
    sorvane::BmpStatus status = 12345;
    bool ok = false;
    try {
        const sorvane::Result<void> read = sorvane::ReadBmp(path, red, green, blue);
        ok = read.ok();
        status = ok ? sorvane::bmp::Ok : read.error().status;
    } catch (const std::bad_alloc&) {
        // Only a height of -2^31 gets here; status stays unset.
        if (status != 12345 || !red.empty())
            __builtin_trap();
        return 0;
    }
    // 6 is left out on purpose of the check: it traps like any other unlisted value, and so does a
    // failure that reports 0.
    const bool known = status == 0 || (status >= 1 && status <= 5) || status == 7 || status == 8;
    if (!known || ok != (status == 0))
        __builtin_trap();
    // These five failures must leave all three planes empty; 7 and 8 are not held to that.
    if (status >= 1 && status <= 5 && !(red.empty() && green.empty() && blue.empty()))
        __builtin_trap();
    if (ok) {
        if (green.width != red.width || green.height != red.height || blue.width != red.width ||
            blue.height != red.height)
            __builtin_trap();
        // Every sample must be a byte value that was read.
        for (const sorvane::FloatPlane* p : {&red, &green, &blue})
            for (std::size_t i = 0; i < p->count(); ++i) {
                const float v = p->data[i];
                // The negated range test also catches NaN and comes first, so int(v) is only
                // evaluated where the conversion is defined. 12.5 becomes 12 and traps, 12.0
                // passes.
                if (!(v >= 0.0f && v <= 255.0f) || v != float(int(v)))
                    __builtin_trap();
            }
    }
    return 0;
}
