#pragma once

#include "core/FloatPlane.h"
#include "io/OutputFile.h"

#include <filesystem>
#include <string>

namespace sorvane::batch {

// A Portable Float Map of three equally sized planes: "PF\n<w> <h>\n-1.0\n"
// (negative scale: little-endian), then float32 red, green, blue per pixel,
// bottom row first.
bool WritePfmContent(int fd, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                     std::string& error);

// Writes the map to a temporary file of `set`, to be committed with the
// set's other outputs. False with `error` set when the planes differ in size
// (reason "the colour planes differ in size") or the map cannot be written.
bool StagePfm(OutputSet& set, const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
              const FloatPlane& blue, FileError& error);

// Stage and commit in one; `error` is "<file>: <reason>".
bool WritePfm(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
              const FloatPlane& blue, std::string& error);

} // namespace sorvane::batch
