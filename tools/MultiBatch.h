#pragma once

#include "tools/BatchOptions.h"

#include <atomic>
#include <cstdint>
#include <functional>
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

// A run watched from elsewhere (the window's batch dialog). The callbacks
// are called from the run's threads, one at a time.
struct ManyWatch {
    // The pictures the run will go through, once before the first starts.
    std::function<void(std::size_t total)> listed;
    // A picture is taken up (it may still be skipped or fail at once).
    std::function<void(const std::filesystem::path& input)> started;
    // A picture is through: written, skipped or failed (`failure` its reason).
    std::function<void(std::size_t done, std::size_t total, const std::filesystem::path& input,
                       const std::string& failure)>
        finished;
    // Once set, no further picture is started; those being filtered are
    // finished and written whole. The summary counts the others as cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// Filters every picture of the shard into the output folder, JobsFor at
// once with the threads shared out. Failures are reported on `err` and the
// rest goes on; a progress bar (when `filter.progress`) and a summary line
// go to `err`. Returns 3 when any picture ran out of memory, else 1 when any
// failed, else 0.
// `watch` (may be null) is told of each picture and may cancel the run,
// which then returns kExitFailed unless memory ran out.
int RunMany(const BatchOptions& filter, const ManyOptions& many, std::ostream& err, const ManyWatch* watch = nullptr);

} // namespace sorvane::batch
