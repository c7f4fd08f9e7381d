// The batch tool under failed allocations and interruptions, through its
// test-only build with hooks (BatchToolHooks.cpp).
#include "TestFiles.h"
#include "ToolProcess.h"
#include "io/PictureFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef SORVANE_BATCH_HOOKED
#error "SORVANE_BATCH_HOOKED must name the hooked build of the tool"
#endif
#ifndef SORVANE_WRITE_FAULTS
#error "SORVANE_WRITE_FAULTS must name the preloaded library that fails writes"
#endif

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

using Env = testing::ToolEnv;

// A sanitizer build starts each process ten times slower: there the sweep
// takes every seventh allocation, still spread over every phase of the run.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kSweepStride = 7;
#else
constexpr long long kSweepStride = 1;
#endif
const std::vector<unsigned char> kKeep{'k', 'e', 'e', 'p'};

// Starts the hooked tool with stdout on .stdout and stderr on .stderr in `dir`.
pid_t Spawn(const TempDir& dir, const std::vector<std::string>& args, const Env& env)
{
    return testing::SpawnTool(SORVANE_BATCH_HOOKED, dir, args, env);
}

struct Outcome {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

Outcome Finish(const TempDir& dir, pid_t pid)
{
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome o;
    if (WIFEXITED(wstatus))
        o.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        o.signal = WTERMSIG(wstatus);
    testing::ReadToolOutput(dir, o.out, o.err);
    return o;
}

std::vector<std::string> Entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Fails every allocation of the tool's main in turn, the command line's
// included. Each run must end either with "Out of memory." and status 3,
// every output untouched, or as if nothing had failed (a failure the code
// recovers from); never with an abort, a crash or another message. A batch
// may also report its picture out of memory and end with its summary, still
// with status 3. The
// filter runs on one thread: the threading runtime's own allocations do not
// go through operator new and are not part of this sweep.
TEST(BatchAllocationSweep, EveryFailedAllocationEndsInOutOfMemoryOrCompletion)
{
    // In memory where there is such a folder: hundreds of runs, each fsyncing its outputs.
    TempDir dir(std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path());
    const auto input = dir / "in.bmp", out = dir / "out.bmp", pfm = dir / "out.pfm";
    const auto many = dir / "in_diffused.bmp"; // what --output-dir writes for in.bmp
    WriteBytes(input, BmpBytes(5, 4, PatternPixels(5, 4)));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::filesystem::path writes; // the output that changes, if any
    } commands[] = {
        {"run",
         {input.string(), out.string(), "--iterations", "2", "--float-output", pfm.string(), "--threads", "1"},
         out},
        {"missing input", {(dir / "missing.bmp").string(), out.string(), "--threads", "1"}, {}},
        {"info", {"--info", input.string()}, {}},
        {"batch",
         {"--output-dir", dir.path().string(), "--overwrite", "--jobs", "1", "--threads", "1", "--no-progress",
          input.string()},
         many},
    };
    const std::filesystem::path outputs[] = {out, pfm, many};
    const auto keepAll = [&] {
        for (const auto& o : outputs)
            WriteBytes(o, kKeep);
    };
    const auto readAll = [&] {
        std::vector<std::vector<unsigned char>> bytes;
        for (const auto& o : outputs)
            bytes.push_back(ReadBytes(o));
        return bytes;
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        keepAll();
        const Outcome reference =
            Finish(dir, Spawn(dir, command.args, {{"SORVANE_TEST_ALLOCATION_COUNT", (dir / ".count").string()}}));
        const auto countText = ReadBytes(dir / ".count");
        const long long count = std::stoll(std::string(countText.begin(), countText.end()));
        ASSERT_GT(count, 10);
        const auto referenceOutputs = readAll();
        if (!command.writes.empty()) {
            ASSERT_EQ(reference.status, 0) << reference.err;
            ASSERT_NE(ReadBytes(command.writes), kKeep);
        }
        // The picture's failure in a batch: its line, then the summary.
        const std::string pictureOutOfMemory = "sorvane-batch: " + input.string() + ": Out of memory.\n";

        int outOfMemory = 0;
        // Every allocation (or every kSweepStride-th), the last one, and one past it: no failure.
        std::vector<long long> failAt;
        for (long long k = 0; k < count; k += kSweepStride)
            failAt.push_back(k);
        failAt.insert(failAt.end(), {count - 1, count});
        for (const long long k : failAt) {
            keepAll();
            const Outcome o =
                Finish(dir, Spawn(dir, command.args, {{"SORVANE_TEST_FAIL_ALLOCATION", std::to_string(k)}}));
            if (o.status == 3) {
                ++outOfMemory;
                const bool endsOutOfMemory =
                    o.err.size() >= 30 && o.err.compare(o.err.size() - 30, 30, "sorvane-batch: Out of memory.\n") == 0;
                const bool summarised = o.err.find(pictureOutOfMemory) != std::string::npos &&
                                        o.err.find(" 1 failed (1 out of memory), ") != std::string::npos;
                EXPECT_TRUE(endsOutOfMemory || (command.writes == many && summarised))
                    << "allocation " << k << ": " << o.err;
                for (const auto& output : outputs)
                    EXPECT_EQ(ReadBytes(output), kKeep) << "allocation " << k << ": " << output;
            } else {
                EXPECT_EQ(o.status, reference.status)
                    << "allocation " << k << " (signal " << o.signal << "): " << o.err;
                // A batch's summary gives its time.
                const std::regex seconds("[0-9]+\\.[0-9]+ s\n");
                EXPECT_EQ(std::regex_replace(o.err, seconds, "T s\n"),
                          std::regex_replace(reference.err, seconds, "T s\n"))
                    << "allocation " << k;
                EXPECT_EQ(o.out, reference.out) << "allocation " << k;
                EXPECT_EQ(readAll(), referenceOutputs) << "allocation " << k;
            }
            if (::testing::Test::HasFailure())
                break; // one failing allocation is enough to look at
        }
        EXPECT_GT(outOfMemory, 0);
    }
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{".count", ".stderr", ".stdout", "in.bmp",
                                                             "in_diffused.bmp", "out.bmp", "out.pfm"}));
}

