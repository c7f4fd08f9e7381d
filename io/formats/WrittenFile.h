#pragma once

// The encoded file after the codec: positioned writes, blocks and segments put in, the read-back check.

#include "io/FormatModule.h"
#include "io/formats/ReadBack.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvane::formats {

// Writes the bytes at `at` in the file.
bool WriteAt(int fd, const char* data, std::size_t size, std::uint64_t at, std::string& why);

// Writes the bytes from the start of the file.
bool WriteFrom(int fd, const char* data, std::size_t size, std::string& why);

// The formats whose files keep an ICC profile, read back as the bytes
// given. The other writers drop it (OpenEXR's prints that it does not know
// the attribute): they are not handed one, and the save says so.
bool HoldsIccProfile(const std::string& format);

// After the codec: first what only the target format's own code can do (a
// JPEG gets the loaded file's segments, io/formats/JpegSegments.h; a WebP
// the ICC profile, which neither of its writers puts in; the loaded JPEG's
// segments another format cannot hold are named with the notes), then the
// metadata blocks put in and the file checked to read back as written. On
// success `why` carries the notes for the user.
bool FinishWithSegments(int fd, const EncodeRequest& r, const Written& written, std::string& why);

} // namespace sorvane::formats
