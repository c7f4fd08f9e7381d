// Runs the built sorvane-batch program and checks its files, output and exit status.
#include "TestFiles.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "state/ImageState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SORVANE_BATCH_TOOL
#error "SORVANE_BATCH_TOOL must name the built tool"
#endif

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::SamePlane;
using testing::TempDir;
using testing::WriteBytes;

// The status keeps its -1 when the tool died from a signal or the pseudo-terminal could not be set
// up, so a test that compares it with an exit status of 0 to 3 fails in both cases.
struct ToolResult {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `args`; SORVANE_THREADS is cleared unless given in `env`.
// With stderrOnTerminal, stderr is a pseudo-terminal.
// With unprivileged, the superuser runs it as nobody, whom permissions bind.
// `program` runs another copy of the tool, `argv0` names it otherwise than
// by its path, `cwd` is the folder it starts in, `cgroupProcs` the
// cgroup.procs file of the cgroup it runs in.
ToolResult RunTool(const TempDir& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}, bool stderrOnTerminal = false,
                   bool unprivileged = false, const std::string& program = {}, const std::string& argv0 = {},
                   const std::filesystem::path& cwd = {}, const std::filesystem::path& cgroupProcs = {})
{
    const auto outPath = dir / ".stdout", errPath = dir / ".stderr";
    int master = -1;
    std::string slaveName;
    if (stderrOnTerminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return {};
        slaveName = ::ptsname(master);
    }
    std::vector<std::string> argvText{program.empty() ? std::string(SORVANE_BATCH_TOOL) : program};
    if (unprivileged && ::geteuid() == 0) {
        // The build folder may be closed to other users (a checkout in a
        // private temporary folder): nobody runs a copy from the test's folder.
        // Copied once per folder: the kernel may still hold the previous
        // run's image for a moment after it was reaped, and then refuses
        // to overwrite it (ETXTBSY).
        const auto copy = dir / ".sorvane-batch";
        if (!std::filesystem::exists(copy)) {
            std::filesystem::copy_file(SORVANE_BATCH_TOOL, copy);
            ::chmod(copy.c_str(), 0755);
        }
        argvText[0] = copy.string();
    }
    const std::string executable = argvText[0];
    if (!argv0.empty())
        argvText[0] = argv0;
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = stderrOnTerminal ? ::open(slaveName.c_str(), O_RDWR | O_NOCTTY)
                                         : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(125);
        ::unsetenv("SORVANE_THREADS");
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(124);
        if (!cgroupProcs.empty()) {
            const int procs = ::open(cgroupProcs.c_str(), O_WRONLY);
            const std::string pid = std::to_string(::getpid());
            if (procs < 0 || ::write(procs, pid.data(), pid.size()) != ssize_t(pid.size()))
                ::_exit(123);
            ::close(procs);
        }
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    ToolResult result;
    int status = 0;
    if (stderrOnTerminal) {
        // Drain the terminal while the child runs, so that it never blocks on it.
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break; // EIO once the child has closed the terminal
            result.err.append(buffer, std::size_t(n));
        }
        ::close(master);
    }
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto out = ReadBytes(outPath);
    result.out.assign(out.begin(), out.end());
    if (!stderrOnTerminal) {
        const auto err = ReadBytes(errPath);
        result.err.assign(err.begin(), err.end());
    }
    return result;
}

