#pragma once

#include "core/FloatPlane.h"

#include <filesystem>
#include <string>

namespace sorvane::batch {

// A Portable Float Map of three equally sized planes: "PF\n<w> <h>\n-1.0\n"
// (negative scale: little-endian), then float32 red, green, blue per pixel,
// bottom row first. The map goes to a temporary file beside the target, and
// Commit() renames it over the target, so the target is never half-written;
// a map that was not committed is removed.
class PendingPfm {
public:
    PendingPfm() = default;
    ~PendingPfm();
    PendingPfm(const PendingPfm&) = delete;
    PendingPfm& operator=(const PendingPfm&) = delete;

    // False with `error` set when the planes differ in size or the temporary
    // file cannot be written.
    bool Write(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
               const FloatPlane& blue, std::string& error);
    bool Commit(std::string& error);

private:
    std::string tempPath_;
    std::filesystem::path target_;
};

// Write and Commit in one.
bool WritePfm(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
              const FloatPlane& blue, std::string& error);

} // namespace sorvane::batch