// A run stopped by a signal while its temporary file has a name (the moment
// before it is renamed into place) leaves the old outputs, or none if there
// were none, and no temporary file.
TEST(BatchInterrupt, SignalWhileTheTemporaryExistsLeavesOnlyTheOldOutputs)
{
    const struct {
        const char* name;
        bool unnamedTemporaries; // O_TMPFILE: named only to replace an existing file
        bool oldOutputs;
        int signal;
    } cases[] = {
        {"unnamed temporaries, outputs replaced, SIGINT", true, true, SIGINT},
        {"named temporaries, outputs replaced, SIGTERM", false, true, SIGTERM},
        {"named temporaries, new outputs, SIGHUP", false, false, SIGHUP},
        {"named temporaries, new outputs, SIGINT", false, false, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto input = dir / "in.bmp", out = dir / "out.bmp", pfm = dir / "out.pfm";
        WriteBytes(input, BmpBytes(5, 4, PatternPixels(5, 4)));
        if (c.oldOutputs) {
            WriteBytes(out, kKeep);
            WriteBytes(pfm, kKeep);
        }
        Env env{{"SORVANE_TEST_PAUSE_BEFORE_RENAME", "1"}};
        if (!c.unnamedTemporaries)
            env.emplace_back("SORVANE_TEST_NO_TMPFILE", "1");
        const pid_t pid =
            Spawn(dir, {input.string(), out.string(), "--float-output", pfm.string(), "--threads", "1"}, env);
        bool temporarySeen = false;
        for (int i = 0; i < 2000 && !temporarySeen; ++i) {
            for (const std::string& name : Entries(dir.path()))
                temporarySeen |= name.rfind(".sorvane-", 0) == 0;
            if (!temporarySeen)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(temporarySeen);
        ::kill(pid, c.signal);
        const Outcome o = Finish(dir, pid);
        EXPECT_EQ(o.signal, c.signal) << "the signal's own action ends the run; exit " << o.status << ": " << o.err;
        std::vector<std::string> expected{".stderr", ".stdout", "in.bmp"};
        if (c.oldOutputs) {
            expected = {".stderr", ".stdout", "in.bmp", "out.bmp", "out.pfm"};
            EXPECT_EQ(ReadBytes(out), kKeep);
            EXPECT_EQ(ReadBytes(pfm), kKeep);
        }
        EXPECT_EQ(Entries(dir.path()), expected);
    }
}

// The threads a test run may use: 2, or fewer by SORVANE_TEST_MAX_THREADS
// (the emulated and sanitizer runs keep to one).
int TestThreads()
{
    if (const char* text = std::getenv("SORVANE_TEST_MAX_THREADS"); text != nullptr && *text != '\0')
        return std::clamp(std::atoi(text), 1, 2);
    return 2;
}

bool HasTemporary(const std::filesystem::path& folder)
{
    for (const std::string& name : Entries(folder))
        if (name.rfind(".sorvane-", 0) == 0)
            return true;
    return false;
}

// Each signal, many times, at random moments of a multi-threaded run:
// reading, filtering, staging (a named temporary being created, with the
// creation slowed down to widen the moment between creating and registering
// it), committing. Whichever thread the signal reaches, the run ends by the
// signal (or completes, when it came too late) and leaves each output
// complete, old or new, and no temporary.
TEST(BatchInterrupt, SignalsAtRandomMomentsLeaveCompleteOutputsAndNoTemporary)
{
    TempDir dir;
    const auto input = dir / "in.bmp", out = dir / "out.bmp", pfm = dir / "out.pfm";
    // Large enough that each phase lasts a while, small enough for many runs.
    WriteBytes(input, BmpBytes(768, 512, PatternPixels(768, 512)));
    const std::vector<std::string> args{input.string(), out.string(), "--float-output", pfm.string(),
                                        "--iterations", "1",          "--threads",      std::to_string(TestThreads())};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    constexpr int kRounds = 6;
    const struct {
        const char* name;
        bool unnamedTemporaries;
    } modes[] = {{"unnamed temporaries", true}, {"named temporaries", false}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        Env env{{"SORVANE_TEST_SLOW_TEMPORARIES", "15000"}};
        if (!mode.unnamedTemporaries)
            env.emplace_back("SORVANE_TEST_NO_TMPFILE", "1");
        // The new outputs, and how long a whole run takes (old outputs
        // replaced: in both modes a named temporary then exists).
        WriteBytes(out, kKeep);
        WriteBytes(pfm, kKeep);
        const auto start = std::chrono::steady_clock::now();
        const Outcome reference = Finish(dir, Spawn(dir, args, env));
        const auto span =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(reference.status, 0) << reference.err;
        const auto newOut = ReadBytes(out), newPfm = ReadBytes(pfm);
        ASSERT_NE(newOut, kKeep);
        std::uniform_int_distribution<long long> moment(0, span.count() * 11 / 10);
        int ended = 0;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            for (int round = 0; round < kRounds; ++round) {
                const bool oldOutputs = round % 2 == 0;
                std::filesystem::remove(out);
                std::filesystem::remove(pfm);
                if (oldOutputs) {
                    WriteBytes(out, kKeep);
                    WriteBytes(pfm, kKeep);
                }
                const long long at = moment(random);
                SCOPED_TRACE(::testing::Message()
                             << "signal " << sig << " after " << at << " us, old outputs " << oldOutputs);
                const pid_t pid = Spawn(dir, args, env);
                std::this_thread::sleep_for(std::chrono::microseconds(at));
                ::kill(pid, sig);
                const Outcome o = Finish(dir, pid);
                if (o.signal == sig)
                    ++ended;
                else
                    EXPECT_EQ(o.status, 0) << "signal " << o.signal << ": " << o.err;
                for (const auto& [path, fresh] : {std::pair{out, newOut}, std::pair{pfm, newPfm}}) {
                    if (std::filesystem::exists(path)) {
                        const auto now = ReadBytes(path);
                        EXPECT_TRUE(now == fresh || (oldOutputs && now == kKeep)) << path << ": a partial output";
                    } else {
                        EXPECT_FALSE(oldOutputs) << path << ": the old output went";
                    }
                }
                EXPECT_FALSE(HasTemporary(dir.path())) << "a temporary was left";
                if (HasTemporary(dir.path()))
                    for (const std::string& name : Entries(dir.path()))
                        if (name.rfind(".sorvane-", 0) == 0)
                            std::filesystem::remove(dir / name);
            }
        }
        EXPECT_GT(ended, 0) << "no signal came in time to end a run";
    }
}

// A folder that cannot be synced is a failed write, found before anything
// is put in place: the old output stays. Should only the sync after the
// rename fail, the new file is in place: the run succeeds with a warning.
TEST(BatchWriteFailures, EachFailureIsReportedAsAFailedWrite)
{
    const struct {
        const char* name;
        Env env;
        bool oldOutput;
        int status;
        const char* message; // after the output's name
        const char* output = "out.bmp";
    } cases[] = {
        {"folder sync fails", {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "1"}}, true, 1, ": cannot write: Input/output error"},
        {"folder sync fails, new output",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "1"}},
         false,
         1,
         ": cannot write: Input/output error"},
        {"folder sync fails, named temporaries",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "1"}, {"SORVANE_TEST_NO_TMPFILE", "1"}},
         true,
         1,
         ": cannot write: Input/output error"},
        {"folder sync fails after the rename",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}},
         true,
         0,
         ": written, but its folder could not be synced (Input/output error)"},
        {"folder sync fails after the link, new output",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}},
         false,
         0,
         ": written, but its folder could not be synced (Input/output error)"},
        {"folder sync fails after the rename, named temporaries",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}, {"SORVANE_TEST_NO_TMPFILE", "1"}},
         true,
         0,
         ": written, but its folder could not be synced (Input/output error)"},
        {"folder sync fails after the rename, float map",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}},
         true,
         0,
         ": written, but its folder could not be synced (Input/output error)",
         "out.pfm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto input = dir / "in.bmp", out = dir / c.output;
        WriteBytes(input, BmpBytes(5, 4, PatternPixels(5, 4)));
        if (c.oldOutput)
            WriteBytes(out, kKeep);
        const Outcome o =
            Finish(dir, Spawn(dir, {input.string(), out.string(), "--threads", "1", "--iterations", "0"}, c.env));
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(out.string() + c.message), std::string::npos) << o.err;
        if (c.status == 0)
            EXPECT_EQ(ReadBytes(out).size(), out.extension() == ".pfm" ? 12u + 5 * 4 * 12 : 54u + 4 * 16)
                << "the new picture is in place";
        else if (c.oldOutput)
            EXPECT_EQ(ReadBytes(out), kKeep) << "nothing was put in place";
        else
            EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(HasTemporary(dir.path()));
    }
}

