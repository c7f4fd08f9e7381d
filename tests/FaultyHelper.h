#pragma once

// The format helper with its test faults (sorvane_use_faulty_helper in
// tests/CMakeLists.txt declares the tests that run it): it aborts, crashes
// or hangs on purpose for a file starting with "SORVANE TEST FAULT <how>",
// and for an encode request with the attribute SorvaneTestFault. The
// programs' own helper has none of this.

#ifndef SORVANE_FAULTY_HELPER
#error "a test that includes FaultyHelper.h is declared with sorvane_use_faulty_helper(<target>)"
#endif

#include "io/FormatModule.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvane::testing {

// Makes this process run the faulty helper, through SORVANE_FORMAT_HELPER.
// The module and its helper are chosen once per process, so this comes
// before the first picture in another format than BMP is read or written.
// Empty when it worked, else why not.
inline std::string UseFaultyHelper()
{
    const std::string path = SORVANE_FAULTY_HELPER;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return "the format helper with its test faults, " + path + ", is not built";
    const char* named = std::getenv("SORVANE_FORMAT_HELPER");
    const bool chosen = named != nullptr && path == named;
    if (formats::ModuleLoaded() && !chosen)
        return "the format module was loaded before the helper with its test faults was chosen";
    ::setenv("SORVANE_FORMAT_HELPER", path.c_str(), 1);
    return {};
}

} // namespace sorvane::testing
