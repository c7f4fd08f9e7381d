// Runs the built sorvane-batch program and checks its files, output and exit status.
#include "TestFiles.h"
#include "io/Bmp.h"
#include "state/ImageState.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <regex>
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

// What one run of the tool left behind. The status stays -1 if the pseudo-terminal cannot be set
// up, and is also -1 if the tool was ended by a signal, so it matches none of the expected exit
// codes.
struct ToolResult {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `args`; SORVANE_THREADS is cleared unless given in `env`.
// With stderrOnTerminal, stderr is a pseudo-terminal.
ToolResult RunTool(const TempDir& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}, bool stderrOnTerminal = false)
{
    // The captured streams live in the test's own directory, so they count as files when a test
    // lists that directory.
    const auto outPath = dir / ".stdout", errPath = dir / ".stderr";
    int master = -1;
    std::string slaveName;
    if (stderrOnTerminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The child can open the slave side only after it has been granted and unlocked.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return {};
        slaveName = ::ptsname(master);
    }
    std::vector<std::string> argvText{SORVANE_BATCH_TOOL};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // execv takes a null-terminated array of mutable pointers. They point into the strings of
    // argvText, which must not be changed or resized from here on.
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = stderrOnTerminal ? ::open(slaveName.c_str(), O_RDWR | O_NOCTTY)
                                         : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves with 126 if its streams cannot be opened and 127 if the tool cannot be
        // started. It uses _exit so that test output still buffered from the parent is not flushed
        // a second time.
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::unsetenv("SORVANE_THREADS");
        // Applied after the unset above, so a test can still pass its own SORVANE_THREADS, while a
        // value from the developer's shell does not reach the tool.
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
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
                break;  // EIO once the child has closed the terminal
            result.err.append(buffer, std::size_t(n));
        }
        ::close(master);
    }
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto out = ReadBytes(outPath);
    result.out.assign(out.begin(), out.end());
    // With a terminal there is no stderr file to read; the loop above has already filled err.
    if (!stderrOnTerminal) {
        const auto err = ReadBytes(errPath);
        result.err.assign(err.begin(), err.end());
    }
    return result;
}

