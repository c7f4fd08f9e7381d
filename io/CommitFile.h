#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace sorvane {

// Writes the content `produce` puts into the descriptor of a new temporary
// file beside `path`, and renames it over `path` only when produce succeeded
// and the data reached the disk. A failure leaves an existing file as it was
// and sets `error` to a message naming the file.
//
// This is a stand-in with a single caller (WritePicture): the project's
// shared atomic output writer replaces its body once that writer exists.
bool CommitEncodedFile(const std::filesystem::path& path,
                       const std::function<bool(int fd, std::string& error)>& produce, std::string& error);

} // namespace sorvane
