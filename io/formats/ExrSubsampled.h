// OpenEXR pictures with subsampled channels (luminance and chroma: Y, RY,
// BY), read here through OpenEXR's RGBA interface, which makes them RGB:
// OpenImageIO 2.4.7 refuses every subsampled channel.
// (Debian 12's libopenimageio2.4 2.4.7.1+dfsg-2. PackagedReaderFaults in
// tests/io/formats fails once the packaged reader reads these files right.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

struct SubsampledExr {
    std::int32_t width = 0, height = 0;
    std::int32_t channels = 0; // 1 grey (luminance only), 2 with alpha, 3 RGB, 4 RGBA
};

// Whether the file's first part has a subsampled channel. False for a file
// OpenEXR cannot open (OpenImageIO's reader then says why).
bool IsSubsampledExr(const std::filesystem::path& path);

// Reads the header: false, with why in words that follow "Cannot read
// <file>: ", for subsampled channels other than luminance and chroma.
bool ReadSubsampledExrLayout(const std::filesystem::path& path, SubsampledExr& exr, std::string& why);

// The whole data window as 32-bit floats, `channels` a pixel, top row first.
bool ReadSubsampledExrPixels(const std::filesystem::path& path, const SubsampledExr& exr, std::vector<float>& samples,
                             std::string& why);

} // namespace sorvane::formats
