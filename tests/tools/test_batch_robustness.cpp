// The batch tool under failed allocations and interruptions, through its
// test-only build with hooks (BatchToolHooks.cpp).
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef SORVANE_BATCH_HOOKED
#error "SORVANE_BATCH_HOOKED must name the hooked build of the tool"
#endif

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

using Env = std::vector<std::pair<std::string, std::string>>;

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
    std::vector<std::string> argvText{SORVANE_BATCH_HOOKED};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = (dir / ".stdout").string(), errPath = (dir / ".stderr").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::unsetenv("SORVANE_THREADS");
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

struct Outcome {
    int status = -1;  // exit status, or -1 when ended by a signal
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
    const auto out = ReadBytes(dir / ".stdout"), err = ReadBytes(dir / ".stderr");
    o.out.assign(out.begin(), out.end());
    o.err.assign(err.begin(), err.end());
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
// both outputs untouched, or as if nothing had failed (a failure the code
// recovers from); never with an abort, a crash or another message. The
// filter runs on one thread: the threading runtime's own allocations do not
// go through operator new and are not part of this sweep.
TEST(BatchAllocationSweep, EveryFailedAllocationEndsInOutOfMemoryOrCompletion)
{
    // In memory where there is such a folder: hundreds of runs, each fsyncing its outputs.
    TempDir dir(std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path());
    const auto input = dir / "in.bmp", out = dir / "out.bmp", pfm = dir / "out.pfm";
    WriteBytes(input, BmpBytes(5, 4, PatternPixels(5, 4)));
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool writes;
    } commands[] = {
        {"run", {input.string(), out.string(), "--iterations", "2", "--float-output", pfm.string(), "--threads", "1"},
         true},
        {"missing input", {(dir / "missing.bmp").string(), out.string(), "--threads", "1"}, false},
        {"info", {"--info", input.string()}, false},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        WriteBytes(out, kKeep);
        WriteBytes(pfm, kKeep);
        const Outcome reference =
            Finish(dir, Spawn(dir, command.args, {{"SORVANE_TEST_ALLOCATION_COUNT", (dir / ".count").string()}}));
        const auto countText = ReadBytes(dir / ".count");
        const long long count = std::stoll(std::string(countText.begin(), countText.end()));
        ASSERT_GT(count, 10);
        const auto referenceOut = ReadBytes(out), referencePfm = ReadBytes(pfm);
        if (command.writes) {
            ASSERT_EQ(reference.status, 0) << reference.err;
            ASSERT_NE(referenceOut, kKeep);
        }

        int outOfMemory = 0;
        // Every allocation (or every kSweepStride-th), the last one, and one past it: no failure.
        std::vector<long long> failAt;
        for (long long k = 0; k < count; k += kSweepStride)
            failAt.push_back(k);
        failAt.insert(failAt.end(), {count - 1, count});
        for (const long long k : failAt) {
            WriteBytes(out, kKeep);
            WriteBytes(pfm, kKeep);
            const Outcome o = Finish(dir, Spawn(dir, command.args, {{"SORVANE_TEST_FAIL_ALLOCATION", std::to_string(k)}}));
            if (o.status == 3) {
                ++outOfMemory;
                EXPECT_TRUE(o.err.size() >= 30 && o.err.compare(o.err.size() - 30, 30, "sorvane-batch: Out of memory.\n") == 0)
                    << "allocation " << k << ": " << o.err;
                EXPECT_EQ(ReadBytes(out), kKeep) << "allocation " << k;
                EXPECT_EQ(ReadBytes(pfm), kKeep) << "allocation " << k;
            } else {
                EXPECT_EQ(o.status, reference.status) << "allocation " << k << " (signal " << o.signal << "): " << o.err;
                EXPECT_EQ(o.err, reference.err) << "allocation " << k;
                EXPECT_EQ(o.out, reference.out) << "allocation " << k;
                EXPECT_EQ(ReadBytes(out), referenceOut) << "allocation " << k;
                EXPECT_EQ(ReadBytes(pfm), referencePfm) << "allocation " << k;
            }
            if (::testing::Test::HasFailure())
                break;  // one failing allocation is enough to look at
        }
        EXPECT_GT(outOfMemory, 0);
    }
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{".count", ".stderr", ".stdout", "in.bmp", "out.bmp",
                                                             "out.pfm"}));
}

// A run stopped by a signal while its temporary file has a name (the moment
// before it is renamed into place) leaves the old outputs, or none if there
// were none, and no temporary file.
TEST(BatchInterrupt, SignalWhileTheTemporaryExistsLeavesOnlyTheOldOutputs)
{
    const struct {
        const char* name;
        bool unnamedTemporaries;  // O_TMPFILE: named only to replace an existing file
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
        const pid_t pid = Spawn(dir, {input.string(), out.string(), "--float-output", pfm.string(), "--threads", "1"}, env);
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
                                        "--iterations", "1", "--threads", std::to_string(TestThreads())};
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
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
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
                SCOPED_TRACE(::testing::Message() << "signal " << sig << " after " << at << " us, old outputs "
                                                << oldOutputs);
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
        const char* message;  // after the output's name
    } cases[] = {
        {"folder sync fails", {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "1"}}, true, 1, ": cannot write: Input/output error"},
        {"folder sync fails, new output", {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "1"}}, false, 1,
         ": cannot write: Input/output error"},
        {"folder sync fails, named temporaries",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "1"}, {"SORVANE_TEST_NO_TMPFILE", "1"}}, true, 1,
         ": cannot write: Input/output error"},
        {"folder sync fails after the rename", {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}}, true, 0,
         ": written, but its folder could not be synced (Input/output error)"},
        {"folder sync fails after the link, new output", {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}}, false,
         0, ": written, but its folder could not be synced (Input/output error)"},
        {"folder sync fails after the rename, named temporaries",
         {{"SORVANE_TEST_FAIL_FOLDER_FSYNC", "after-placing"}, {"SORVANE_TEST_NO_TMPFILE", "1"}}, true, 0,
         ": written, but its folder could not be synced (Input/output error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto input = dir / "in.bmp", out = dir / "out.bmp";
        WriteBytes(input, BmpBytes(5, 4, PatternPixels(5, 4)));
        if (c.oldOutput)
            WriteBytes(out, kKeep);
        const Outcome o = Finish(dir, Spawn(dir, {input.string(), out.string(), "--threads", "1", "--iterations", "0"},
                                            c.env));
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(out.string() + c.message), std::string::npos) << o.err;
        if (c.status == 0)
            EXPECT_EQ(ReadBytes(out).size(), 54u + 4 * 16) << "the new picture is in place";
        else if (c.oldOutput)
            EXPECT_EQ(ReadBytes(out), kKeep) << "nothing was put in place";
        else
            EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(HasTemporary(dir.path()));
    }
}

} // namespace
} // namespace sorvane
