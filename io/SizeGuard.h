#pragma once

// The one check of a picture's declared size that every reader makes before
// it allocates anything: the program's limits, the file's size and the
// memory available.

#include <cstdint>
#include <filesystem>
#include <string>

namespace sorvane {

// The limits of every reader.
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t(1) << 32;
inline constexpr std::int32_t kMaxPictureSide = INT32_MAX / 3; // the display buffer holds 3 floats a pixel

// What a file's header declares, and what reading it would take.
struct DeclaredSize {
    std::int64_t width = 0, height = 0;
    // Bytes of the samples as the file stores them, decompressed.
    std::uint64_t storedBytes = 0;
    // Most stored bytes a real file packs into one byte of its own: 1 for
    // uncompressed samples, large for a codec.
    std::uint64_t packing = 1;
    // Memory the read takes: decoded samples, planes and what the caller
    // builds from them.
    std::uint64_t memoryBytes = 0;
};

enum class SizeCheck {
    Fits,
    TooLarge,   // beyond the program's limits
    FileTooShort, // more than the file can hold: damaged, or a decompression bomb
};

// Checks `declared` for the file at `path` (its size, when it can be had).
// A file that cannot hold the picture is refused once the picture is large
// (256 MiB of samples); a smaller one is read and fails where it ends.
// Sets `reason` ("it declares 20000 x 20000 pixels in a file of only 60
// bytes") unless it fits. Throws std::bad_alloc when the memory available
// cannot hold memoryBytes, as a plane that cannot be sized would.
SizeCheck CheckDeclaredSize(const std::filesystem::path& path, const DeclaredSize& declared, std::string& reason);

// Bytes of memory the system can still give, or 0 when unknown.
std::uint64_t AvailableMemory();

} // namespace sorvane
