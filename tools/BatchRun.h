#pragma once

#include "tools/BatchOptions.h"

#include <filesystem>
#include <ostream>

namespace sorvane::batch {

// Load, filter, optional float map, save: the window's path through the
// image state, with messages on `err`. Returns the exit status.
int RunBatch(const BatchOptions& options, std::ostream& err);
// RunBatch without setting the filter's thread count; several may run at once.
int RunPicture(const BatchOptions& options, std::ostream& err);

// Prints "<status> <message>" for the file on `out`: "0 Ok WxH" for a BMP,
// "0 Ok WxH <format> <n> channels (<layout>) <depth>[ orientation <k> ...]"
// for other formats, the size as the program shows it (upright).
int RunInfo(const std::filesystem::path& file, std::ostream& out);

// Thread count for the filter; 0 keeps the filter's own default.
void ApplyFilterThreads(std::int32_t threads);

} // namespace sorvane::batch
