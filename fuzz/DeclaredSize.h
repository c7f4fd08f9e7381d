#pragma once

// What the fuzz targets share: inputs whose BMP header declares a picture
// too large for the sanitizer's allocator are skipped. Larger declared sizes
// are legal and the reader must allocate them before reading, but under
// AddressSanitizer a failing or huge allocation aborts instead of throwing.

#include <cstddef>
#include <cstdint>

namespace sorvane::fuzz {

// Largest plane the targets let the reader allocate, in samples (16 MiB of
// floats per plane).
inline constexpr std::int64_t kMaxSamples = std::int64_t(1) << 22;

inline std::int32_t Int32At(const std::uint8_t* p)
{
    return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                        std::uint32_t(p[3]) << 24);
}

inline bool DeclaresTooMuch(const std::uint8_t* data, std::size_t size)
{
    if (size < 26)
        return false;
    const std::int64_t width = Int32At(data + 18);
    const std::int64_t height = Int32At(data + 22);
    const std::int64_t rows = height < 0 ? -height : height;
    // 2^31 rows never reaches the allocator: the reader refuses it first.
    if (width < 1 || rows < 1 || rows > INT32_MAX)
        return false;
    return width * rows > kMaxSamples;
}

} // namespace sorvane::fuzz
