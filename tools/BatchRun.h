#pragma once

#include "tools/BatchOptions.h"

#include <filesystem>
#include <ostream>

namespace sorvane::batch {

// Load, filter, optional float map, save: the window's path through the
// image state, with messages on `err`. Returns the exit status.
int RunBatch(const BatchOptions& options, std::ostream& err);

// Prints "<status> <message>" for the file ("0 Ok WxH" on success) on `out`.
int RunInfo(const std::filesystem::path& file, std::ostream& out);

} // namespace sorvane::batch
