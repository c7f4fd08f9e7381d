#pragma once

#include "tools/BatchOptions.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace sorvane::batch {

// The input pictures: files as given, folders as the pictures directly in
// them (readable extensions, hidden files left out), sorted by path with
// duplicates removed. A path that is neither is kept, so that it fails and
// is reported like any unreadable picture.
std::vector<std::filesystem::path> ListInputs(const std::vector<std::filesystem::path>& inputs);

// Part `index` of `count` of a sorted list: every count-th entry from
// `index`. The parts are disjoint and together cover the list, whatever the
// machine that computes them.
std::vector<std::filesystem::path> ShardOf(const std::vector<std::filesystem::path>& sorted, std::int32_t index,
                                           std::int32_t count);

// DIR/<name without extension><suffix>.<format, else the input's extension>.
std::filesystem::path OutputPathFor(const std::filesystem::path& input, const ManyOptions& many);

// Filters every picture of the shard into the output folder, `many.jobs` at
// once with the threads shared out. Failures are reported on `err` and the
// rest goes on; a progress bar (when `filter.progress`) and a summary line
// go to `err`. Returns 0, or 1 when any picture failed.
int RunMany(const BatchOptions& filter, const ManyOptions& many, std::ostream& err);

} // namespace sorvane::batch
