#pragma once

#include "tools/BatchOptions.h"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace sorvane::batch {

// The input pictures: files as given, folders as the pictures directly in
// them (the extensions of KnownPictureExtensions, whether or not the format
// module loads; hidden files and folders left out), sorted by path with
// duplicates removed. A path that is neither, an entry that cannot be read
// and a folder that cannot be listed are kept, so that they fail and are
// reported like any unreadable picture.
std::vector<std::filesystem::path> ListInputs(const std::vector<std::filesystem::path>& inputs);

// Part `index` of `count` of a sorted list: every count-th entry from
// `index`. The parts are disjoint and together cover the list, whatever the
// machine that computes them.
std::vector<std::filesystem::path> ShardOf(const std::vector<std::filesystem::path>& sorted, std::int32_t index,
                                           std::int32_t count);

// DIR/<name without extension><suffix>.<format, else the input's extension>.
std::filesystem::path OutputPathFor(const std::filesystem::path& input, const ManyOptions& many);

// Memory each job is given besides its picture's own: a format helper
// process with its codec libraries, and a small picture's planes.
inline constexpr std::uint64_t kMemoryPerJob = std::uint64_t(256) << 20;

// The pictures filtered at once: as asked, but no more than there are
// pictures, cores, and kMemoryPerJob in `availableBytes` (0: unknown, no
// such bound); at least one. A job holds at most one format helper, so this
// bounds the helpers too.
std::int32_t JobsFor(std::int32_t asked, std::size_t pictures, int cores, std::uint64_t availableBytes);

// Filters every picture of the shard into the output folder, JobsFor at
// once with the threads shared out. Failures are reported on `err` and the
// rest goes on; a progress bar (when `filter.progress`) and a summary line
// go to `err`. Returns 3 when any picture ran out of memory, else 1 when any
// failed, else 0.
int RunMany(const BatchOptions& filter, const ManyOptions& many, std::ostream& err);

} // namespace sorvane::batch