// Lets an ImageState run inside the test without a window. A reported picture error becomes a test
// failure at once, while title, redraw and cursor requests have no effect.
class NullShell : public ShellServices {
public:
    void ShowPictureError(const PictureError& error) override { ADD_FAILURE() << PictureErrorText(error); }
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

// Each test gets a new folder with a small input picture in it. The folder must stay declared
// before the input path, because members are initialised in declaration order and the path is
// built from the folder.
class BatchToolTest : public ::testing::Test {
protected:
    // A width of 9 gives rows of 27 bytes, which BMP pads to 28, so the picture also exercises row
    // padding.
    void SetUp() override { WriteBytes(input, BmpBytes(9, 6, PatternPixels(9, 6))); }
    TempDir dir;
    const std::filesystem::path input = dir / "input.bmp";
};

TEST_F(BatchToolTest, ZeroIterationsRoundTripsThePicture)
{
    const ToolResult r = RunTool(dir, {input.string(), (dir / "copy.bmp").string(), "--iterations", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "no progress when stderr is not a terminal";
    FloatPlane r0, g0, b0, r1, g1, b1;
    ASSERT_TRUE(ReadBmp(input, r0, g0, b0));
    ASSERT_TRUE(ReadBmp(dir / "copy.bmp", r1, g1, b1));
    EXPECT_TRUE(SamePlane(r0, r1));
    EXPECT_TRUE(SamePlane(g0, g1));
    EXPECT_TRUE(SamePlane(b0, b1));
}

// The tool's BMP and float map equal an in-process run of the image state
// with the same settings, bit for bit.
TEST_F(BatchToolTest, OutputsEqualAnInProcessRun)
{
    struct Case {
        std::vector<std::string> options;
        bool monochrome;
        bool spaceControl;
    };
    const Case cases[] = {
        {{"--iterations", "3"}, false, true},
        {{"--iterations", "2", "--time-step", "7.5", "--sensitivity", "0.3", "--isotropy", "40", "--threshold", "5",
          "--space-control", "off", "--monochrome"},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args{input.string(), (dir / "out.bmp").string(), "--float-output",
                                      (dir / "out.pfm").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolResult r = RunTool(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;

        NullShell shell;
        ImageState state(shell);
        state.SetMonochrome(c.monochrome);
        FilterParameters parameters;
        parameters.spaceControl = c.spaceControl;
        if (c.monochrome) {
            parameters.timeStep = static_cast<float>(7.5);
            parameters.sensitivity = static_cast<float>(0.3);
            parameters.isotropy = static_cast<float>(40.0);
            parameters.threshold = static_cast<float>(5.0);
            state.SetIterations(2);
        } else {
            state.SetIterations(3);
        }
        state.SetParameters(parameters);
        ASSERT_TRUE(state.LoadFile(input));
        state.RunFilter();

        // The map holds the planes before the save's clamp.
        const auto bytes = ReadBytes(dir / "out.pfm");
        const std::string header = "PF\n9 6\n-1.0\n";
        ASSERT_EQ(bytes.size(), header.size() + 9 * 6 * 12);
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(header.size())), header);
        bool outOfRange = false;
        std::size_t at = header.size();
        for (int y = 5; y >= 0; --y)
            for (int x = 0; x < 9; ++x)
                for (const FloatPlane* p : {&state.outputRed(), &state.outputGreen(), &state.outputBlue()}) {
                    const float expected = p->at(x, y);
                    outOfRange |= expected < 0.0f || expected > 255.0f || expected != std::floor(expected);
                    unsigned char le[4];
                    std::uint32_t bits;
                    std::memcpy(&bits, &expected, 4);
                    for (int i = 0; i < 4; ++i)
                        le[i] = std::uint8_t(bits >> (8 * i));
                    ASSERT_EQ(std::memcmp(&bytes[at], le, 4), 0) << "pixel " << x << "," << y;
                    at += 4;
                }
        EXPECT_TRUE(outOfRange) << "the filter should have produced samples a BMP cannot hold";

        ASSERT_TRUE(state.SaveFile(dir / "expected.bmp"));
        EXPECT_EQ(ReadBytes(dir / "out.bmp"), ReadBytes(dir / "expected.bmp"));
    }
}

// Saved in any 8-bit format, with or without a float map, the tool's
// picture is the file the window's image state saves from the same run (a
// TIFF up to its time stamp, and a GIF, whose palette varies with what the
// helper encoded before it: the samples).
TEST_F(BatchToolTest, EightBitOutputsEqualAnInProcessSave)
{
    NullShell shell;
    ImageState state(shell);
    state.SetIterations(3);
    ASSERT_TRUE(state.LoadFile(input));
    state.RunFilter();
    for (const char* ext : {"png", "tif", "webp", "jpg", "gif", "tga", "ppm"}) {
        for (const bool map : {false, true}) {
            SCOPED_TRACE(std::string(ext) + (map ? ", with a float map" : ""));
            const auto out = dir / (std::string("out.") + ext), expected = dir / (std::string("expected.") + ext);
            std::vector<std::string> args{input.string(), out.string(), "--iterations", "3"};
            if (map)
                args.insert(args.end(), {"--float-output", (dir / "out.pfm").string()});
            const ToolResult r = RunTool(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(state.SaveFile(expected));
            Result<Picture> got = LoadPicture(out), want = LoadPicture(expected);
            ASSERT_TRUE(got && want);
            EXPECT_TRUE(SamePlane(got->red, want->red) && SamePlane(got->green, want->green) &&
                        SamePlane(got->blue, want->blue));
            if (std::string(ext) != "tif" && std::string(ext) != "gif") {
                EXPECT_EQ(ReadBytes(out), ReadBytes(expected));
            }
        }
    }
}

// Noise at time step 10 diverges within a few iterations: the picture
// fails, naming the iteration and the time step, and nothing is written; the
// iterations before it are a run like any other.
TEST_F(BatchToolTest, AnUnstableRunFailsThePictureAndWritesNothing)
{
    std::vector<testing::Rgb> pixels;
    std::uint32_t state = 99;
    for (int i = 0; i < 48 * 40; ++i) {
        state = state * 1664525u + 1013904223u;
        pixels.push_back({std::uint8_t(state >> 24), std::uint8_t(state >> 16), std::uint8_t(state >> 8)});
    }
    const auto noise = dir / "noise.bmp";
    WriteBytes(noise, BmpBytes(48, 40, pixels));
    const auto out = dir / "out.bmp", map = dir / "out.pfm";
    const ToolResult r = RunTool(
        dir, {noise.string(), out.string(), "--float-output", map.string(), "--iterations", "60", "--time-step", "10"});
    EXPECT_EQ(r.status, 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.err, match,
                                 std::regex("sorvane-batch: " + noise.string() +
                                            ": iteration ([0-9]+) went unstable at time step 10: its values reached "
                                            "[-0-9.]+ to [-0-9.]+, beyond the -255.0 to 510.0 a stable run keeps "
                                            "to; a smaller time step avoids it. Nothing was written.\n")))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(map));
    for (const auto& entry : std::filesystem::directory_iterator(dir / ""))
        EXPECT_NE(entry.path().filename().string().rfind("out", 0), 0u)
            << entry.path() << ": nothing of either output left";
    // Without a mask the tool filters plane by plane; with one (the result
    // everywhere) it runs the planes interleaved. The same check ends both at
    // the same iteration, with the same message and status.
    const ToolResult masked = RunTool(dir, {noise.string(), out.string(), "--float-output", map.string(),
                                            "--iterations", "60", "--time-step", "10", "--mask-luminance", "0:1"});
    EXPECT_EQ(masked.status, r.status);
    EXPECT_EQ(masked.err, r.err);
    EXPECT_FALSE(std::filesystem::exists(out));

    // The iteration the image state stops at, and the ones before it pass.
    const int unstableAt = std::stoi(match[1]);
    NullShell shell;
    ImageState inProcess(shell);
    FilterParameters steep;
    steep.timeStep = 10.0f;
    inProcess.SetParameters(steep);
    inProcess.SetIterations(60);
    ASSERT_TRUE(inProcess.LoadFile(noise));
    EXPECT_EQ(inProcess.RunFilter(), unstableAt - 1);
    ASSERT_GT(unstableAt, 1);
    const ToolResult before = RunTool(
        dir, {noise.string(), out.string(), "--iterations", std::to_string(unstableAt - 1), "--time-step", "10"});
    EXPECT_EQ(before.status, 0) << before.err;
    ASSERT_TRUE(inProcess.SaveFile(dir / "expected.bmp"));
    EXPECT_EQ(ReadBytes(out), ReadBytes(dir / "expected.bmp"));
}

TEST_F(BatchToolTest, ProgressLinesOnRequestAndOnATerminal)
{
    // The optional \r is needed because a terminal by default turns a newline into \r\n, while a
    // redirected stderr keeps the plain newline. One digit is enough for three iterations.
    const std::regex line(R"(sorvane-batch: iteration (\d) of 3, \d+\.\d\d s\r?\n)");
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "--progress");
        std::vector<std::string> args{input.string(), (dir / "out.bmp").string(), "--iterations", "3"};
        if (!terminal)
            args.push_back("--progress");
        const ToolResult r = RunTool(dir, args, {}, terminal);
        ASSERT_EQ(r.status, 0) << r.err;
        // The counter checks the order as well as the number: the matches must read 1, 2, 3, and
        // the total afterwards catches lines that are missing or surplus.
        int k = 0;
        for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line); it != std::sregex_iterator(); ++it)
            EXPECT_EQ((*it)[1], std::to_string(++k));
        EXPECT_EQ(k, 3) << r.err;
    }
    // --no-progress silences the terminal.
    const ToolResult quiet = RunTool(dir, {input.string(), (dir / "out.bmp").string(), "--no-progress"}, {}, true);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(BatchToolTest, FailuresReportTheMessageAndLeaveOutputsAlone)
{
    const auto good = BmpBytes(4, 3, PatternPixels(4, 3));
    std::vector<unsigned char> notBmp(good);
    notBmp[1] = 'X';
    WriteBytes(dir / "notbmp.bmp", notBmp);
    WriteBytes(dir / "truncated.bmp", std::vector<unsigned char>(good.begin(), good.end() - 4));
    WriteBytes(dir / "short.bmp", std::vector<unsigned char>(good.begin(), good.begin() + 20));
    auto huge = BmpBytes(0, 0, {});
    for (int i = 0; i < 4; ++i)
        huge[18 + i] = huge[22 + i] = 0xFF ^ (i == 3 ? 0x80 : 0); // INT32_MAX x INT32_MAX
    WriteBytes(dir / "huge.bmp", huge);
    // A FIFO nobody writes to: reading or writing it would block for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("loop-b", dir / "loop-a");
    std::filesystem::create_symlink("loop-a", dir / "loop-b");
    std::filesystem::create_symlink("out.bmp", dir / "link-to-out.bmp");

    const std::string in = input.string(), out = (dir / "out.bmp").string(), pfm = (dir / "out.pfm").string();
    const std::string fifo = (dir / "fifo").string(), folder = (dir / "folder").string();
    const std::string noFolderBmp = (dir / "no-folder" / "out.bmp").string();
    const std::string noFolderPfm = (dir / "no-folder" / "out.pfm").string();
    const std::string loop = (dir / "loop-a").string();
    const std::string sameAsIn = (dir / "." / "input.bmp").string(), linkOut = (dir / "link-to-out.bmp").string();
    // A GIF whose screen of 65535 x 65535 pixels made its codec throw
    // std::length_error: refused from its header, with the size, in the
    // helper and in the program, before the codec sizes its canvas.
    std::vector<unsigned char> gif{'G',  'I',  'F',  '8',  '9',  'a',  0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0,
                                   0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0x2C, 0,    0,    0,    0,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0,    2,    2,    0x44, 0x01, 0,    ';'};
    WriteBytes(dir / "throws.gif", gif);
    const std::string throws = (dir / "throws.gif").string();
    const std::string gifScreen =
        ": it declares 65535 x 65535 pixels in a file of only 35 bytes, which no real picture compresses to\n";
    using Env = std::vector<std::pair<std::string, std::string>>;
    const Env inProcess{{"SORVANE_FORMATS_IN_PROCESS", "1"}};
    const std::string longFolder = (dir / std::string(300, 'd')).string();
    const std::string longInput = (dir / (std::string(300, 'y') + ".bmp")).string();
    // Another user's links to out.bmp in a sticky world-writable folder: the
    // kernel would not follow them, and neither may the tool.
    const auto shared = dir / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::create_symlink(dir / "out.bmp", shared / "out.bmp");
    std::filesystem::create_symlink(dir / "out.bmp", shared / "input_diffused.bmp");
    const bool othersLinks = ::lchown((shared / "out.bmp").c_str(), 65534, 65534) == 0 &&
                             ::lchown((shared / "input_diffused.bmp").c_str(), 65534, 65534) == 0 &&
                             ::geteuid() != 65534;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string sharedOut = (shared / "out.bmp").string(), sharedMany = (shared / "input_diffused.bmp").string();
    const std::string notFollowed =
        ": cannot write: Permission denied (a symbolic link of another user in a shared folder)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // the whole of stderr, or its start when it ends in '*'
        Env env = {};
    };
    const std::string tool = "sorvane-batch: ";
    std::vector<Case> cases = {
        {{(dir / "missing.bmp").string(), out},
         1,
         tool + (dir / "missing.bmp").string() + ": cannot read: No such file or directory\n"},
        {{(dir / "notbmp.bmp").string(), out}, 1, tool + (dir / "notbmp.bmp").string() + ": Not bmp file\n"},
        {{(dir / "short.bmp").string(), out}, 1, tool + (dir / "short.bmp").string() + ": Cannot read file info\n"},
        {{(dir / "truncated.bmp").string(), out},
         1,
         tool + (dir / "truncated.bmp").string() + ": Cannot read pixels\n"},
        {{fifo, out}, 1, tool + fifo + ": cannot read: not a regular file\n"},
        {{folder, out}, 1, tool + folder + ": cannot read: Is a directory\n"},
        {{in, noFolderBmp}, 1, tool + noFolderBmp + ": cannot write: No such file or directory\n"},
        {{in, out, "--float-output", noFolderPfm},
         1,
         tool + noFolderPfm + ": cannot write: No such file or directory\n"},
        {{in, noFolderBmp, "--float-output", pfm},
         1,
         tool + noFolderBmp + ": cannot write: No such file or directory\n"},
        {{in, out, "--float-output", "/dev/null"}, 1, tool + "/dev/null: cannot write: not a regular file\n"},
        {{in, out, "--float-output", fifo}, 1, tool + fifo + ": cannot write: not a regular file\n"},
        {{in, fifo}, 1, tool + fifo + ": cannot write: not a regular file\n"},
        // The float map cannot be written: the picture is not replaced either.
        {{in, out, "--float-output", folder}, 1, tool + folder + ": cannot write: Is a directory\n"},
        {{in, loop}, 1, tool + loop + ": cannot write: Too many levels of symbolic links\n"},
        {{in, out, "--float-output", loop}, 1, tool + loop + ": cannot write: Too many levels of symbolic links\n"},
        // An output that is an input or the other output is a usage error.
        {{in, sameAsIn}, 2, tool + "OUTPUT " + sameAsIn + " is the same file as INPUT " + in + "\n"},
        {{in, out, "--float-output", out},
         2,
         tool + "--float-output " + out + " is the same file as OUTPUT " + out + "\n"},
        {{in, out, "--float-output", linkOut},
         2,
         tool + "--float-output " + linkOut + " is the same file as OUTPUT " + out + "\n"},
        {{in, out, "--float-output", in}, 2, tool + "--float-output " + in + " is the same file as INPUT " + in + "\n"},
        // A size beyond the limits is refused from the header, with the size.
        {{(dir / "huge.bmp").string(), out},
         1,
         tool + "Cannot read " + (dir / "huge.bmp").string() +
             ": it declares 2147483647 x 2147483647 pixels, a side longer than the 715827882 pixels this program "
             "handles\n"},
        {{in, out, "--time-step", "0.09"},
         2,
         "sorvane-batch: --time-step must be a number between 0.1 and 10, got '0.09'\n"},
        {{in, out, "--time-step", "10.5"},
         2,
         "sorvane-batch: --time-step must be a number between 0.1 and 10, got '10.5'\n"},
        {{in, out, "--isotropy", "0.5"},
         2,
         "sorvane-batch: --isotropy must be a number between 1 and 10000, got '0.5'\n"},
        {{in, out, "--sensitivity", "1.5"},
         2,
         "sorvane-batch: --sensitivity must be a number between 0.01 and 1, got '1.5'\n"},
        {{in, out, "--threshold", "256"},
         2,
         "sorvane-batch: --threshold must be a number between 1 and 255, got '256'\n"},
        {{in, out, "--iterations", "1000001"},
         2,
         "sorvane-batch: --iterations must be an integer between 0 and 1000000, got '1000001'\n"},
        {{in, out, "--space-control", "1"}, 2, "sorvane-batch: --space-control must be on or off, got '1'\n"},
        {{in, out, "--threads", "x"}, 2, "sorvane-batch: --threads must be an integer between 0 and 256, got 'x'\n"},
        {{in, out, "--unknown"}, 2, "sorvane-batch: The following argument was not expected: --unknown\n*"},
        {{in}, 2, "sorvane-batch: INPUT and OUTPUT are required\n*"},
        {{throws, out}, 1, tool + "Cannot read " + throws + gifScreen},
        {{throws, out}, 1, tool + "Cannot read " + throws + gifScreen, inProcess},
        // An output folder that cannot be made is a message, never an abort.
        {{"--output-dir", longFolder, in},
         1,
         tool + "cannot create the output folder " + longFolder + ": File name too long\n"},
        {{"--output-dir", loop, in},
         1,
         tool + "cannot create the output folder " + loop + ": Too many levels of symbolic links\n"},
        // A name too long for the system is that picture's failure, not an
        // output that is its own input.
        {{"--output-dir", folder, longInput},
         1,
         tool + longInput + ": " + folder + "/" + std::string(300, 'y') +
             "_diffused.bmp: cannot write: File name too long\n*"},
    };
    if (othersLinks) {
        cases.push_back({{in, sharedOut}, 1, tool + sharedOut + notFollowed});
        cases.push_back({{"--output-dir", shared.string(), "--overwrite", in},
                         1,
                         tool + in + ": " + sharedMany + notFollowed + "*"});
    }
    const auto inputBytes = ReadBytes(input);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Existing outputs must survive any failure.
        WriteBytes(out, {'k', 'e', 'e', 'p'});
        WriteBytes(pfm, {'k', 'e', 'e', 'p'});
        const ToolResult r = RunTool(dir, c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        if (c.err.back() == '*')
            EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadBytes(out), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(ReadBytes(pfm), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(ReadBytes(input), inputBytes);
        EXPECT_FALSE(std::filesystem::exists(dir / "no-folder"));
    }
    const ToolResult env = RunTool(dir, {in, out}, {{"SORVANE_THREADS", "-3"}});
    EXPECT_EQ(env.status, 2);
    EXPECT_EQ(env.err, "sorvane-batch: SORVANE_THREADS must be an integer between 0 and 256, got '-3'\n");
    EXPECT_EQ(RunTool(dir, {in, out, "--iterations", "0"}, {{"SORVANE_THREADS", "2"}}).status, 0);
    // No temporary file is left behind by any of the runs, and nothing else changed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".stderr", ".stdout", "fifo", "folder", "huge.bmp", "input.bmp",
                                               "link-to-out.bmp", "loop-a", "loop-b", "notbmp.bmp", "out.bmp",
                                               "out.pfm", "shared", "short.bmp", "throws.gif", "truncated.bmp"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), {}), 2) << "only the two links";
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    struct stat devNull {};
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    EXPECT_TRUE(S_ISCHR(devNull.st_mode)) << "/dev/null replaced";
}

