// FITS pictures in row order for OpenImageIO 2.4's reader, which reads its
// row y from the file's row h - y: row 0 past the data, the bottom row never.
#pragma once

#include <filesystem>
#include <string>

namespace sorvane::formats {

// Whether the installed reader needs the copy below.
bool FitsReaderNeedsRowFix();

// Writes a copy of the FITS file into a temporary with no name (nothing to
// leave behind) with one blank row before the primary picture's data, so
// that the reader's row y is the file's row h - 1 - y: the picture top row
// first. Returns its descriptor, which the caller reads by
// /proc/self/fd/<n> and closes; -1, with the reason, when the header cannot
// be read, or (`tooLarge` set) declares more than the file can hold or the
// program can take.
int CopyFitsWithRowsInOrder(const std::filesystem::path& path, std::string& why, bool& tooLarge);

} // namespace sorvane::formats
