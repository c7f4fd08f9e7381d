#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sorvane::testing {

// With SORVANE_KEEP_FIXTURES naming a folder, every file a test builds byte
// by byte is kept there too, named by its test, so that a benchmark can read
// the very same files through other decoders (bench/reader_compare.py).
inline void KeepFixture(const std::filesystem::path& path, const void* bytes, std::size_t size)
{
    const char* dir = std::getenv("SORVANE_KEEP_FIXTURES");
    if (dir == nullptr || *dir == '\0')
        return;
    static int kept = 0;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = (test ? std::string(test->test_suite_name()) + "_" + test->name() : "fixture") + "-" +
                             std::to_string(kept++) + "-" + path.filename().string();
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
        .write(static_cast<const char*>(bytes), std::streamsize(size));
}

} // namespace sorvane::testing