// One write of a save fails (EIO or ENOSPC), in the tool or in the format
// helper, at every point of the save in turn: the write() of a codec, of
// its stdio stream, of the metadata and of the BMP writer, and the fsync.
// Each run either saves a file that loads as the picture saved without a
// fault, or fails with status 1 and "cannot write", the old file as it was
// and no temporary left. One row per writable format (the codecs in the
// helper), and a few with the codecs in the tool itself.
struct WriteFaultCase {
    const char* ext;
    bool inProcess;
};
void PrintTo(const WriteFaultCase& c, std::ostream* os)
{
    *os << c.ext << (c.inProcess ? " in process" : "");
}
class WriteFaults : public ::testing::TestWithParam<WriteFaultCase> {};

// Every format the program writes, by an extension of its own.
const WriteFaultCase kWriteFaultCases[] = {
    {"bmp", false},   {"png", false}, {"tif", false},  {"tga", false},  {"jpg", false}, {"webp", false},
    {"gif", false},   {"exr", false}, {"hdr", false},  {"ppm", false},  {"sgi", false}, {"dpx", false},
    {"ico", false},   {"jp2", false}, {"heic", false}, {"fits", false}, {"iff", false}, {"rla", false},
    {"zfile", false}, {"png", true},  {"tif", true},   {"tga", true},   {"exr", true},
};

