// The sampling of a JPEG 2000 picture's first component on its reference
// grid, read from the codestream's SIZ marker: OpenImageIO gives a picture
// whose first component is sampled on fewer rows or columns than its grid
// the grid's size, with samples that are not the file's, where other
// decoders give the component's own size.
#pragma once

#include <filesystem>
#include <string>

namespace sorvane::formats {

// False, with why in words that follow "Cannot read <file>: ", when the
// first component is not sampled at every point of the grid. True also when
// the marker cannot be found (the decoder then says what is wrong).
bool Jpeg2000GridIsFull(const std::filesystem::path& path, std::string& why);

} // namespace sorvane::formats
