// GIF pictures: the packaged GIF writer drops transparency and takes no grey.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::formats {

// Encodes 8-bit RGBA samples (w x h, top row first) as a GIF. A picture of
// at most 256 colours (255 with transparency) keeps them exactly; more are
// reduced to that many by median cut. With `transparency`, every pixel with
// alpha below 128 is given the palette's 256th entry, which the file marks
// transparent; without, alpha is not looked at. The bytes depend on the
// samples alone. False, with the reason, when the encoder fails.
bool EncodeGif(const std::uint8_t* rgba, std::int32_t w, std::int32_t h, bool transparency,
               std::vector<unsigned char>& gif, std::string& why);

} // namespace sorvane::formats
