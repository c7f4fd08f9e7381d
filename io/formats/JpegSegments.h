#pragma once

// A JPEG's APPn and COM segments carried from the loaded file to a saved
// JPEG as they came, changed in place only where the saved picture differs.
// Part of the picture-format module.

#include "io/FormatModule.h"
#include "io/PictureFile.h"

#include <filesystem>
#include <string>

namespace sorvane::formats {

// Fills metadata.jpegSegments and .jpegTrailer from a JPEG file; leaves them
// empty for any other file.
void ReadJpegSegments(const std::filesystem::path& path, PictureMetadata& metadata);

// `jpeg` is the file the encoder just wrote for the request's picture. Where
// the loaded file was a JPEG, its segments replace the encoder's, with the
// EXIF orientation set to normal, the pixel size and the thumbnail made for
// the saved picture, the MPF offsets for the new file (its further pictures
// appended) and the Adobe transform flag of the encoder's. Otherwise the
// encoder's segments stay but for an EXIF block, and the loaded EXIF block,
// XMP packet and IPTC records go in. What is left out is named in `notes`.
// False with `why` when `jpeg` is not a file it can take apart.
bool PutJpegSegments(std::string& jpeg, const EncodeRequest& request, std::string& notes, std::string& why);

// For another format than JPEG: the loaded JPEG's segments it cannot hold
// (comments, Photoshop resources beyond IPTC, MPF pictures, ...), named as
// "the comment, the MPF pictures after the first"; empty when none.
std::string JpegSegmentsLeftOut(const PictureMetadata& metadata);

} // namespace sorvane::formats
