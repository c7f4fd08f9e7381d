// The format helper is untrusted input: a helper that lies (about its shared
// memory, the picture's size, its frames, the order of its answers, their
// outcome) costs the batch tool one picture with a clear error, never a
// signal, a hang past the time limit or memory beyond the size guard. The
// helper is tests/tools/LyingHelper.cpp, found through SORVANE_FORMAT_MODULE
// as the real one is (beside the module), and told how to lie by
// SORVANE_TEST_LIE; in the program's own process, by the name of the file.

#include "TestFiles.h"
#include "state/CollectingShell.h"

#include "io/FormatModule.h"
#include "state/ImageState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef SORVANE_BATCH_TOOL
#error "SORVANE_BATCH_TOOL must name the built tool"
#endif
#ifndef SORVANE_LYING_HELPER
#error "SORVANE_LYING_HELPER must name the built lying helper"
#endif

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::BmpBytes;
using testing::PatternPixels;
using testing::TempDir;
using testing::WriteBytes;

struct ToolRun {
    bool exited = false;
    int status = -1; // exit status, or the signal
    double seconds = 0;
    long maxRssKb = 0;
    std::string err;
};

// Runs the batch tool with `args` and `lie`, killed after 30 s; in the
// memory cgroup `cgroup` when one is given.
ToolRun RunWithLie(const TempDir& dir, const std::string& lie, const std::vector<std::string>& args,
                   const fs::path& cgroup = {})
{
    const std::string procs = cgroup.empty() ? std::string() : (cgroup / "cgroup.procs").string();
    std::vector<std::string> text{SORVANE_BATCH_TOOL};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path errPath = dir / ".stderr";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!procs.empty()) {
            // Its own process id, without allocating in the forked child.
            char digits[16];
            int n = 0;
            for (pid_t self = ::getpid(); self > 0; self /= 10)
                digits[n++] = char('0' + self % 10);
            char text[16];
            for (int i = 0; i < n; ++i)
                text[i] = digits[n - 1 - i];
            const int fd = ::open(procs.c_str(), O_WRONLY);
            if (fd < 0 || ::write(fd, text, std::size_t(n)) != n)
                ::_exit(125);
            ::close(fd);
        }
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0)
            ::_exit(126);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::setenv("SORVANE_FORMAT_MODULE", (dir / "module" / "libsorvane-formats.so").c_str(), 1);
        ::setenv("SORVANE_FORMAT_TIME_LIMIT", "2", 1);
        ::setenv("SORVANE_TEST_LIE", lie.c_str(), 1);
        ::unsetenv("SORVANE_FORMATS_IN_PROCESS");
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30))
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    run.maxRssKb = usage.ru_maxrss;
    std::ifstream err(errPath, std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

enum class Job { Read, Save, TwoSaves };

struct LieCase {
    const char* lie;
    Job job;
    int exitStatus;
    const char* message; // in what the tool prints
};

TEST(LyingHelperTest, EveryLieIsAClearErrorWithinTheLimits)
{
    const LieCase cases[] = {
        // Shared memory: shrunk once mapped (SIGBUS), or a gigabyte of it.
        {"shrink", Job::Read, 1, "the decoder's answer was damaged"},
        {"grow", Job::Read, 1, "the decoder's answer was damaged"},
        {"save-shrink", Job::TwoSaves, 1, "cannot write: the test helper writes nothing"},
        {"save-grow", Job::TwoSaves, 1, "cannot write: the test helper writes nothing"},
        // Sizes and lengths.
        {"huge", Job::Read, 1,
         "it declares 1000000 x 1000000 pixels, 1000000000000 in all, more than the 4294967296 (2^32) this program "
         "handles"},
        {"short-frame", Job::Read, 1, "the decoder took longer than 2 s"},
        {"long-frame", Job::Read, 1, "the decoder's answer was damaged"},
        // Silence.
        {"silent", Job::Read, 1, "the decoder took longer than 2 s"},
        {"silent-start", Job::Read, 1, "the format helper took longer than 2 s while starting"},
        // Order.
        {"reply-first", Job::Read, 1, "the decoder's answer was damaged"},
        {"repeated-strip", Job::Read, 1, "the decoder's answer was damaged"},
        // Outcomes.
        {"bad-outcome", Job::Read, 1, "the decoder's answer was damaged"},
        {"trailing-reply", Job::Read, 1, "the decoder's answer was damaged"},
        // A helper of another build, refused at its hello.
        {"start-other-wire", Job::Read, 1, "is not of this version of the program"},
        {"save-bad-outcome", Job::Save, 1, "cannot write: the encoder's answer was damaged"},
        {"sigkill", Job::Read, 1, "the decoder failed (signal 9)"},
        // Out of memory in the helper is out of memory, not a file nobody reads.
        {"read-oom", Job::Read, 3, "Out of memory."},
        {"recognise-oom", Job::Read, 3, "Out of memory."},
        {"save-oom", Job::Save, 3, "Out of memory."},
        {"start-oom", Job::Read, 3, "Out of memory."},
        {"start-oom", Job::Save, 3, "Out of memory."},
        {"start-oom", Job::TwoSaves, 3, "Out of memory."}, // --format png asks for the formats
    };
    TempDir dir;
    fs::create_directories(dir / "module");
    std::ofstream(dir / "module" / "libsorvane-formats.so") << "not loaded by the lying helper";
    fs::create_symlink(SORVANE_LYING_HELPER, dir / "module" / "sorvane-formats-helper");
    WriteBytes(dir / "a.bmp", BmpBytes(64, 48, PatternPixels(64, 48)));
    WriteBytes(dir / "b.bmp", BmpBytes(64, 48, PatternPixels(64, 48)));
    std::ofstream(dir / "lie.png") << "read by the lying helper only";
    std::ofstream(dir / "honest.png") << "read by the lying helper only";

    // The program's own process reads through the lying helper too; a
    // file's name says how it lies there.
    ::setenv("SORVANE_FORMAT_MODULE", (dir / "module" / "libsorvane-formats.so").c_str(), 1);
    ::setenv("SORVANE_FORMAT_TIME_LIMIT", "2", 1);
    ::unsetenv("SORVANE_TEST_LIE");
    ::unsetenv("SORVANE_FORMATS_IN_PROCESS");
    testing::CollectingShell shell;
    ImageState state(shell);
    ASSERT_TRUE(state.LoadFile(dir / "honest.png")) << (shell.errors.empty() ? "" : shell.errors[0]);
    ASSERT_EQ(formats::CurrentIsolation(), formats::Isolation::Helper);

    for (const LieCase& c : cases) {
        SCOPED_TRACE(c.lie);
        const fs::path out = dir / (std::string(c.lie) + ".png");
        std::vector<std::string> args;
        if (c.job == Job::Read)
            args = {(dir / "lie.png").string(), out.string()};
        else if (c.job == Job::Save)
            args = {(dir / "a.bmp").string(), out.string()};
        else
            args = {"--output-dir",           (dir / c.lie).string(),  "--format", "png", "--jobs", "1",
                    (dir / "a.bmp").string(), (dir / "b.bmp").string()};
        args.insert(args.end(), {"--iterations", "0", "--no-progress"});
        const ToolRun run = RunWithLie(dir, c.lie, args);
        EXPECT_TRUE(run.exited) << "signal " << run.status << "\n" << run.err;
        EXPECT_EQ(run.status, c.exitStatus) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The time limit and some start-up (slower in sanitizer builds), not a hang.
        EXPECT_LT(run.seconds, 15.0);
        // A 64 x 48 picture and the program itself (sanitizers' shadow
        // memory included); the helper's lies, a gigabyte among them, add nothing.
        EXPECT_LT(run.maxRssKb, 512 * 1024);
        EXPECT_FALSE(fs::exists(out));

        // A failed load that keeps the picture open, or out of memory, as
        // the window reports it. The start-up lies are the batch tool's alone.
        if (c.job != Job::Read || std::string(c.lie).find("start") != std::string::npos)
            continue;
        const fs::path named = dir / ("lie-" + std::string(c.lie) + ".png");
        std::ofstream(named) << "read by the lying helper only";
        shell.errors.clear();
        if (c.exitStatus == 3) {
            EXPECT_THROW(state.LoadFile(named), std::bad_alloc);
        } else {
            EXPECT_FALSE(state.LoadFile(named));
            ASSERT_EQ(shell.errors.size(), 1u);
            EXPECT_NE(shell.errors[0].find(c.message), std::string::npos) << shell.errors[0];
        }
        EXPECT_EQ(state.fileTitle(), "honest");
        EXPECT_EQ(state.originalRed().width, 4);
    }
}

// A batch in which a picture ran out of memory ends in exit status 3,
// whatever else failed: out of memory is the failure a script must tell
// apart (rerun with more memory or fewer jobs). The others are written.
TEST(LyingHelperTest, BatchWithAPictureOutOfMemoryExitsWithThree)
{
    const struct {
        std::vector<const char*> pictures; // how each lies ("" honest)
        int exitStatus;
        const char* summary;
    } cases[] = {
        {{"", "read-oom"}, 3, "2 pictures: 1 written, 0 skipped (output exists), 1 failed (1 out of memory)"},
        {{"sigkill", "read-oom", ""},
         3,
         "3 pictures: 1 written, 0 skipped (output exists), 2 failed (1 out of memory)"},
        {{"recognise-oom", "read-oom"},
         3,
         "2 pictures: 0 written, 0 skipped (output exists), 2 failed (2 out of memory)"},
        {{"", "sigkill"}, 1, "2 pictures: 1 written, 0 skipped (output exists), 1 failed, "},
        {{""}, 0, "1 pictures: 1 written, 0 skipped (output exists), 0 failed, "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "module");
        std::ofstream(dir / "module" / "libsorvane-formats.so") << "not loaded by the lying helper";
        fs::create_symlink(SORVANE_LYING_HELPER, dir / "module" / "sorvane-formats-helper");
        std::vector<std::string> args{"--output-dir", (dir / "out").string(), "--format", "bmp", "--iterations", "0",
                                      "--no-progress"};
        for (std::size_t i = 0; i < c.pictures.size(); ++i) {
            const std::string lie = c.pictures[i];
            const fs::path file = dir / ((lie.empty() ? "honest-" + std::to_string(i) : "lie-" + lie) + ".png");
            std::ofstream(file) << "read by the lying helper only";
            args.push_back(file.string());
        }
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolRun run = RunWithLie(dir, "", args);
        EXPECT_TRUE(run.exited) << "signal " << run.status << "\n" << run.err;
        EXPECT_EQ(run.status, c.exitStatus) << run.err;
        EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
        for (const char* lie : c.pictures) {
            if (std::string(lie).find("oom") != std::string::npos) {
                EXPECT_NE(run.err.find("lie-" + std::string(lie) + ".png: Out of memory.\n"), std::string::npos)
                    << run.err;
            }
        }
    }
}

// A memory cgroup of `limit` bytes made below the test's own (cgroup v1's
// memory controller, as a container or a batch system gives), removed when
// done; none where the system does not let the test make one.
class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t limit)
    {
        std::ifstream own("/proc/self/cgroup");
        std::string line, relative;
        for (; std::getline(own, line);)
            if (const auto at = line.find(":memory:"); at != std::string::npos)
                relative = line.substr(at + 8);
        if (relative.empty()) {
            why = "no cgroup v1 memory controller";
            return;
        }
        const fs::path made =
            fs::path("/sys/fs/cgroup/memory") / relative.substr(1) / ("sorvane-test-" + std::to_string(::getpid()));
        std::error_code ec;
        if (!fs::create_directory(made, ec)) {
            why = "cannot make a memory cgroup: " + ec.message();
            return;
        }
        path = made;
        std::ofstream(made / "memory.limit_in_bytes") << limit;
        std::uint64_t set = 0;
        std::ifstream(made / "memory.limit_in_bytes") >> set;
        if (set == 0 || set > limit) {
            why = "the memory cgroup's limit did not hold";
            path.clear();
            fs::remove(made, ec);
        }
    }
    ~MemoryCgroup()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove(path, ec);
    }
    fs::path path;
    std::string why;
};

// A helper the system kills for memory (a memory cgroup's limit reached)
// ran out of memory: exit status 3, not a crashed decoder.
TEST(LyingHelperTest, HelperKilledForMemoryIsOutOfMemory)
{
    MemoryCgroup cgroup(std::uint64_t(256) << 20);
    if (cgroup.path.empty())
        GTEST_SKIP() << cgroup.why;
    TempDir dir;
    fs::create_directories(dir / "module");
    std::ofstream(dir / "module" / "libsorvane-formats.so") << "not loaded by the lying helper";
    fs::create_symlink(SORVANE_LYING_HELPER, dir / "module" / "sorvane-formats-helper");
    std::ofstream(dir / "lie.png") << "read by the lying helper only";
    const ToolRun run = RunWithLie(
        dir, "eat-memory", {(dir / "lie.png").string(), (dir / "out.png").string(), "--no-progress"}, cgroup.path);
    EXPECT_TRUE(run.exited) << "signal " << run.status << "\n" << run.err;
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("Out of memory."), std::string::npos) << run.err;
}

} // namespace
} // namespace sorvane