class NullShell : public ShellServices {
public:
    void ShowError(const std::string& message) override { ADD_FAILURE() << message; }
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

// Gives each test a directory holding a 9 x 6 picture. The directory must be declared before the
// input path, because members are initialised in declaration order and the path is built from it.
class BatchToolTest : public ::testing::Test {
protected:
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
    // The decoded planes are compared rather than the file bytes, so the copy may differ from the
    // input in its header without failing here.
    FloatPlane r0, g0, b0, r1, g1, b1;
    BmpStatus status;
    ASSERT_TRUE(ReadBmp(input, r0, g0, b0, status));
    ASSERT_TRUE(ReadBmp(dir / "copy.bmp", r1, g1, b1, status));
    EXPECT_TRUE(SamePlane(r0, r1));
    EXPECT_TRUE(SamePlane(g0, g1));
    EXPECT_TRUE(SamePlane(b0, b1));
}

// The tool's BMP and float map equal an in-process run of the image state
// with the same settings, bit for bit.
TEST_F(BatchToolTest, OutputsEqualAnInProcessRun)
{
    // The options go to the tool, while the in-process settings are repeated by hand further down,
    // chosen by the monochrome flag. A new case or a changed option needs the matching change
    // there. The first case sets only the iterations, so it also checks that the tool's defaults
    // agree with those of the image state.
    struct Case {
        std::vector<std::string> options;
        bool monochrome;
        bool spaceControl;
    };
    const Case cases[] = {
        {{"--iterations", "3"}, false, true},
        {{"--iterations", "2", "--time-step", "7.5", "--sensitivity", "0.3", "--isotropy", "40", "--threshold", "5",
          "--space-control", "off", "--monochrome"},
         true, false},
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
        state.monochrome = c.monochrome;
        state.workspace.spaceControl = c.spaceControl;
        if (c.monochrome) {
            state.workspace.timeStep = static_cast<float>(7.5);
            state.workspace.sensitivity = static_cast<float>(0.3);
            state.workspace.isotropy = static_cast<float>(40.0);
            state.workspace.threshold = static_cast<float>(5.0);
            state.iterations = 2;
        } else {
            state.iterations = 3;
        }
        ASSERT_TRUE(state.LoadFile(input));
        state.RunFilter();

        // The map holds the planes before the save's clamp.
        const auto bytes = ReadBytes(dir / "out.pfm");
        // A colour PFM header: the size follows the PF line, and the negative scale marks the
        // samples as little-endian. It takes 3 + 4 + 5 = 12 bytes, and with 12 bytes for each of
        // the 54 pixels the file is 660 bytes long.
        const std::string header = "PF\n9 6\n-1.0\n";
        ASSERT_EQ(bytes.size(), header.size() + 9 * 6 * 12);
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(header.size())), header);
        bool outOfRange = false;
        std::size_t at = header.size();
        // PFM stores the bottom row first, so y runs from 5 down to 0, with red, green and blue
        // interleaved for each pixel.
        for (int y = 5; y >= 0; --y)
            for (int x = 0; x < 9; ++x)
                for (const FloatPlane* p : {&state.outputRed, &state.outputGreen, &state.outputBlue}) {
                    const float expected = p->at(x, y);
                    // Notes whether some sample is negative, above 255 or fractional. Without one,
                    // a map written from clamped and rounded values would pass the comparison as
                    // well.
                    outOfRange |= expected < 0.0f || expected > 255.0f || expected != std::floor(expected);
                    unsigned char le[4];
                    std::uint32_t bits;
                    // The bits are split by shifts, low byte first, so the expected bytes come out
                    // the same whatever the byte order of the host.
                    std::memcpy(&bits, &expected, 4);
                    for (int i = 0; i < 4; ++i)
                        le[i] = std::uint8_t(bits >> (8 * i));
                    ASSERT_EQ(std::memcmp(&bytes[at], le, 4), 0) << "pixel " << x << "," << y;
                    at += 4;
                }
        EXPECT_TRUE(outOfRange) << "the filter should have produced samples a BMP cannot hold";

        // Whole files are compared here, headers included, unlike in the round trip test.
        ASSERT_TRUE(state.SaveFile(dir / "expected.bmp"));
        EXPECT_EQ(ReadBytes(dir / "out.bmp"), ReadBytes(dir / "expected.bmp"));
    }
}

