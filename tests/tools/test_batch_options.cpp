/*
 * Checks how the batch tool's command line is parsed and how its float maps are written, by
 * calling both inside the test process. The parsing tests go through one helper that passes the
 * environment value and the terminal flag as plain arguments, so results don't depend on where the
 * tests run. Error texts are compared in full or as a prefix, so rewording a message breaks tests
 * here. The map tests write real files into a temporary folder and compare them as bytes or bit
 * patterns, since NaN and negative zero must survive.
 */
#include "tools/BatchOptions.h"
#include "tools/BatchRun.h"
#include "filter/FilterEngine.h"
#include "tools/Pfm.h"

#include "TestFiles.h"
#include "filter/FilterParameters.h"
#include "IoResults.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace sorvane::batch {
namespace {

using sorvane::testing::ReadBytes;
using sorvane::testing::TempDir;
using sorvane::testing::WriteBytes;

struct FloatCase {
    // The row points to its range because the expected error text is built from that range's
    // option name and bound texts.
    const FloatRange* range;
    const char* text;
    bool accepted;
    float value; // when accepted
};

// Results are compared with exact float equality, so the text must round to the nearest float
// before the bounds are applied. Near 10 the next float up is about 0.00000095 away: "10.0000001"
// rounds back to 10 and passes, while "10.000001" rounds to that next float and is refused.
TEST(BatchOptionsTest, FloatOptionsRoundToFloatAndCompareWithFloatBounds)
{
    // Leading blanks are accepted, but after the number nothing may follow, not even a blank. Text
    // that overflows, such as "1e400", gets the same range message as text that is no number.
    const FloatCase cases[] = {
        {&kTimeStepRange, "0.1", true, 0.1f},
        {&kTimeStepRange, "10", true, 10.0f},
        {&kTimeStepRange, "2", true, 2.0f},
        // Below 0.1 as a double, but it rounds to the float bound.
        {&kTimeStepRange, "0.099999999", true, 0.1f},
        {&kTimeStepRange, "10.0000001", true, 10.0f},
        {&kTimeStepRange, "10.000001", false, 0},
        {&kTimeStepRange, "0.09", false, 0},
        {&kTimeStepRange, "10.5", false, 0},
        {&kTimeStepRange, " 3", true, 3.0f},
        {&kTimeStepRange, "3abc", false, 0},
        {&kTimeStepRange, "3 ", false, 0},
        {&kTimeStepRange, "", false, 0},
        {&kTimeStepRange, "  ", false, 0},
        {&kTimeStepRange, "abc", false, 0},
        {&kTimeStepRange, "nan", false, 0},
        {&kTimeStepRange, "inf", false, 0},
        {&kTimeStepRange, "1e400", false, 0},
        {&kIsotropyRange, "1e4", true, 10000.0f},
        {&kIsotropyRange, "1e5", false, 0},
        {&kIsotropyRange, "1", true, 1.0f},
        {&kIsotropyRange, "0.5", false, 0},
        {&kSensitivityRange, "0.01", true, 0.01f},
        {&kSensitivityRange, "0.9", true, kDefaultSensitivity},
        {&kSensitivityRange, "1", true, 1.0f},
        {&kSensitivityRange, "0.00999", false, 0},
        {&kSensitivityRange, "1.01", false, 0},
        {&kThresholdRange, "1", true, 1.0f},
        {&kThresholdRange, "255", true, 255.0f},
        {&kThresholdRange, "0", false, 0},
        {&kThresholdRange, "-0", false, 0},
        {&kThresholdRange, "256", false, 0},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(std::string(c.range->option) + " '" + c.text + "'");
        // -1 lies outside the four ranges in the table, so it shows both an accepted value that
        // was not stored and a refused one that was.
        float value = -1.0f;
        const std::string error = ParseFloatOption(*c.range, c.text, value);
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(value, c.value);
        } else {
            // The bounds appear as the range's own texts, not as formatted floats, and the refused
            // text is quoted exactly as given, blanks included.
            EXPECT_EQ(error, std::string(c.range->option) + " must be a number between " + c.range->lowText + " and " +
                                 c.range->highText + ", got '" + c.text + "'");
            EXPECT_EQ(value, -1.0f) << "a refused value must not be stored";
        }
    }
}

