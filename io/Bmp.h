#pragma once

#include "core/FloatPlane.h"
#include "io/OutputFile.h"
#include "io/PictureError.h"
#include "io/Samples.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace sorvane {

// Status of BMP reading and writing: -1 not set, 0 Ok, 1..9 failures.
using BmpStatus = PictureStatus;

namespace bmp {
inline constexpr BmpStatus NotSet = -1;
inline constexpr BmpStatus Ok = 0;
inline constexpr BmpStatus CannotOpen = 1;
inline constexpr BmpStatus CannotReadFileHeader = 2;
inline constexpr BmpStatus NotBmp = 3;
inline constexpr BmpStatus CannotReadInfo = 4;
inline constexpr BmpStatus Not24BitUncompressed = 5;
inline constexpr BmpStatus AllocationFailed = 6; // reserved: allocation failures throw
inline constexpr BmpStatus FileReadError = 7;
inline constexpr BmpStatus CannotReadPixels = 8;
inline constexpr BmpStatus CannotWriteFile = 9;
} // namespace bmp

// Reads a 24-bit uncompressed BMP (bottom-up or top-down) into three planes
// of byte values 0..255, row 0 at the top. Throws std::bad_alloc when a
// plane cannot be sized; a header that declares more than the program's
// limits is refused with picture::TooLarge (11) and the declared size.
// Only a regular file is read: a FIFO or device is refused with status 1
// without blocking. A failure has its status, and the file and the system's
// reason beside it when there is one ("cannot read: Permission denied");
// the reason stays empty when the status says it all ("Not bmp file").
Result<void> ReadBmp(const std::filesystem::path& path, FloatPlane& red, FloatPlane& green, FloatPlane& blue);

// Writes three equally sized planes as a top-down 24-bit BMP through the
// output writer (io/OutputFile.h), so a failed write never damages an
// existing file. Status 1 when the destination cannot be created (missing
// folder, not a regular file, no permission), 9 when writing it failed, the
// reason beside it; planes of different sizes fail with the status unset.
// With `together`, the picture is committed together with the outputs staged
// there before (none changes if one fails), and the set is empty afterwards.
// The result's notes are the commit's as WritePicture gives them.
Result<void> WriteBmp(const std::filesystem::path& path, const FloatPlane& red, const FloatPlane& green,
                      const FloatPlane& blue, OutputSet* together = nullptr);

// The BMP's bytes for equally sized planes, written to `fd` (an output's
// content, see ContentWriter: a failure gives the reason alone).
Result<void> WriteBmpContent(int fd, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue);

const char* BmpStatusMessage(BmpStatus status);

} // namespace sorvane
