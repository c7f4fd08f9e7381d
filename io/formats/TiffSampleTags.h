// The first TIFF directory's tags that say what integer samples mean, which
// OpenImageIO does not pass on: the photometric interpretation and the
// declared sample range.
#pragma once

#include <filesystem>

namespace sorvane::formats {

struct TiffSampleTags {
    bool minIsWhite = false;
    // SMinSampleValue / SMaxSampleValue, else MinSampleValue /
    // MaxSampleValue: the lowest of the minima and the highest of the maxima
    // when given per sample.
    bool hasRange = false;
    double min = 0.0;
    double max = 0.0;
};

// False when the file is no TIFF or its first directory cannot be read
// (the tags then stay at their defaults).
bool ReadTiffSampleTags(const std::filesystem::path& path, TiffSampleTags& tags);

} // namespace sorvane::formats
