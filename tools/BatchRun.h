#pragma once

#include "tools/BatchOptions.h"

#include <filesystem>
#include <ostream>
#include <string>

namespace sorvane::batch {

// Load, filter, optional float map, save: the window's path through the
// image state, with messages on `err`. Returns the exit status.
int RunBatch(const BatchOptions& options, std::ostream& err);

// Empty, or the usage error (without the tool's name) when an output is the
// same file as the input or as the other output.
std::string CheckFiles(const BatchOptions& options);

// Prints "<status> <message>" for the file ("0 Ok WxH" on success) on `out`,
// and on `err` the file and the system's reason when there is one.
int RunInfo(const std::filesystem::path& file, std::ostream& out, std::ostream& err);

// Thread count for the filter; 0 keeps the filter's own default.
void ApplyFilterThreads(std::int32_t threads);

} // namespace sorvane::batch
