#include "tools/MultiBatch.h"
#include "core/AsciiText.h"

#include "filter/ThreadPolicy.h"
#include "io/PictureFile.h"
#include "io/SizeGuard.h"
#include "tools/BatchRun.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <sstream>

namespace sorvane::batch {

namespace fs = std::filesystem;

namespace {

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725.4 gives "1:02:05".
std::string Clock(double seconds)
{
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// One line redrawn in place on the terminal.
std::string ProgressBar(std::size_t done, std::size_t total, double elapsed)
{
    constexpr int kWidth = 30;
    const int filled = total == 0 ? kWidth : int(double(done) / double(total) * kWidth);
    std::string bar = "\r\033[K[" + std::string(std::size_t(filled), '#') +
                      std::string(std::size_t(kWidth - filled), ' ') + "] " + std::to_string(done) + "/" +
                      std::to_string(total) + "  elapsed " + Clock(elapsed);
    if (done > 0 && done < total)
        bar += "  left " + Clock(elapsed / double(done) * double(total - done));
    return bar;
}

} // namespace

std::vector<fs::path> ListInputs(const std::vector<fs::path>& inputs)
{
    // By the extensions the program knows, not by the formats the module
    // lists: a module that cannot be loaded must fail the pictures, not hide them.
    const auto& known = KnownPictureExtensions();
    std::vector<fs::path> list;
    for (const fs::path& input : inputs) {
        std::error_code ec;
        if (!fs::is_directory(input, ec)) {
            list.push_back(input);
            continue;
        }
        for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& file = it->path();
            const std::string name = file.filename().string();
            std::string ext = AsciiLower(file.extension().string());
            if (!ext.empty())
                ext.erase(0, 1);
            // Folders inside are left out; anything else with a picture's
            // name is listed, so that one that cannot be read is reported.
            std::error_code fileError;
            if (name.empty() || name[0] == '.' || it->is_directory(fileError) ||
                !std::binary_search(known.begin(), known.end(), ext))
                continue;
            list.push_back(file);
        }
        // A folder that cannot be listed (or not to its end) is reported
        // through the folder itself: reading it fails with the reason.
        if (ec)
            list.push_back(input);
    }
    std::sort(list.begin(), list.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Takes every count-th picture from a zero-based index: shard 1 of 3 over 8 pictures gets 1, 4 and
// 7. Indices 0 to count - 1 together cover the list without overlap. A count of zero or less gives
// an empty part.
std::vector<fs::path> ShardOf(const std::vector<fs::path>& sorted, std::int32_t index, std::int32_t count)
{
    std::vector<fs::path> part;
    for (std::size_t i = std::size_t(index); count > 0 && i < sorted.size(); i += std::size_t(count))
        part.push_back(sorted[i]);
    return part;
}

std::int32_t JobsFor(std::int32_t asked, std::size_t pictures, int cores, std::uint64_t availableBytes)
{
    std::uint64_t jobs = std::min<std::uint64_t>(std::uint64_t(std::max(asked, 1)), pictures);
    jobs = std::min<std::uint64_t>(jobs, std::uint64_t(std::max(cores, 1)));
    if (availableBytes != 0)
        jobs = std::min(jobs, availableBytes / kMemoryPerJob);
    return std::int32_t(std::max<std::uint64_t>(jobs, 1));
}

// The input's folder is dropped: in/cat.png with the default suffix and no format becomes
// cat_diffused.png in the output folder. Pictures of the same name from two folders therefore map
// to one output.
fs::path OutputPathFor(const fs::path& input, const ManyOptions& many)
{
    const std::string ext = many.format.empty() ? input.extension().string() : "." + many.format;
    return many.outputDir / (input.stem().string() + many.suffix + ext);
}

int RunMany(const BatchOptions& filter, const ManyOptions& many, std::ostream& err, const ManyWatch* watch)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::vector<fs::path> pictures = ShardOf(ListInputs(many.inputs), many.shardIndex, many.shardCount);

    // The non-throwing forms: a name too long, a loop of links or a parent
    // that cannot be searched is a message, not an exception.
    std::error_code ec, statError;
    fs::create_directories(many.outputDir, ec);
    if (!fs::is_directory(many.outputDir, statError)) {
        err << kToolName << ": cannot create the output folder " << many.outputDir.string() << ": "
            << (ec          ? ec.message()
                : statError ? statError.message()
                            : "not a folder")
            << std::endl;
        return kExitFailed;
    }

    // The machine's threads shared out between the pictures filtered at
    // once. The only place the thread count is handed on in this mode.
    const std::int32_t jobs = JobsFor(many.jobs, pictures.size(), MachineThreads(), AvailableMemory());
    const std::int32_t threadsPerPicture = ThreadsPerJob(ThreadsForRun(filter.threads), jobs);

    // Two inputs must not write the same output: the later one fails.
    std::vector<fs::path> outputs;
    std::vector<std::string> clashes(pictures.size());
    {
        std::set<std::string> taken;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            outputs.push_back(OutputPathFor(pictures[i], many));
            if (!taken.insert(outputs[i].lexically_normal().string()).second)
                clashes[i] = "its output " + outputs[i].string() + " is also that of an earlier input";
        }
    }

