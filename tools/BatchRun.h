#pragma once

#include "tools/BatchOptions.h"

#include <filesystem>
#include <ostream>
#include <string>

namespace sorvane::batch {

// Load, filter, optional float map, save: the window's path through the
// image state, with messages on `err`. Returns the exit status.
// Each run has its own image state and filter engine, so several may run at once.
int RunBatch(const BatchOptions& options, std::ostream& err);

// Empty, or the usage error (without the tool's name) when an output is the
// same file as the input or as the other output.
std::string CheckFiles(const BatchOptions& options);

// Prints "<status> <message>" for the file on `out`: "0 Ok WxH" for a BMP,
// "0 Ok WxH <format> <n> channels (<layout>) <depth>[ orientation <k> ...]"
// for other formats, the size as the program shows it (upright); on `err`
// the file and the system's reason when there is one.
int RunInfo(const std::filesystem::path& file, std::ostream& out, std::ostream& err);

} // namespace sorvane::batch