TEST(BatchOptionsTest, IntegerOptionsAreWholeNumbersInRange)
{
    struct Case {
        const char* text;
        bool accepted;
        std::int32_t value;
    };
    // "4294967297" is 2^32 + 1 and would become 1 if it were cut to 32 bits before the range
    // check. "99999999999999999999" does not fit in 64 bits either. "1e3" is refused here,
    // although the float options accept exponents.
    const Case cases[] = {{"0", true, 0},
                          {"1000000", true, 1000000},
                          {" 7", true, 7},
                          {"1000001", false, 0},
                          {"-1", false, 0},
                          {"2.5", false, 0},
                          {"1e3", false, 0},
                          {"", false, 0},
                          {"99999999999999999999", false, 0},
                          {"4294967297", false, 0},
                          // Read in base 10, never as octal or hexadecimal.
                          {"010", true, 10},
                          {"0x10", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // -7 is outside 0 to 1000000, so finding it afterwards proves that a refused text left the
        // variable alone.
        std::int32_t value = -7;
        const std::string error = ParseIntegerOption("--iterations", c.text, 0, kMaxIterations, value);
        EXPECT_EQ(error.empty(), c.accepted) << error;
        EXPECT_EQ(value, c.accepted ? c.value : -7);
        if (!c.accepted) {
            // The upper bound is spelled out here while the call passes kMaxIterations, so
            // changing the constant fails this check.
            EXPECT_EQ(error,
                      std::string("--iterations must be an integer between 0 and 1000000, got '") + c.text + "'");
        }
    }
}

// Parses a line given without the program name. `env` takes the place of the SORVANE_THREADS
// value, with null for a variable that is not set, and `tty` decides whether progress is shown
// when neither progress option is given.
CommandLine Parse(std::vector<std::string> args, const char* env = nullptr, bool tty = false)
{
    // The parser expects the program name first, as in argv. `args` is passed by value, so the
    // caller's list keeps its contents, which the table tests still use in their traces.
    args.insert(args.begin(), "sorvane-batch");
    return ParseCommandLine(args, env, tty);
}

TEST(BatchOptionsTest, DefaultsMatchTheFilterDefaults)
{
    const CommandLine cl = Parse({"in.bmp", "out.bmp"});
    // Stops here when the line is refused, showing the parser's message instead of a failure for
    // every option below.
    ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.err;
    const BatchOptions& o = cl.options;
    EXPECT_EQ(o.input, "in.bmp");
    EXPECT_EQ(o.output, "out.bmp");
    EXPECT_EQ(o.iterations, 1);
    EXPECT_EQ(o.timeStep, kDefaultTimeStep);
    EXPECT_EQ(o.sensitivity, kDefaultSensitivity);
    EXPECT_EQ(o.isotropy, kDefaultIsotropy);
    EXPECT_EQ(o.threshold, kDefaultThreshold);
    EXPECT_EQ(o.spaceControl, kDefaultSpaceControl);
    EXPECT_FALSE(o.monochrome);
    EXPECT_TRUE(o.floatOutput.empty());
    // Parse passes false for `tty` unless told otherwise, so this is the default away from a
    // terminal.
    EXPECT_FALSE(o.progress);
    EXPECT_EQ(o.threads, 0);
    EXPECT_EQ(cl.out, "");
    EXPECT_EQ(cl.err, "");
}

TEST(BatchOptionsTest, EveryOptionIsStored)
{
    // The values differ from the defaults wherever the help test states one, such as 0 iterations
    // against 1 and a time step of 0.5 against 2, so an ignored option shows. The fractions are
    // exact in binary, which keeps the float comparisons below exact.
    const CommandLine cl = Parse({"--iterations",    "0",
                                  "--time-step",     "0.5",
                                  "--sensitivity",   "0.25",
                                  "--isotropy",      "7",
                                  "--threshold",     "12.5",
                                  "--space-control", "off",
                                  "--monochrome",    "--float-output",
                                  "f.pfm",           "--progress",
                                  "--threads",       "3",
                                  "a.bmp",           "b.bmp"});
    ASSERT_EQ(cl.action, CommandLine::Action::Run) << cl.err;
    const BatchOptions& o = cl.options;
    EXPECT_EQ(o.iterations, 0);
    EXPECT_EQ(o.timeStep, 0.5f);
    EXPECT_EQ(o.sensitivity, 0.25f);
    EXPECT_EQ(o.isotropy, 7.0f);
    EXPECT_EQ(o.threshold, 12.5f);
    EXPECT_FALSE(o.spaceControl);
    EXPECT_TRUE(o.monochrome);
    EXPECT_EQ(o.floatOutput, "f.pfm");
    EXPECT_TRUE(o.progress);
    EXPECT_EQ(o.threads, 3);
}

// An explicit option beats the surroundings: --progress and --no-progress override the terminal
// flag, and --threads overrides the variable, which in turn overrides the default of 0.
TEST(BatchOptionsTest, ProgressAndThreadsDefaults)
{
    EXPECT_TRUE(Parse({"a", "b"}, nullptr, true).options.progress);
    EXPECT_FALSE(Parse({"a", "b", "--no-progress"}, nullptr, true).options.progress);
    EXPECT_TRUE(Parse({"a", "b", "--progress"}, nullptr, false).options.progress);
    // Giving both is a usage error; the later one does not win.
    EXPECT_EQ(Parse({"a", "b", "--progress", "--no-progress"}).exitCode, kExitUsage);

    EXPECT_EQ(Parse({"a", "b"}, "4").options.threads, 4);
    // An empty variable counts as not set, rather than as a malformed number.
    EXPECT_EQ(Parse({"a", "b"}, "").options.threads, 0);
    EXPECT_EQ(Parse({"a", "b", "--threads", "2"}, "4").options.threads, 2) << "the option wins over the variable";
    // The parser has to tell "given as 0" from "not given": if it took 0 to mean absent, the
    // variable's 4 would be used here.
    EXPECT_EQ(Parse({"a", "b", "--threads", "0"}, "4").options.threads, 0);
    EXPECT_EQ(Parse({"a", "b", "--threads", "256"}).options.threads, 256);
    // Beyond 256 the scratch per thread alone would take gigabytes.
    for (const char* many : {"257", "1024", "4096"}) {
        // The same limit holds on both routes. The option is checked by its exit status, the
        // variable by its full message, which has to name the variable rather than --threads.
        EXPECT_EQ(Parse({"a", "b", "--threads", many}).exitCode, kExitUsage) << many;
        EXPECT_EQ(Parse({"a", "b"}, many).err,
                  std::string("sorvane-batch: SORVANE_THREADS must be an integer between 0 and 256, got '") + many +
                      "'\n");
    }
    const CommandLine bad = Parse({"a", "b"}, "many");
    EXPECT_EQ(bad.action, CommandLine::Action::Exit);
    EXPECT_EQ(bad.exitCode, kExitUsage);
    EXPECT_EQ(bad.err, "sorvane-batch: SORVANE_THREADS must be an integer between 0 and 256, got 'many'\n");
    EXPECT_EQ(Parse({"a", "b", "--threads", "-1"}).err,
              "sorvane-batch: --threads must be an integer between 0 and 256, got '-1'\n");
}

TEST(BatchOptionsTest, UsageErrorsNameTheOptionAndExitTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The texts leave out the "sorvane-batch: " prefix, which the loop adds.
    const std::vector<Case> cases = {
        {{"a", "b", "--time-step", "10.5"}, "--time-step must be a number between 0.1 and 10, got '10.5'"},
        // Checked in the dialog's order: the time step is reported first.
        {{"a", "b", "--threshold", "0", "--time-step", "0"},
         "--time-step must be a number between 0.1 and 10, got '0'"},
        {{"a", "b", "--threshold", "0"}, "--threshold must be a number between 1 and 255, got '0'"},
        {{"a", "b", "--isotropy", "1e5"}, "--isotropy must be a number between 1 and 10000, got '1e5'"},
        {{"a", "b", "--sensitivity", "2"}, "--sensitivity must be a number between 0.01 and 1, got '2'"},
        {{"a", "b", "--iterations", "-1"}, "--iterations must be an integer between 0 and 1000000, got '-1'"},
        {{"a", "b", "--space-control", "yes"}, "--space-control must be on or off, got 'yes'"},
        {{"--info", "x.bmp", "a"}, "--info takes a single FILE and no INPUT or OUTPUT"},
        {{"a"}, "INPUT and OUTPUT are required"},
        {{}, "INPUT and OUTPUT are required"},
        {{"a", "b", "--bogus"}, "The following argument was not expected: --bogus"},
        {{"a", "b", "c"}, "The following argument was not expected: c"},
        {{"a", "b", "--time-step"}, "--time-step: 1 required F missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CommandLine cl = Parse(c.args);
        EXPECT_EQ(cl.action, CommandLine::Action::Exit);
        EXPECT_EQ(cl.exitCode, kExitUsage);
        // rfind with position 0 can match only at the start, so this is a prefix test: the message
        // must come first, and whatever follows it is left open.
        EXPECT_EQ(cl.err.rfind("sorvane-batch: " + c.err, 0), 0u) << cl.err;
        EXPECT_EQ(cl.out, "");
    }
}

TEST(BatchOptionsTest, AValueNeverSwallowsTheNextOption)
{
    // Without the check, the first line would write a float map named "--no-progress".
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--float-output", "--no-progress", "a", "b"},
         "--float-output needs a value, got the option '--no-progress'; a value that starts with '-' is written "
         "--float-output=VALUE"},
        {{"--output-dir", "-o", "a"}, "--output-dir needs a value, got the option '-o'"},
        {{"a", "b", "--info", "-"}, "--info needs a value, got the option '-'"},
        // Negative numbers are still values, refused by their range.
        {{"a", "b", "--time-step", "-.5"}, "--time-step must be a number between 0.1 and 10, got '-.5'"},
        {{"a", "b", "--iterations=-3"}, "--iterations must be an integer between 0 and 1000000, got '-3'"},
    };
    // The refused lines show the rule for a value in a separate argument: one that starts with '-'
    // is taken as an option, even a lone "-", unless it reads as a negative number. "-.5"
    // therefore gets through to the range check and fails there.
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CommandLine cl = Parse(args);
        EXPECT_EQ(cl.action, CommandLine::Action::Exit);
        EXPECT_EQ(cl.exitCode, kExitUsage);
        EXPECT_EQ(cl.err.rfind("sorvane-batch: " + message, 0), 0u) << cl.err;
    }

    // Attached with '=', a value may start with dashes. The option ends with that argument, so "a"
    // and "b" are still the input and output.
    const CommandLine odd = Parse({"a", "b", "--float-output=--odd.pfm", "--no-progress"});
    ASSERT_EQ(odd.action, CommandLine::Action::Run) << odd.err;
    EXPECT_EQ(odd.options.floatOutput, "--odd.pfm");
    EXPECT_FALSE(odd.options.progress);
    EXPECT_EQ(odd.options.output, "b");
}

