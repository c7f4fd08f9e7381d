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
// read). A JPEG's EXIF block is taken byte for byte.
bool ReadMetadataBlocks(const std::filesystem::path& path, PictureMetadata& metadata);

// Puts the blocks into `encoded`, a complete file just written, with the
// EXIF orientation set to normal and the pixel size set to width x height.
// A block the format cannot hold is left out and named in `notes`. False
// with `why` set when the file cannot be rewritten.
bool WriteMetadataBlocks(std::string& encoded, const PictureMetadata& metadata, std::int32_t width,
                         std::int32_t height, std::string& notes, std::string& why);

} // namespace sorvane::formats
