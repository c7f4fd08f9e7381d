#pragma once

// Checks of a file's own bytes made before a packaged reader opens it, where
// that reader would otherwise allocate what a damaged header says.

#include <filesystem>
#include <string>

namespace sorvane::formats {

// A run-length SGI's row tables: every row inside the file and no longer
// than its pixels can take. False, with the reason, where one is not.
bool SgiRowTablesFit(const std::filesystem::path& path, std::string& why);
// A GIF's logical screen and every frame's size against the size guard.
bool GifSizesFit(const std::filesystem::path& path, std::string& why);

} // namespace sorvane::formats