TEST(BatchOptionsTest, OptionsThatNeedOrExcludeOthersSaySo)
{
    // An option given with an empty value is an error of its own and is not treated as absent. In
    // the last row both numbers are out of range, and isotropy is named although sensitivity comes
    // first on the line.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"a", "b", "--suffix", "_x"}, "--suffix needs --output-dir DIR"},
        {{"a", "b", "--overwrite"}, "--overwrite needs --output-dir DIR"},
        {{"--info", "x.bmp", "--output-dir", "o"}, "--info takes a single FILE and no INPUT or OUTPUT"},
        {{"a", "b", "--progress", "--no-progress"}, "--progress and --no-progress exclude each other"},
        {{"--output-dir", "", "a"}, "--output-dir needs a DIR"},
        {{"a", "b", "--float-output", ""}, "--float-output needs a PATH"},
        {{"--info", ""}, "--info needs a FILE"},
        {{"--output-dir", "o", "a", "--suffix", "x/y"}, "--suffix must not contain '/', got 'x/y'"},
        // Checked in the order of the Preferences dialog.
        {{"a", "b", "--sensitivity", "5", "--isotropy", "0"}, "--isotropy must be a number between 1 and 10000"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CommandLine cl = Parse(args);
        EXPECT_EQ(cl.exitCode, kExitUsage);
        // The prefix test lets the last row leave out the ", got '0'" that ends the real message.
        EXPECT_EQ(cl.err.rfind("sorvane-batch: " + message, 0), 0u) << cl.err;
    }
}

