#pragma once

#include "core/FloatPlane.h"
#include "io/OutputFile.h"

#include <filesystem>
#include <string>

namespace sorvane::batch {

// A name ending in .pfm (any case): a float map, whatever else the codecs
// would write under that extension (an 8-bit pixmap).
bool IsPfmPath(const std::filesystem::path& path);

// A Portable Float Map of three equally sized planes: "PF\n<w> <h>\n-1.0\n"
// (negative scale: little-endian), then float32 red, green, blue per pixel,
// bottom row first. The planes' own 0..255 values (--float-output), or with
// `unitScale` the picture's 0..1 samples, as every floating-point format is
// written and read.
// A failure gives the reason alone (an output's content, see ContentWriter).
Result<void> WritePfmContent(int fd, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                             bool unitScale = false);

// Writes the map to a temporary file of `set`, to be committed with the
// set's other outputs. Fails when the planes differ in size (reason "the
// colour planes differ in size") or the map cannot be written.
Result<void> StagePfm(OutputSet& set, const std::filesystem::path& target, const FloatPlane& red,
                      const FloatPlane& green, const FloatPlane& blue, bool unitScale = false);

// Stage and commit in one; the error's Message() is "<file>: <reason>" (the
// reason alone for planes of different sizes), the notes the writer's
// warnings as WritePicture gives them.
Result<void> WritePfm(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
                      const FloatPlane& blue, bool unitScale = false);

} // namespace sorvane::batch
