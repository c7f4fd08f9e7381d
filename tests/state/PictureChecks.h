#pragma once

#include "io/PictureFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sorvane::testing {

// `loaded` (read from `path`) was refused with a message that names the file
// first and holds `words`.
inline void ExpectRefused(const Result<Picture>& loaded, const std::filesystem::path& path, const char* words)
{
    ASSERT_FALSE(loaded);
    const std::string message = PictureStatusText(loaded.error());
    EXPECT_EQ(message.rfind("Cannot read " + path.string() + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(words), std::string::npos) << message;
}

} // namespace sorvane::testing