TEST(BatchOptionsTest, HelpVersionAndInfo)
{
    // Version and help are answered through `out` with exit status 0, and the missing INPUT and
    // OUTPUT are not an error.
    const CommandLine version = Parse({"--version"});
    EXPECT_EQ(version.action, CommandLine::Action::Exit);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "Sorvane Filter 1.02.01\n");

    const CommandLine help = Parse({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Each piece only has to occur somewhere in the help, so layout and order may change freely,
    // but the stated ranges and defaults may not.
    for (const char* text :
         {"--iterations",   "0 to 1000000", "(default 1)",     "--time-step",     "0.1 to 10",    "(default 2)",
          "--sensitivity",  "0.01 to 1",    "(default 0.9)",   "--isotropy",      "1 to 10000",   "--threshold",
          "1 to 255",       "(default 30)", "--space-control", "(default on)",    "--monochrome", "(default off)",
          "--float-output", "--progress",   "--threads",       "SORVANE_THREADS", "--info",       "--version"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;

    const CommandLine info = Parse({"--info", "pic.bmp"});
    EXPECT_EQ(info.action, CommandLine::Action::Info);
    EXPECT_EQ(info.infoFile, "pic.bmp");
}

TEST(BatchOptionsTest, ThreadCountOfTheEngine)
{
    FilterEngine engine;
    engine.SetThreads(3);
    EXPECT_EQ(engine.Threads(), 3);
    // With 0 the engine picks the count itself. That number depends on the machine, so only the
    // lower limit can be checked.
    engine.SetThreads(0);
    EXPECT_GE(engine.Threads(), 1);
}

// Reads a map written by the writer under test, checking the header text.
std::vector<float> ReadPfmSamples(const std::filesystem::path& path, const std::string& header)
{
    const auto bytes = ReadBytes(path);
    EXPECT_GE(bytes.size(), header.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(header.size())), header);
    // After the header the file must hold whole 4-byte samples; the loop below would silently skip
    // a shorter tail.
    EXPECT_EQ((bytes.size() - header.size()) % 4, 0u);
    std::vector<float> samples;
    for (std::size_t i = header.size(); i + 4 <= bytes.size(); i += 4) {
        // Builds the value from its lowest byte up, so the reader works the same on any host byte
        // order. For example, -1.5 is 0xBFC00000 and stands in the file as 00 00 C0 BF.
        const std::uint32_t bits = std::uint32_t(bytes[i]) | std::uint32_t(bytes[i + 1]) << 8 |
                                   std::uint32_t(bytes[i + 2]) << 16 | std::uint32_t(bytes[i + 3]) << 24;
        float f;
        // Copies the bit pattern instead of converting the integer to a float, which would turn
        // the pattern into a large number.
        std::memcpy(&f, &bits, 4);
        samples.push_back(f);
    }
    return samples;
}

TEST(PfmTest, WritesLittleEndianTriplesBottomRowFirst)
{
    TempDir dir;
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(2, 3);
    // The samples include negative ones and ones above 255, so a writer that clamped or scaled
    // them would fail.
    for (int i = 0; i < 6; ++i) {
        r.data[i] = -1.5f - float(i);
        g.data[i] = 300.25f + float(i);
        b.data[i] = 0.1f * float(i);
    }
    // The last element is the right pixel of the bottom row, which is written first: its blue
    // value comes back as samples[5].
    b.data[5] = std::numeric_limits<float>::quiet_NaN();
    const Result<void> written = WritePfm(dir / "map.pfm", r, g, b);
    ASSERT_TRUE(written) << written.error().Message();
    // In this format a negative scale marks the samples as little-endian, so the sign in "-1.0"
    // has to agree with the byte order that the reader assumes.
    const auto samples = ReadPfmSamples(dir / "map.pfm", "PF\n2 3\n-1.0\n");
    // 2 x 3 pixels with three channels make 18 samples. The assertion also keeps the indexing
    // below within the vector.
    ASSERT_EQ(samples.size(), 18u);
    std::size_t k = 0;
    for (int y = 2; y >= 0; --y)
        for (int x = 0; x < 2; ++x)
            for (const FloatPlane* p : {&r, &g, &b}) {
                const float expected = p->at(x, y);
                // Compares bits because a NaN never equals itself, so EXPECT_EQ on the floats
                // would fail for the blue sample set above.
                EXPECT_EQ(std::memcmp(&samples[k], &expected, 4), 0) << "pixel " << x << "," << y;
                ++k;
            }
    // Only the map itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PfmTest, FailuresLeaveNoFileAndKeepTheOldOne)
{
    TempDir dir;
    FloatPlane r, g, b;
    r.Resize(2, 2);
    g.Resize(2, 2);
    // Blue gets one row where red and green have two, which must be refused before a map appears.
    b.Resize(2, 1);
    Result<void> written = WritePfm(dir / "mismatch.pfm", r, g, b);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), "the colour planes differ in size");
    b.Resize(2, 2);
    for (FloatPlane* p : {&r, &g, &b})
        for (int i = 0; i < 4; ++i)
            p->data[i] = 1.0f;

    written = WritePfm(dir / "no-such-folder" / "x.pfm", r, g, b);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(),
              (dir / "no-such-folder" / "x.pfm").string() + ": cannot write: No such file or directory");

    // A map that is written but never committed leaves the old file as it was.
    WriteBytes(dir / "old.pfm", {'o', 'l', 'd'});
    {
        // The inner scope matters: `pending` is destroyed at its end without a commit, and the
        // checks after it look at what that leaves behind.
        OutputSet pending;
        FileError failure;
        ASSERT_TRUE(test::Succeeded(StagePfm(pending, dir / "old.pfm", r, g, b), &failure)) << failure.Message();
    }
    EXPECT_EQ(ReadBytes(dir / "old.pfm"), (std::vector<unsigned char>{'o', 'l', 'd'}));
    // The one entry is old.pfm, so this also shows that the two failed writes above left neither a
    // map nor a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Committed, it replaces it.
    written = WritePfm(dir / "old.pfm", r, g, b);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(ReadPfmSamples(dir / "old.pfm", "PF\n2 2\n-1.0\n").size(), 12u);
}

