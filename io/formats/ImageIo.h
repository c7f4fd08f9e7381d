// What the picture-format module's files share: the program's hooks, the
// strip size, OpenImageIO's messages on one line and its sample types.
#pragma once

#include "io/FormatModule.h"
#include "core/AsciiText.h"

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::formats {

// The program's hooks, set by Connect.
extern Host g_host;

// Samples converted per strip: the decoded file never exists whole in memory
// beside the planes.
inline constexpr std::size_t kStripBytes = std::size_t(4) << 20;

// OpenImageIO's messages can run over several lines; one line reads better
// in a message box and on a terminal.
std::string OneLine(std::string text);
OIIO::TypeDesc TypeOf(SampleDepth depth);
// Every format OpenImageIO offers but BMP, read once.
const std::vector<FormatEntry>& Formats();

// The module's reader and writer (ImageIoRead.cpp, ImageIoWrite.cpp).
bool Read(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
          std::uint64_t extraBytesPerPixel);
// Read with the strips going to `host` rather than to the program's hooks:
// how a save reads its file back.
bool ReadWith(const Host& host, const std::filesystem::path& path, const std::string& format, Picture& picture,
              LoadResult& result, std::uint64_t extraBytesPerPixel);
// The format the program would read the file as (see Interface::recognise).
std::string Recognise(const std::filesystem::path& path, const std::string& preferred);
bool Encode(int fd, const std::string& format, const EncodeRequest& r, std::string& why);

} // namespace sorvane::formats