    std::mutex lock;
    std::size_t done = 0, failed = 0, skipped = 0, outOfMemory = 0, cancelled = 0;
    const auto report = [&](std::size_t index, const std::string& failure, bool skip, bool memory = false) {
        std::lock_guard<std::mutex> guard(lock);
        ++done;
        if (skip)
            ++skipped;
        if (memory)
            ++outOfMemory;
        if (!failure.empty()) {
            ++failed;
            if (filter.progress)
                err << "\r\033[K";
            // Messages that do not name the picture get its name in front.
            const std::string name = pictures[index].string();
            err << kToolName << ": ";
            if (failure.find(name) == std::string::npos)
                err << name << ": ";
            err << failure << '\n';
        }
        if (filter.progress)
            err << ProgressBar(done, pictures.size(), std::chrono::duration<double>(Clock::now() - start).count());
        err.flush();
        if (watch != nullptr && watch->finished)
            watch->finished(done, pictures.size(), pictures[index], failure);
    };
    const auto isCancelled = [&] {
        if (watch == nullptr || watch->cancel == nullptr || !watch->cancel->load())
            return false;
        std::lock_guard<std::mutex> guard(lock);
        ++cancelled;
        return true;
    };
    const auto workOn = [&](std::size_t i) {
        if (isCancelled())
            return;
        if (watch != nullptr && watch->started) {
            std::lock_guard<std::mutex> guard(lock);
            watch->started(pictures[i]);
        }
        if (!clashes[i].empty()) {
            report(i, clashes[i], false);
            return;
        }
        std::error_code existsError;
        if (!many.overwrite && fs::exists(fs::symlink_status(outputs[i], existsError))) {
            report(i, "", true);
            return;
        }
        BatchOptions one = filter;
        one.threads = threadsPerPicture;
        one.input = pictures[i];
        one.output = outputs[i];
        one.progress = false;
        one.floatOutput.clear();
        one.morePictures = true;
        std::ostringstream messages;
        const int status = RunBatch(one, messages);
        std::string failure;
        if (status != kExitOk) {
            // RunBatch's lines read "sorvane-batch: <message>"; keep the messages.
            std::istringstream lines(messages.str());
            const std::string prefix = std::string(kToolName) + ": ";
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind(prefix, 0) == 0)
                    line.erase(0, prefix.size());
                failure += (failure.empty() ? "" : "; ") + line;
            }
            if (failure.empty())
                failure = "failed";
        }
        report(i, failure, false, status == kExitOutOfMemory);
    };
    // An exception is a failure of its picture, never the end of the run;
    // running out of memory ends it with the tool's own status (main).
    const auto work = [&](std::size_t i) {
        try {
            workOn(i);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            report(i, e.what(), false);
        } catch (...) {
            report(i, "unexpected error", false);
        }
    };
    if (watch != nullptr && watch->listed)
        watch->listed(pictures.size());
    if (filter.progress)
        err << ProgressBar(0, pictures.size(), 0.0) << std::flush;
    if (jobs <= 1) {
        for (std::size_t i = 0; i < pictures.size(); ++i)
            work(i);
    } else {
        // `jobs` pictures at once, each taken when a thread comes free; every
        // picture's engine runs its own threads inside.
        tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                        std::max<std::size_t>(std::size_t(jobs), std::size_t(MachineThreads())));
        tbb::task_arena arena(jobs);
        arena.execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, pictures.size(), 1),
                [&](const tbb::blocked_range<std::size_t>& r) {
                    for (std::size_t i = r.begin(); i < r.end(); ++i)
                        work(i);
                },
                tbb::simple_partitioner());
        });
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    if (filter.progress)
        err << '\n';
    err << kToolName << ": " << pictures.size() << " pictures: " << (done - failed - skipped) << " written, " << skipped
        << " skipped (output exists), " << failed << " failed";
    if (outOfMemory != 0)
        err << " (" << outOfMemory << " out of memory)";
    if (cancelled != 0)
        err << ", " << cancelled << " cancelled";
    err << ", " << elapsed << " s" << std::endl;
    // Out of memory first: a script retries those with more memory or fewer
    // jobs, whatever else failed.
    if (outOfMemory != 0)
        return kExitOutOfMemory;
    return failed == 0 && cancelled == 0 ? kExitOk : kExitFailed;
}

} // namespace sorvane::batch