TEST(WriteFaultTable, HoldsEveryWritableFormat)
{
    std::set<std::string> table;
    for (const WriteFaultCase& c : kWriteFaultCases)
        table.insert(OutputFormatForPath(std::string("x.") + c.ext, ""));
    for (const std::string& ext : WritableExtensions())
        EXPECT_EQ(table.count(OutputFormatForPath("x." + ext, "")), 1u) << ext;
}

TEST_P(WriteFaults, EachFailedWriteFailsTheSaveOrChangesNothing)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the preloaded library cannot come before the thread sanitizer's runtime";
#endif
    const std::string ext = GetParam().ext;
    TempDir dir;
    const auto input = dir / "in.bmp";
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "ref");
    const auto out = dir / "out" / ("o." + ext), reference = dir / "ref" / ("o." + ext);
    const auto counter = dir / ".count";
    WriteBytes(input, BmpBytes(40, 36, PatternPixels(40, 36)));
    const auto run = [&](const std::filesystem::path& destination, long long failAt, int error) {
        WriteBytes(counter, {});
        Env env{{"LD_PRELOAD", SORVANE_WRITE_FAULTS},
                {"SORVANE_FAULT_FOLDER", destination.parent_path().string()},
                {"SORVANE_FAULT_COUNTER", counter.string()},
                {"SORVANE_FAULT_AT", std::to_string(failAt)},
                {"SORVANE_FAULT_ERRNO", std::to_string(error)}};
#if defined(__SANITIZE_ADDRESS__)
        env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
#endif
        if (GetParam().inProcess)
            env.emplace_back("SORVANE_FORMATS_IN_PROCESS", "1");
        const Outcome o = Finish(dir, Spawn(dir, {input.string(), destination.string(), "--threads", "1"}, env));
        const auto count = ReadBytes(counter);
        long long n = 0;
        if (count.size() == sizeof n)
            std::memcpy(&n, count.data(), sizeof n);
        return std::make_pair(o, n);
    };
    // The save without a fault, its writes counted.
    const auto [clean, writes] = run(reference, 0, 0);
    ASSERT_EQ(clean.signal, 0);
    const bool saves = clean.status == 0;
    if (saves) {
        ASSERT_GT(writes, 0) << "no write of the save was seen";
    } else {
        // A format that cannot hold this picture: every run must fail alike.
        EXPECT_EQ(clean.status, 1) << clean.err;
    }
    Result<Picture> wanted = saves ? LoadPicture(reference) : Result<Picture>(PictureError{});
    if (saves) {
        ASSERT_TRUE(wanted) << PictureStatusText(wanted.error());
    }

    // Every write, or 24 spread over them and the last two, and one past them.
    std::vector<long long> points;
    const long long spread = std::min<long long>(writes, 24);
    for (long long i = 0; i < spread; ++i)
        points.push_back(1 + i * writes / std::max<long long>(spread, 1));
    points.insert(points.end(), {writes - 1, writes, writes + 1});
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    int failed = 0;
    const std::vector<unsigned char> old{'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const long long at = points[i];
        if (at < 1)
            continue;
        const int error = i % 2 == 0 ? EIO : ENOSPC;
        SCOPED_TRACE("write " + std::to_string(at) + " of " + std::to_string(writes) + " fails with " +
                     std::strerror(error));
        WriteBytes(out, old);
        const Outcome o = run(out, at, error).first;
        ASSERT_EQ(o.signal, 0) << o.err;
        EXPECT_EQ(Entries(dir / "out"), std::vector<std::string>{out.filename().string()}) << "a temporary was left";
        if (o.status == 0) {
            EXPECT_TRUE(saves) << "saved only when a write failed";
            Result<Picture> got = LoadPicture(out);
            ASSERT_TRUE(got) << "reported as saved, but " << PictureStatusText(got.error());
            EXPECT_EQ(got->format.channels, wanted->format.channels);
            EXPECT_EQ(got->format.depth, wanted->format.depth);
            const FloatPlane* g[] = {&got->red, &got->green, &got->blue, &got->alpha};
            const FloatPlane* w[] = {&wanted->red, &wanted->green, &wanted->blue, &wanted->alpha};
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(g[c]->width, w[c]->width) << "plane " << c;
                ASSERT_EQ(g[c]->height, w[c]->height) << "plane " << c;
                EXPECT_TRUE(std::equal(g[c]->data.get(), g[c]->data.get() + g[c]->count(), w[c]->data.get()))
                    << "reported as saved, but plane " << c << " differs";
            }
        } else {
            ++failed;
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_NE(o.err.find(out.string() + ": cannot write: "), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("cannot write: cannot write"), std::string::npos) << o.err;
            EXPECT_EQ(ReadBytes(out), old) << "the old file was changed: " << o.err;
        }
        if (::testing::Test::HasFailure())
            break; // one failing point is enough to look at
    }
    if (saves) {
        EXPECT_GT(failed, 0) << "no failed write made the save fail";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, WriteFaults, ::testing::ValuesIn(kWriteFaultCases),
                         [](const ::testing::TestParamInfo<WriteFaultCase>& info) {
                             return std::string(info.param.ext) + (info.param.inProcess ? "_in_process" : "");
                         });

} // namespace
} // namespace sorvane
