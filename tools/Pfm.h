#pragma once

#include "core/FloatPlane.h"
#include "io/OutputFile.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// A map of --float-output's kind (the planes' own values) written into the
// file open as `fd` one colour plane at a time, to the same bytes as
// WritePfmContent: the planes need not all be held at once. The header
// and the file's length come first; each plane's samples then go into
// their places. The first failure is kept, and ends the writing; out of
// memory throws std::bad_alloc.
class PfmByPlanes {
public:
    PfmByPlanes(int fd, std::int32_t width, std::int32_t height);
    // Plane `channel` (0 red, 1 green, 2 blue); with `everyChannel`, the
    // one plane of a grey picture in all three.
    void Put(int channel, const FloatPlane& plane, bool everyChannel = false);
    // Success once every channel is in and nothing failed; else the reason.
    Result<void> Finish() const;

private:
    int fd_;
    std::int32_t width_, height_;
    std::size_t headerBytes_ = 0;
    std::size_t rowBytes_ = 0;
    std::int32_t stripRows_ = 1;
    std::vector<unsigned char> strip_;
    unsigned channelsPut_ = 0;
    std::string error_;
};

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
