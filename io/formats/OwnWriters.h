// The module's own writers, for what the packaged writers cannot write:
// WebP with alpha, 16-bit PNM, grey FITS; and the 8-bit RGBA samples the
// WebP and GIF encoders take.
#pragma once

#include "io/formats/ImageIo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::formats {

// 8-bit RGBA samples of the picture, colours as they are (never multiplied
// by alpha), for the encoders that take them so.
std::vector<std::uint8_t> EightBitRgba(const EncodeRequest& request, std::int32_t colours);

// `opaque` is set when every alpha sample is 255: libwebp then leaves the
// alpha channel out, as the format allows.
bool EncodeWebpWithAlpha(int fd, const EncodeRequest& r, std::int32_t colours, bool& opaque, std::string& why);

// A binary PGM (one colour) or PPM of maximum value 65535: big-endian
// samples by the 16-bit rule, strip by strip after the header.
bool EncodeWidePnm(int fd, const EncodeRequest& r, std::int32_t colours, std::string& why);

// A grey FITS picture: the primary header (NAXIS 2), then the rows bottom
// row first, big-endian, 8-bit samples or 32-bit floats on 0..1, both
// padded to the format's 2880-byte blocks. Strip by strip after the header.
bool EncodeGreyFits(int fd, const EncodeRequest& r, bool floats, std::string& why);

} // namespace sorvane::formats