// Permissions bind only an ordinary user: the superuser runs these as nobody.
TEST_F(BatchToolTest, PermissionFailuresNameTheFileAndTheReason)
{
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(input,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(dir / "read-only");
    WriteBytes(dir / "read-only" / "out.bmp", {'k', 'e', 'e', 'p'});
    fs::permissions(dir / "read-only" / "out.bmp", fs::perms::all);
    fs::permissions(dir / "read-only", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    WriteBytes(dir / "secret.bmp", BmpBytes(2, 2, PatternPixels(2, 2)));
    fs::permissions(dir / "secret.bmp", fs::perms::owner_read | fs::perms::owner_write);
    if (::geteuid() != 0)
        fs::permissions(dir / "secret.bmp", fs::perms::none);

    const std::string roOut = (dir / "read-only" / "out.bmp").string(),
                      roNew = (dir / "read-only" / "new.pfm").string();
    const std::string secret = (dir / "secret.bmp").string();
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "closed", ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);
    const std::string closedOut = (dir / "closed" / "out").string();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{input.string(), roOut}, "sorvane-batch: " + roOut + ": cannot write: Permission denied\n"},
        {{input.string(), (dir / "out.bmp").string(), "--float-output", roNew},
         "sorvane-batch: " + roNew + ": cannot write: Permission denied\n"},
        {{secret, (dir / "out.bmp").string()}, "sorvane-batch: " + secret + ": cannot read: Permission denied\n"},
        {{"--output-dir", closedOut, input.string()},
         "sorvane-batch: cannot create the output folder " + closedOut + ": Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ToolResult r = RunTool(dir, c.args, {}, false, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(ReadBytes(dir / "read-only" / "out.bmp"), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "read-only"), {}), 1);
    fs::permissions(dir / "closed", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir / "closed"));
}

