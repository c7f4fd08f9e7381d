#pragma once

// EXIF, XMP and IPTC carried from the loaded file to the saved one as the
// blocks they came in, through Exiv2. Part of the picture-format module.

#include "io/PictureFile.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace sorvane::formats {

// Fills metadata.exif, .xmp and .iptc from the file; false when Exiv2 cannot
// read the file's metadata (the caller then keeps what the codec library
// read). A JPEG's EXIF block is taken byte for byte, and its segments as
// ReadJpegSegments reads them.
bool ReadMetadataBlocks(const std::filesystem::path& path, PictureMetadata& metadata);

// Puts the blocks into `encoded`, a complete file just written, with the
// EXIF orientation set to normal and the pixel size set to width x height.
// Leaves a JPEG alone: it gets its segments from PutJpegSegments
// (io/formats/JpegSegments.h).
// A block the format cannot hold is left out and named in `notes`. False
// with `why` set when the file cannot be rewritten.
bool WriteMetadataBlocks(std::string& encoded, const PictureMetadata& metadata, std::int32_t width, std::int32_t height,
                         std::string& notes, std::string& why);

// The XMP packet with its orientation set to normal and its pixel size
// (where it has one) to width x height, each value in its place.
std::string UprightXmp(const std::string& packet, std::int32_t width, std::int32_t height);

// The IPTC records as a Photoshop resource block (for a JPEG's APP13
// segment, after its "Photoshop 3.0" name); empty when they do not parse.
std::string PhotoshopIptc(const std::string& iptc);

} // namespace sorvane::formats