TEST_F(BatchToolTest, ProgressLinesOnRequestAndOnATerminal)
{
    // The carriage return is optional because a terminal turns each newline into CR LF, while the
    // stderr file keeps the plain newline. The iteration number is matched as a single digit,
    // which is enough for three iterations.
    const std::regex line(R"(sorvane-batch: iteration (\d) of 3, \d+\.\d\d s\r?\n)");
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "--progress");
        std::vector<std::string> args{input.string(), (dir / "out.bmp").string(), "--iterations", "3"};
        if (!terminal)
            args.push_back("--progress");
        const ToolResult r = RunTool(dir, args, {}, terminal);
        ASSERT_EQ(r.status, 0) << r.err;
        // The captured numbers must be 1, 2, 3 in that order. The iterator skips text that does
        // not match, so the final count is what catches a missing or malformed line.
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
    // Each bad input damages a valid 4 x 3 picture at a different stage of reading: the signature,
    // then the last 4 bytes of the pixels, then a cut at byte 20, which leaves the 14-byte file
    // header whole but only 6 bytes of the info header.
    const auto good = BmpBytes(4, 3, PatternPixels(4, 3));
    std::vector<unsigned char> notBmp(good);
    notBmp[1] = 'X';
    WriteBytes(dir / "notbmp.bmp", notBmp);
    WriteBytes(dir / "truncated.bmp", std::vector<unsigned char>(good.begin(), good.end() - 4));
    WriteBytes(dir / "short.bmp", std::vector<unsigned char>(good.begin(), good.begin() + 20));
    auto huge = BmpBytes(0, 0, {});
    // Width is at offset 18 and height at 22, both little-endian. The bytes become FF FF FF 7F, as
    // the top byte is 0xFF ^ 0x80 = 0x7F, which keeps the sign bit clear.
    for (int i = 0; i < 4; ++i)
        huge[18 + i] = huge[22 + i] = 0xFF ^ (i == 3 ? 0x80 : 0);  // INT32_MAX x INT32_MAX
    WriteBytes(dir / "huge.bmp", huge);

    const std::string in = input.string(), out = (dir / "out.bmp").string(), pfm = (dir / "out.pfm").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of stderr, or its start when it ends in '*'
    };
    // Exit status 1 stands for file errors, 2 for bad arguments and 3 for lack of memory. Most bad
    // numbers lie just outside their range, such as 256 for a limit of 255. Two cases pair a
    // writable output with one in a missing folder, in both directions: the writable one must be
    // left alone too, so neither output may be replaced before the other is known to work.
    const std::vector<Case> cases = {
        {{(dir / "missing.bmp").string(), out}, 1, "sorvane-batch: Cannot open file\n"},
        {{(dir / "notbmp.bmp").string(), out}, 1, "sorvane-batch: Not bmp file\n"},
        {{(dir / "short.bmp").string(), out}, 1, "sorvane-batch: Cannot read file info\n"},
        {{(dir / "truncated.bmp").string(), out}, 1, "sorvane-batch: Cannot read pixels\n"},
        {{in, (dir / "no-folder" / "out.bmp").string()}, 1, "sorvane-batch: Cannot open file\n"},
        {{in, out, "--float-output", (dir / "no-folder" / "out.pfm").string()},
         1,
         "sorvane-batch: cannot create " + (dir / "no-folder" / "out.pfm").string() + ": No such file or directory\n"},
        {{in, (dir / "no-folder" / "out.bmp").string(), "--float-output", pfm}, 1, "sorvane-batch: Cannot open file\n"},
        {{(dir / "huge.bmp").string(), out}, 3, "sorvane-batch: Out of memory.\n"},
        {{in, out, "--time-step", "0.09"}, 2, "sorvane-batch: --time-step must be a number between 0.1 and 10, got '0.09'\n"},
        {{in, out, "--time-step", "10.5"}, 2, "sorvane-batch: --time-step must be a number between 0.1 and 10, got '10.5'\n"},
        {{in, out, "--isotropy", "0.5"}, 2, "sorvane-batch: --isotropy must be a number between 1 and 10000, got '0.5'\n"},
        {{in, out, "--sensitivity", "1.5"}, 2, "sorvane-batch: --sensitivity must be a number between 0.01 and 1, got '1.5'\n"},
        {{in, out, "--threshold", "256"}, 2, "sorvane-batch: --threshold must be a number between 1 and 255, got '256'\n"},
        {{in, out, "--iterations", "1000001"}, 2, "sorvane-batch: --iterations must be an integer between 0 and 1000000, got '1000001'\n"},
        {{in, out, "--space-control", "1"}, 2, "sorvane-batch: --space-control must be on or off, got '1'\n"},
        {{in, out, "--threads", "x"}, 2, "sorvane-batch: --threads must be an integer between 0 and 4096, got 'x'\n"},
        {{in, out, "--unknown"}, 2, "sorvane-batch: The following argument was not expected: --unknown\n*"},
        {{in}, 2, "sorvane-batch: INPUT and OUTPUT are required\n*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Existing outputs must survive any failure.
        WriteBytes(out, {'k', 'e', 'e', 'p'});
        WriteBytes(pfm, {'k', 'e', 'e', 'p'});
        const ToolResult r = RunTool(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix once the '*' is dropped. It is used where more text follows the first line.
        if (c.err.back() == '*')
            EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadBytes(out), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(ReadBytes(pfm), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        // The tool must report the missing folder, not create it.
        EXPECT_FALSE(std::filesystem::exists(dir / "no-folder"));
    }
    // The environment variable is held to the same range as --threads, and the message names the
    // variable instead of the option. The run after it shows that a valid value is accepted.
    const ToolResult env = RunTool(dir, {in, out}, {{"SORVANE_THREADS", "-3"}});
    EXPECT_EQ(env.status, 2);
    EXPECT_EQ(env.err, "sorvane-batch: SORVANE_THREADS must be an integer between 0 and 4096, got '-3'\n");
    EXPECT_EQ(RunTool(dir, {in, out, "--iterations", "0"}, {{"SORVANE_THREADS", "2"}}).status, 0);
    // No temporary file is left behind by any of the runs.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".XXXX"), std::string::npos);
    // The count also catches a leftover whose name does not contain the pattern searched for
    // above. A new input file in this test changes the expected number.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 9u) << "input, 4 bad inputs, out.bmp, out.pfm, .stdout, .stderr";
}

TEST_F(BatchToolTest, InfoPrintsStatusAndSize)
{
    // Sixty bytes are more than the 54 bytes of the two BMP headers, so the file is rejected for
    // its signature and not for being short.
    WriteBytes(dir / "notbmp.bmp", std::vector<unsigned char>(60, 'x'));
    WriteBytes(dir / "empty.bmp", BmpBytes(0, 4, {}));
    auto huge = BmpBytes(0, 0, {});
    huge[21] = 0x40;  // width 2^30
    huge[25] = 0x40;  // height 2^30
    WriteBytes(dir / "huge.bmp", huge);
    struct Case {
        std::string file;
        int status;
        std::string out;
    };
    // The printed line holds the read status, its text and, on success, the size. The number is
    // not the exit status: every failure here exits with 1, whether the status is 1, 3 or 6. A
    // picture with zero width is reported as 0x0 although its header gives height 4.
    const Case cases[] = {
        {input.string(), 0, "0 Ok 9x6\n"},
        {(dir / "empty.bmp").string(), 0, "0 Ok 0x0\n"},
        {(dir / "notbmp.bmp").string(), 1, "3 Not bmp file\n"},
        {(dir / "missing.bmp").string(), 1, "1 Cannot open file\n"},
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer aborts on a request this large instead of throwing.
        {(dir / "huge.bmp").string(), 1, "6 Failed allocate memory\n"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // With --info a failed read is an answer, not an error of the tool, so it is printed on
        // stdout and stderr stays empty.
        const ToolResult r = RunTool(dir, {"--info", c.file});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(BatchToolTest, VersionAndHelp)
{
    const ToolResult version = RunTool(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    // The whole version line is pinned and has to change together with the tool's version.
    EXPECT_EQ(version.out, "Sorvane Filter 1.02.01\n");
    const ToolResult help = RunTool(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Only one option name is looked for, so the help text can be reworded freely.
    EXPECT_NE(help.out.find("--float-output"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST_F(BatchToolTest, EmptyPictureLoadsAndSaves)
{
    // A picture of width 0 and height 3 must pass through filtering and both writers without an
    // error.
    WriteBytes(dir / "empty.bmp", BmpBytes(0, 3, {}));
    const ToolResult r = RunTool(dir, {(dir / "empty.bmp").string(), (dir / "out.bmp").string(), "--iterations", "5",
                                       "--float-output", (dir / "out.pfm").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // 54 bytes are the 14-byte file header and the 40-byte info header with no pixels after them.
    // The map is likewise a bare header, and it gives the size as 0 0, so the height of 3 is not
    // kept.
    EXPECT_EQ(ReadBytes(dir / "out.bmp").size(), 54u);
    EXPECT_EQ(ReadBytes(dir / "out.pfm"), (std::vector<unsigned char>{'P', 'F', '\n', '0', ' ', '0', '\n', '-', '1',
                                                                      '.', '0', '\n'}));
}

} // namespace
} // namespace sorvane
