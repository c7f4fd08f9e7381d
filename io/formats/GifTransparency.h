// GIF pictures with transparent pixels, which the packaged GIF writer drops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::formats {

// Encodes 8-bit RGBA samples (w x h, top row first) as a GIF: the colours
// reduced to 255 by median cut, and every pixel with alpha below 128 given
// the palette's 256th entry, which the file marks transparent. False, with
// the reason, when the encoder fails.
bool EncodeGifWithTransparency(const std::uint8_t* rgba, std::int32_t w, std::int32_t h,
                               std::vector<unsigned char>& gif, std::string& why);

} // namespace sorvane::formats