TEST(PfmTest, EmptyPlanesGiveAHeaderOnly)
{
    TempDir dir;
    FloatPlane r, g, b;
    // Planes that were never resized count as 0 x 0 and as equal in size, so this is a success and
    // not a mismatch.
    const Result<void> written = WritePfm(dir / "empty.pfm", r, g, b);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_TRUE(ReadPfmSamples(dir / "empty.pfm", "PF\n0 0\n-1.0\n").empty());
}

// A map written plane by plane, in any order, over strips of rows and
// their read-back, is the file the whole planes make at once; a grey
// picture's one plane fills all three channels. A plane missing or of
// another size is a failure, not a map.
TEST(PfmTest, PlaneByPlaneIsTheSameFileAsAllAtOnce)
{
    TempDir dir;
    // The 700 rows split into 291, 291 and 118. Keep the picture higher than one strip when
    // changing these numbers, or the joins between strips go untested.
    const std::int32_t w = 300, h = 700; // strips of 291 rows: three, the last short
    FloatPlane planes[3];
    for (int c = 0; c < 3; ++c) {
        planes[c].Resize(w, h);
        // The pattern repeats every 1013 samples, which shares no factor with the width of 300, so
        // no two rows start alike. Channel c spans about -40 to 334 plus 1000 * c, so the ranges
        // never overlap. A misplaced strip or a swapped channel therefore changes the file.
        for (std::size_t i = 0; i < planes[c].count(); ++i)
            planes[c].data[i] = float(double(i % 1013) * 0.37 - 40.0 + 1000.0 * c);
    }
    planes[1].data[17] = std::numeric_limits<float>::quiet_NaN();
    // Negative zero equals zero as a float, so only the byte comparison of the files can notice a
    // lost sign.
    planes[2].data[w * h - 1] = -0.0f;
    // Runs one writer on a fresh file and returns the bytes. The helper owns the descriptor and
    // closes it; the writer only borrows it.
    const auto file = [&](const char* name, const std::function<Result<void>(int fd)>& write) {
        const auto path = dir / name;
        // Opened for reading too, because strips are read back while planes are added. O_TRUNC
        // matters as "planes.pfm" is used again for each order and must not keep bytes of the
        // previous one.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        const Result<void> written = write(fd);
        EXPECT_TRUE(written) << name << ": " << (written ? std::string() : written.error().reason);
        ::close(fd);
        return ReadBytes(path);
    };
    const auto whole = file("whole.pfm", [&](int fd) { return WritePfmContent(fd, planes[0], planes[1], planes[2]); });
    // A pixel takes 12 bytes, three floats: 16 bytes of header and 300 * 700 * 12 = 2520000 of
    // samples.
    ASSERT_EQ(whole.size(), std::string("PF\n300 700\n-1.0\n").size() + std::size_t(w) * h * 12);
    // Across these orders every plane comes once first, once second and once last.
    for (const std::array<int, 3> order : {std::array<int, 3>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(order));
        EXPECT_TRUE(file("planes.pfm", [&](int fd) {
                        PfmByPlanes map(fd, w, h);
                        for (int c : order)
                            map.Put(c, planes[c]);
                        return map.Finish();
                    }) == whole);
    }
    const auto grey =
        file("grey-whole.pfm", [&](int fd) { return WritePfmContent(fd, planes[1], planes[1], planes[1]); });
    EXPECT_TRUE(file("grey.pfm", [&](int fd) {
                    PfmByPlanes map(fd, w, h);
                    // With the last argument true this one plane serves as all three channels, so
                    // Finish does not report the other two as missing.
                    map.Put(0, planes[1], true);
                    return map.Finish();
                }) == grey);

    const int fd = ::open((dir / "bad.pfm").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Green is never put. The two planes that are put have the right size, so the gap is the only
    // thing wrong.
    PfmByPlanes missing(fd, w, h);
    missing.Put(0, planes[0]);
    missing.Put(2, planes[2]);
    const Result<void> incomplete = missing.Finish();
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().reason, "the float map is missing a colour plane");
    // Expects 699 rows while the planes have 700. All three are put, so a missing plane cannot be
    // the reason for the failure.
    PfmByPlanes mismatched(fd, w, h - 1);
    for (int c = 0; c < 3; ++c)
        mismatched.Put(c, planes[c]);
    // The result of Put is not looked at; an error met there has to be kept and reported by
    // Finish.
    const Result<void> differ = mismatched.Finish();
    ASSERT_FALSE(differ);
    EXPECT_EQ(differ.error().reason, "the colour planes differ in size");
    ::close(fd);
}

} // namespace
} // namespace sorvane::batch