// Destinations written through links, with the longest names allowed, new or replaced.
TEST_F(BatchToolTest, OutputsReachEveryValidDestination)
{
    namespace fs = std::filesystem;
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub/picture.bmp", dir / "dangling.bmp");
    fs::create_symlink("sub/map.pfm", dir / "dangling.pfm");
    const std::string longBmp = std::string(251, 'b') + ".bmp", longPfm = std::string(251, 'f') + ".pfm";
    const struct {
        std::string out, pfm;      // as given
        fs::path outFile, pfmFile; // where they land
    } cases[] = {
        {(dir / "dangling.bmp").string(), (dir / "dangling.pfm").string(), dir / "sub" / "picture.bmp",
         dir / "sub" / "map.pfm"},
        {(dir / longBmp).string(), (dir / longPfm).string(), dir / longBmp, dir / longPfm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        for (const char* iterations : {"0", "1"}) { // new, then replaced
            const ToolResult r =
                RunTool(dir, {input.string(), c.out, "--float-output", c.pfm, "--iterations", iterations});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadBytes(c.outFile).size(), 54u + 6 * 28);
            EXPECT_EQ(ReadBytes(c.pfmFile).size(), 12u + 9 * 6 * 12);
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bmp"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.pfm"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 8u) << "input, sub, two links, two long names, .stdout, .stderr";
}

TEST_F(BatchToolTest, InfoPrintsStatusAndSize)
{
    WriteBytes(dir / "notbmp.bmp", std::vector<unsigned char>(60, 'x'));
    WriteBytes(dir / "empty.bmp", BmpBytes(0, 4, {}));
    auto huge = BmpBytes(0, 0, {});
    huge[21] = 0x40; // width 2^30
    huge[25] = 0x40; // height 2^30
    WriteBytes(dir / "huge.bmp", huge);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string missing = (dir / "missing.bmp").string(), fifo = (dir / "fifo").string();
    struct Case {
        std::string file;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {input.string(), 0, "0 Ok 9x6\n", ""},
        {(dir / "empty.bmp").string(), 0, "0 Ok 0x0\n", ""},
        {(dir / "notbmp.bmp").string(), 1, "3 Not bmp file\n", ""},
        {missing, 1, "1 Cannot open file\n",
         "sorvane-batch: " + missing + ": cannot read: No such file or directory\n"},
        {fifo, 1, "1 Cannot open file\n", "sorvane-batch: " + fifo + ": cannot read: not a regular file\n"},
        {"/dev/zero", 1, "1 Cannot open file\n", "sorvane-batch: /dev/zero: cannot read: not a regular file\n"},
        // Refused from its header, saying the size it declares.
        {(dir / "huge.bmp").string(), 1,
         "11 Cannot read " + (dir / "huge.bmp").string() +
             ": it declares 1073741824 x 1073741824 pixels, a side longer than the 715827882 pixels this program "
             "handles\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ToolResult r = RunTool(dir, {"--info", c.file});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(BatchToolTest, VersionAndHelp)
{
    const ToolResult version = RunTool(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Sorvane Filter 1.02.01\n");
    const ToolResult help = RunTool(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // One option name stands for the whole help text, so rewording the help does not break the
    // test.
    EXPECT_NE(help.out.find("--float-output"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

// BMP pictures, the help and the version never need the picture-format
// module; without it, every other picture is refused with the module's name
// and the reason, and nothing is written.
TEST_F(BatchToolTest, BmpWorksWithoutThePictureFormatModule)
{
    const std::vector<std::pair<std::string, std::string>> noModule{
        {"SORVANE_FORMAT_MODULE", (dir / "gone" / "libsorvane-formats.so").string()}};
    const auto png = dir / "photo.png";
    WriteBytes(png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    const std::string out = (dir / "out.bmp").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* outStart; // what stdout starts with
        bool moduleError;     // stderr names the module and why it is missing
        const char* summary = nullptr;
    };
    // A folder is listed by the extensions the program knows: its pictures
    // fail one by one, they do not vanish from the run.
    std::filesystem::create_directory(dir / "pngs");
    WriteBytes(dir / "pngs" / "a.png", ReadBytes(png));
    WriteBytes(dir / "pngs" / "b.PNG", ReadBytes(png));
    const Case cases[] = {
        {"BMP run", {input.string(), out, "--iterations", "2"}, 0, "", false},
        {"BMP info", {"--info", input.string()}, 0, "0 Ok 9x6", false},
        {"help", {"--help"}, 0, "", false},
        {"version", {"--version"}, 0, "Sorvane Filter", false},
        {"PNG input", {png.string(), out}, 1, "", true},
        {"PNG output", {input.string(), (dir / "out.png").string()}, 1, "", true},
        {"folder of PNGs",
         {"--output-dir", (dir / "many").string(), (dir / "pngs").string()},
         1,
         "",
         true,
         "2 pictures: 0 written, 0 skipped (output exists), 2 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        const ToolResult r = RunTool(dir, c.args, noModule);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
        if (c.moduleError) {
            EXPECT_NE(r.err.find("libsorvane-formats.so could not be loaded: not found"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
            if (c.summary != nullptr) {
                EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
            }
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(BatchToolTest, EmptyPictureLoadsAndSaves)
{
    WriteBytes(dir / "empty.bmp", BmpBytes(0, 3, {}));
    const ToolResult r = RunTool(dir, {(dir / "empty.bmp").string(), (dir / "out.bmp").string(), "--iterations", "5",
                                       "--float-output", (dir / "out.pfm").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "out.bmp").size(), 54u);
    EXPECT_EQ(ReadBytes(dir / "out.pfm"),
              (std::vector<unsigned char>{'P', 'F', '\n', '0', ' ', '0', '\n', '-', '1', '.', '0', '\n'}));
}

// A 2 x 2 grey PNG, stored without compression, with the CRC of its pixel
// chunk broken: libpng prints its own error text when it reads it.
std::vector<unsigned char> PngWithBadPixelCrc()
{
    std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const std::vector<unsigned char>& data, std::uint32_t crcFlip) {
        testing::AppendPngChunk(png, type, data, crcFlip);
    };
    chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 2, 8, 0, 0, 0, 0}, 0);
    // zlib stream of one stored block: the rows, each after its filter byte.
    const std::vector<unsigned char> rows{0, 10, 20, 0, 30, 40};
    std::vector<unsigned char> z{0x78, 0x01, 0x01, 6, 0, 0xF9, 0xFF};
    z.insert(z.end(), rows.begin(), rows.end());
    std::uint32_t a = 1, b = 0;
    for (unsigned char v : rows) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    const std::uint32_t adler = b << 16 | a;
    for (int s = 24; s >= 0; s -= 8)
        z.push_back(std::uint8_t(adler >> s));
    chunk("IDAT", z, 0xFFFFFFFFu);
    chunk("IEND", {}, 0);
    return png;
}

// What a codec prints itself never lands inside the progress bar: it comes
// as a line of its own, the bar cleared first, and the run goes on.
TEST_F(BatchToolTest, CodecTextNeverLandsInTheProgressBar)
{
    std::filesystem::create_directories(dir / "in");
    WriteBytes(dir / "in" / "a.png", PngWithBadPixelCrc());
    WriteBytes(dir / "in" / "b.bmp", BmpBytes(4, 3, PatternPixels(4, 3)));
    const ToolResult r =
        RunTool(dir, {"--output-dir", (dir / "out").string(), (dir / "in").string(), "--progress", "--iterations", "0"},
                {}, true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / "b_diffused.bmp"));
    EXPECT_NE(r.err.find("2 pictures: 1 written, 0 skipped (output exists), 1 failed"), std::string::npos) << r.err;
    std::size_t texts = 0;
    for (std::size_t at = r.err.find("libpng"); at != std::string::npos; at = r.err.find("libpng", at + 1)) {
        ++texts;
        const std::string lead = "\r\033[Ksorvane-batch: ";
        EXPECT_TRUE(at >= lead.size() && r.err.compare(at - lead.size(), lead.size(), lead) == 0)
            << ::testing::PrintToString(r.err);
    }
    EXPECT_GE(texts, 1u) << "libpng printed nothing to check: " << ::testing::PrintToString(r.err);
}

// The module and its helper, as built beside the tool's build tree.
std::filesystem::path BuiltModuleFolder()
{
    return std::filesystem::path(SORVANE_BATCH_TOOL).parent_path().parent_path() / "lib";
}

// A helper that cannot start fails its picture, not the run: the next
// picture starts a fresh one.
TEST_F(BatchToolTest, AFailedHelperStartFailsOnlyItsPicture)
{
    namespace fs = std::filesystem;
    if (!fs::exists(BuiltModuleFolder() / "sorvane-formats-helper"))
        GTEST_SKIP() << "no format helper in " << BuiltModuleFolder();
    fs::create_directories(dir / "module");
    fs::create_symlink(BuiltModuleFolder() / "libsorvane-formats.so", dir / "module" / "libsorvane-formats.so");
    // Fails the first time it is started, then is the real helper.
    const std::string script = "#!/bin/sh\nif [ ! -e '" + (dir / "module" / "started").string() + "' ]; then touch '" +
                               (dir / "module" / "started").string() + "'; exit 1; fi\nexec '" +
                               (BuiltModuleFolder() / "sorvane-formats-helper").string() + "' \"$@\"\n";
    WriteBytes(dir / "module" / "sorvane-formats-helper", std::vector<unsigned char>(script.begin(), script.end()));
    ::chmod((dir / "module" / "sorvane-formats-helper").c_str(), 0755);
    fs::create_directory(dir / "in");
    WriteBytes(dir / "in" / "a.png", PngWithBadPixelCrc());
    WriteBytes(dir / "in" / "b.png", PngWithBadPixelCrc());
    WriteBytes(dir / "in" / "c.bmp", BmpBytes(4, 3, PatternPixels(4, 3)));
    const ToolResult r =
        RunTool(dir, {"--output-dir", (dir / "out").string(), (dir / "in").string(), "--iterations", "0"},
                {{"SORVANE_FORMAT_MODULE", (dir / "module" / "libsorvane-formats.so").string()},
                 {"SORVANE_FORMATS_IN_PROCESS", "0"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(dir / "module" / "started"));
    // a.png meets the helper that does not start; b.png gets a working one
    // (and its own reading error, a broken checksum).
    EXPECT_NE(r.err.find((dir / "in" / "a.png").string() + ": the picture-format module"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libpng"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 pictures: 1 written, 0 skipped (output exists), 2 failed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "c_diffused.bmp"));
}

// A helper left waiting for the next run holds none of this run's output:
// whoever reads the tool's stdout and stderr through a pipe (`| tee log`)
// sees them end with the tool, not with the helper's wait.
TEST_F(BatchToolTest, AHelperLeftWaitingHoldsNoneOfTheToolsOutput)
{
    namespace fs = std::filesystem;
    if (!fs::exists(BuiltModuleFolder() / "sorvane-formats-helper"))
        GTEST_SKIP() << "no format helper in " << BuiltModuleFolder();
    TempDir runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    ASSERT_EQ(RunTool(dir, {input.string(), (dir / "in.png").string(), "--iterations", "0"}).status, 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    std::string tool = SORVANE_BATCH_TOOL, in = (dir / "in.png").string(), out = (dir / "out.png").string(), zero = "0",
                iterations = "--iterations";
    char* argv[] = {tool.data(), in.data(), out.data(), iterations.data(), zero.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe[1], STDOUT_FILENO);
        ::dup2(pipe[1], STDERR_FILENO);
        ::close(pipe[0]);
        ::close(pipe[1]);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("SORVANE_HELPER_LINGER", "60", 1);
        ::execv(tool.c_str(), argv);
        ::_exit(127);
    }
    ::close(pipe[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The end of the pipe within 10 s, far before the helper's 60.
    std::string said;
    bool ended = false;
    for (;;) {
        pollfd p{pipe[0], POLLIN, 0};
        char buffer[256];
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        said.append(buffer, std::size_t(n));
    }
    ::close(pipe[0]);
    EXPECT_TRUE(ended) << "the pipe stayed open after the tool ended";
    EXPECT_EQ(said, "");
    // Otherwise this proved nothing: a helper waits (its socket made just
    // after it let the pipe go). Ended here, found as the socket's peer.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime.path() / "sorvane", ec))
            waiting = waiting || e.path().extension() == ".sock";
        if (!waiting)
            ::usleep(10000);
    }
    for (const auto& e : fs::directory_iterator(runtime.path() / "sorvane"))
        if (e.path().extension() == ".sock") {
            const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, e.path().c_str(), sizeof address.sun_path - 1);
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0)
                ::kill(peer.pid, SIGKILL);
            ::close(sock);
        }
    EXPECT_TRUE(waiting);
}

// The helper and the module come from beside the running program or from
// its build tree, never from the current folder, never from a path the
// program was compiled with.
TEST_F(BatchToolTest, TheHelperIsNeverTakenFromTheCurrentFolder)
{
    namespace fs = std::filesystem;
    if (!fs::exists(BuiltModuleFolder() / "sorvane-formats-helper"))
        GTEST_SKIP() << "no format helper in " << BuiltModuleFolder();
    // A folder someone else filled: a module, a helper that leaves a mark,
    // and a file named as the program.
    const auto planted = dir / "planted";
    fs::create_directory(planted);
    fs::create_symlink(BuiltModuleFolder() / "libsorvane-formats.so", planted / "libsorvane-formats.so");
    const std::string script = "#!/bin/sh\ntouch '" + (dir / "mark").string() + "'\nexit 1\n";
    WriteBytes(planted / "sorvane-formats-helper", std::vector<unsigned char>(script.begin(), script.end()));
    ::chmod((planted / "sorvane-formats-helper").c_str(), 0755);
    WriteBytes(planted / "sorvane-batch", {'x'});
    WriteBytes(dir / "photo.png", PngWithBadPixelCrc());
    // A copy of the program in a folder of its own, outside any build tree.
    fs::create_directory(dir / "alone");
    fs::copy_file(SORVANE_BATCH_TOOL, dir / "alone" / "sorvane-batch");
    ::chmod((dir / "alone" / "sorvane-batch").c_str(), 0755);

    const std::string photo = (dir / "photo.png").string(), out = (dir / "out.png").string();
    const struct {
        const char* name;
        std::string program, argv0;
        std::vector<std::pair<std::string, std::string>> env;
        std::string message; // part of stderr
    } cases[] = {
        {"a relative SORVANE_FORMAT_MODULE",
         {},
         {},
         {{"SORVANE_FORMAT_MODULE", "libsorvane-formats.so"}},
         "could not be loaded: SORVANE_FORMAT_MODULE must be an absolute path, got 'libsorvane-formats.so'"},
        {"started by a bare name, as from PATH", {}, "sorvane-batch", {}, "libpng"},
        {"a copy outside the build tree",
         (dir / "alone" / "sorvane-batch").string(),
         {},
         {},
         "could not be loaded: not found (looked for " + (dir / "alone" / "libsorvane-formats.so").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.emplace_back("SORVANE_FORMATS_IN_PROCESS", "0");
        const ToolResult r = RunTool(dir, {photo, out}, env, false, false, c.program, c.argv0, planted);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(BuiltModuleFolder().string()), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "mark")) << "the planted helper ran";
        EXPECT_FALSE(fs::exists(out));
    }
}

// A PNG of width x height black RGB pixels as a codec would store it: one
// fixed-Huffman deflate block of runs (a few hundred KB for 8000 x 8000).
std::vector<unsigned char> BlackPng(std::uint32_t width, std::uint32_t height)
{
    struct Bits {
        std::vector<unsigned char> out;
        unsigned acc = 0;
        int n = 0;
        void Put(unsigned v, int count) // least significant bit first
        {
            for (int i = 0; i < count; ++i) {
                acc |= ((v >> i) & 1u) << n;
                if (++n == 8) {
                    out.push_back(std::uint8_t(acc));
                    acc = 0;
                    n = 0;
                }
            }
        }
        void Code(unsigned code, int length) // a Huffman code, most significant bit first
        {
            for (int i = length - 1; i >= 0; --i)
                Put((code >> i) & 1u, 1);
        }
    } bits;
    const std::uint64_t total = std::uint64_t(height) * (1 + 3 * std::uint64_t(width)); // filter byte 0, then zeros
    bits.Put(1, 1);                                                                     // the last block
    bits.Put(1, 2);                                                                     // fixed Huffman codes
    bits.Code(0x30, 8);                                                                 // literal 0
    std::uint64_t left = total - 1;
    for (; left >= 258; left -= 258) {
        bits.Code(0xC5, 8); // length 258
        bits.Code(0, 5);    // distance 1
    }
    for (; left > 0; --left)
        bits.Code(0x30, 8);
    bits.Code(0, 7); // end of block
    bits.Put(0, 7);
    std::vector<unsigned char> z{0x78, 0x01};
    z.insert(z.end(), bits.out.begin(), bits.out.end());
    const std::uint32_t adler = std::uint32_t(total % 65521) << 16 | 1u; // every byte 0
    for (int s = 24; s >= 0; s -= 8)
        z.push_back(std::uint8_t(adler >> s));

    std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
        testing::AppendPngChunk(png, type, data);
    };
    std::vector<unsigned char> header;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8)
            header.push_back(std::uint8_t(v >> s));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

// A memory cgroup of the test's own (v2 where the root delegates the memory
// controller, else v1), limited to `limit` bytes; removed at the end.
class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t limit)
    {
        namespace fs = std::filesystem;
        const std::string name = "sorvane-test-" + std::to_string(::getpid());
        std::error_code ec;
        const auto text = [](const fs::path& p) {
            const auto bytes = ReadBytes(p);
            return std::string(bytes.begin(), bytes.end());
        };
        if (text("/sys/fs/cgroup/cgroup.subtree_control").find("memory") != std::string::npos) {
            if (Make("/sys/fs/cgroup/" + name, "memory.max", limit))
                return;
        } else if (fs::is_directory("/sys/fs/cgroup/memory", ec)) {
            if (Make("/sys/fs/cgroup/memory/" + name, "memory.limit_in_bytes", limit))
                return;
        } else {
            why = "no memory controller under /sys/fs/cgroup";
        }
    }
    ~MemoryCgroup()
    {
        // Its processes (the tool's helpers among them) may take a moment to go.
        for (int i = 0; i < 200 && !folder_.empty() && ::rmdir(folder_.c_str()) != 0 && errno == EBUSY; ++i)
            ::usleep(20000);
    }
    bool ok() const { return !folder_.empty(); }
    std::filesystem::path procs() const { return folder_ / "cgroup.procs"; }
    std::string why;

private:
    bool Make(const std::filesystem::path& folder, const char* limitFile, std::uint64_t limit)
    {
        if (::mkdir(folder.c_str(), 0755) != 0) {
            why = "cannot make " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
        const std::string value = std::to_string(limit);
        const int fd = ::open((folder / limitFile).c_str(), O_WRONLY);
        const bool set = fd >= 0 && ::write(fd, value.data(), value.size()) == ssize_t(value.size());
        if (fd >= 0)
            ::close(fd);
        if (!set) {
            why = "cannot limit " + folder.string();
            ::rmdir(folder.c_str());
            return false;
        }
        // A process may be moved in (a container may forbid it).
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int procs = ::open((folder / "cgroup.procs").c_str(), O_WRONLY);
            const std::string self = std::to_string(::getpid());
            ::_exit(procs >= 0 && ::write(procs, self.data(), self.size()) == ssize_t(self.size()) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why = "cannot move a process into " + folder.string();
            for (int i = 0; i < 100 && ::rmdir(folder.c_str()) != 0 && errno == EBUSY; ++i)
                ::usleep(10000);
            return false;
        }
        folder_ = folder;
        return true;
    }
    std::filesystem::path folder_;
};

// An address space too small for the codec libraries (ulimit -v) is out of
// memory when the first picture needs them, in the helper and in the
// program alike: not a module that cannot be loaded.
TEST_F(BatchToolTest, NoRoomForTheCodecLibrariesIsOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit here leaves";
#endif
    if (!std::filesystem::exists(BuiltModuleFolder() / "libsorvane-formats.so"))
        GTEST_SKIP() << "no picture-format module in " << BuiltModuleFolder();
    WriteBytes(dir / "in.png", BlackPng(64, 48));
    const std::string limited = "ulimit -v 100000 && exec \"$0\" \"$@\"";
    for (const char* inProcess : {"0", "1"}) {
        SCOPED_TRACE(std::string("SORVANE_FORMATS_IN_PROCESS=") + inProcess);
        for (const char* out : {"out.png", "out.bmp"}) { // read and write by the module, then read only
            const ToolResult r = RunTool(dir,
                                         {"-c", limited, SORVANE_BATCH_TOOL, (dir / "in.png").string(),
                                          (dir / out).string(), "--iterations", "0", "--threads", "1"},
                                         {{"SORVANE_FORMATS_IN_PROCESS", inProcess}}, false, false, "/bin/sh");
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.err, "sorvane-batch: Out of memory.\n");
            EXPECT_FALSE(std::filesystem::exists(dir / out));
        }
    }
}

// Under an address-space limit (ulimit -v) that leaves room for some of the
// threads, or for some of the codec libraries' start-up, a run either ends
// or says it ran out of memory: never a worker thread that could not start
// another one, nor a library's start-up failing inside dlopen, ending the
// process by a signal. The limits are those where such runs used to abort.
TEST_F(BatchToolTest, AnAddressSpaceLimitNeverEndsARunBySignal)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit here leaves";
#endif
    if (!std::filesystem::exists(BuiltModuleFolder() / "libsorvane-formats.so"))
        GTEST_SKIP() << "no picture-format module in " << BuiltModuleFolder();
    WriteBytes(dir / "small.png", BlackPng(640, 480));
    WriteBytes(dir / "large.png", BlackPng(3000, 2000));
    for (const char* limit : {"200000", "250000", "400000", "420000", "500000", "520000", "700000", "850000"})
        for (const char* inProcess : {"0", "1"})
            for (const char* in : {"small.png", "large.png"})
                for (int run = 0; run < 2; ++run) { // the failures depend on the threads' timing
                    SCOPED_TRACE(std::string("ulimit -v ") + limit + ", SORVANE_FORMATS_IN_PROCESS=" + inProcess +
                                 ", " + in);
                    std::filesystem::remove(dir / "out.png");
                    const std::string limited = std::string("ulimit -v ") + limit + " && exec \"$0\" \"$@\"";
                    const ToolResult r = RunTool(dir,
                                                 {"-c", limited, SORVANE_BATCH_TOOL, (dir / in).string(),
                                                  (dir / "out.png").string(), "--iterations", "1"},
                                                 {{"SORVANE_FORMATS_IN_PROCESS", inProcess}}, false, false, "/bin/sh");
                    ASSERT_TRUE(r.status == 0 || r.status == 3) << "status " << r.status << " (-1: a signal) " << r.err;
                    if (r.status == 3) {
                        EXPECT_NE(r.err.find("Out of memory."), std::string::npos) << r.err;
                    }
                    EXPECT_EQ(std::filesystem::exists(dir / "out.png"), r.status == 0) << r.err;
                }
}

// In a memory cgroup, a picture that needs more than the cgroup allows is
// refused as out of memory from its header (exit 3), in the helper and in
// the program alike, never killed by the kernel; a batch there ends with its
// summary and exit 3 too.
TEST_F(BatchToolTest, TheSizeGuardKeepsToTheMemoryCgroup)
{
    if (!std::filesystem::exists(BuiltModuleFolder() / "libsorvane-formats.so"))
        GTEST_SKIP() << "no picture-format module in " << BuiltModuleFolder();
    MemoryCgroup cgroup(std::uint64_t(512) << 20);
    if (!cgroup.ok())
        GTEST_SKIP() << "no memory cgroup to run in: " << cgroup.why;
    namespace fs = std::filesystem;
    fs::create_directory(dir / "in");
    WriteBytes(dir / "in" / "big.png", BlackPng(8000, 8000));
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"})
        WriteBytes(dir / "in" / name, BlackPng(64, 48));
    const std::string big = (dir / "in" / "big.png").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* inProcess;
        int status;
        std::string err; // part of stderr
    } cases[] = {
        {"helper", {big, (dir / "out.png").string()}, "0", 3, "sorvane-batch: Out of memory.\n"},
        {"in process", {big, (dir / "out.png").string()}, "1", 3, "sorvane-batch: Out of memory.\n"},
        {"a batch, --jobs 8",
         {"--output-dir", (dir / "out").string(), "--jobs", "8", "--iterations", "1", (dir / "in").string()},
         "0",
         3,
         "sorvane-batch: " + big + ": Out of memory.\n"},
        {"a batch in process, --jobs 8",
         {"--output-dir", (dir / "out-here").string(), "--jobs", "8", "--iterations", "1", (dir / "in").string()},
         "1",
         3,
         "sorvane-batch: " + big + ": Out of memory.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = RunTool(dir, c.args, {{"SORVANE_FORMATS_IN_PROCESS", c.inProcess}}, false, false, {}, {},
                                     {}, cgroup.procs());
        EXPECT_EQ(r.status, c.status) << "(-1: killed) " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 6) << "the small pictures written";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out-here"), {}), 6) << "the small pictures written";
}

} // namespace
} // namespace sorvane
