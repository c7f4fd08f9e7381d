// The batch tool's many-pictures mode: names, skipping, failures, shards.
#include "TestFiles.h"
#include "tools/BatchOptions.h"
#include "tools/MultiBatch.h"
#include "io/PictureFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>

namespace sorvane::batch {
namespace {

using sorvane::testing::BmpBytes;
using sorvane::testing::PatternPixels;
using sorvane::testing::ReadBytes;
using sorvane::testing::TempDir;
using sorvane::testing::WriteBytes;
namespace fs = std::filesystem;

CommandLine Parse(std::vector<std::string> args)
{
    // The parser expects the program name first, as in argv, so the tests list only what follows
    // it.
    args.insert(args.begin(), "sorvane-batch");
    return ParseCommandLine(args, nullptr, false);
}

TEST(BatchManyTest, CommandLine)
{
    const CommandLine cl = Parse({"--output-dir", "out", "a.png", "folder", "--jobs", "3", "--shard", "2/5", "--format",
                                  ".TIF", "--suffix", "_s", "--overwrite", "--iterations", "4"});
    ASSERT_EQ(cl.action, CommandLine::Action::RunMany) << cl.err;
    EXPECT_EQ(cl.many.inputs, (std::vector<fs::path>{"a.png", "folder"}));
    EXPECT_EQ(cl.many.outputDir, "out");
    EXPECT_EQ(cl.many.jobs, 3);
    EXPECT_EQ(cl.many.shardIndex, 2);
    EXPECT_EQ(cl.many.shardCount, 5);
    EXPECT_EQ(cl.many.format, "tif");
    EXPECT_EQ(cl.many.suffix, "_s");
    EXPECT_TRUE(cl.many.overwrite);
    EXPECT_EQ(cl.options.iterations, 4);

    const std::pair<std::vector<std::string>, std::string> usage[] = {
        {{"a", "b", "--jobs", "2"}, "--jobs needs --output-dir DIR"},
        {{"--output-dir", "o"}, "--output-dir needs at least one INPUT"},
        {{"--output-dir", "o", "a", "--shard", "3/3"}, "--shard must be K/N"},
        {{"--output-dir", "o", "a", "--shard", "1"}, "--shard must be K/N"},
        {{"--output-dir", "o", "a", "--jobs", "0"}, "--jobs must be an integer between 1 and 256"},
        {{"--output-dir", "o", "a", "--format", "xyz"}, "--format must be the extension"},
        {{"--output-dir", "o", "a", "--float-output", "f.pfm"}, "--float-output writes one map"},
    };
    for (const auto& [args, message] : usage) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CommandLine bad = Parse(args);
        EXPECT_EQ(bad.exitCode, kExitUsage);
        EXPECT_EQ(bad.err.rfind("sorvane-batch: " + message, 0), 0u) << bad.err;
    }
}

TEST(BatchManyTest, ShardsAreDisjointAndCoverTheList)
{
    std::vector<fs::path> list;
    // The names p100 to p122 have equal length, so their sorted order is the list's order. The
    // comparison with the sorted multiset below depends on that.
    for (int i = 0; i < 23; ++i)
        list.push_back("p" + std::to_string(100 + i));
    // 23 gives one picture to each shard, and 40 leaves 17 shards empty, which must be accepted
    // too.
    for (std::int32_t n : {1, 2, 5, 23, 40}) {
        SCOPED_TRACE(n);
        // A multiset keeps duplicates, so a picture handed to two shards makes the result longer
        // than the list.
        std::multiset<fs::path> seen;
        std::size_t largest = 0, smallest = list.size();
        for (std::int32_t k = 0; k < n; ++k) {
            const auto part = ShardOf(list, k, n);
            EXPECT_EQ(part, ShardOf(list, k, n)) << "deterministic";
            seen.insert(part.begin(), part.end());
            largest = std::max(largest, part.size());
            smallest = std::min(smallest, part.size());
        }
        EXPECT_EQ(std::vector<fs::path>(seen.begin(), seen.end()), list) << "each picture exactly once";
        // For n = 5 the 23 pictures have to split into three parts of 5 and two of 4.
        EXPECT_LE(largest - smallest, 1u) << "parts of even size";
    }
}

// --jobs is bounded by the pictures, the cores and the memory: --jobs 256
// on a small machine or in a small cgroup does not start 256 helpers.
TEST(BatchManyTest, JobsAreBoundedByPicturesCoresAndMemory)
{
    constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
    const struct {
        std::int32_t asked;
        std::size_t pictures;
        int cores;
        std::uint64_t available;
        std::int32_t expected;
    } cases[] = {
        {4, 100, 16, 64 * kGiB, 4},
        {256, 1000, 16, 64 * kGiB, 16},
        {256, 3, 16, 64 * kGiB, 3},
        {256, 1000, 64, 2 * kGiB, 8},
        {8, 50, 16, kGiB * 3 / 4, 3},
        {8, 50, 16, kGiB / 8, 1},
        {8, 50, 16, 0, 8},
        {8, 0, 16, 64 * kGiB, 1},
        {1, 50, 1, 64 * kGiB, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JobsFor(c.asked, c.pictures, c.cores, c.available), c.expected)
            << c.asked << " asked, " << c.pictures << " pictures, " << c.cores << " cores, " << c.available << " bytes";
}

class BatchManyRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "in" / "sub");
        for (const char* name : {"b.bmp", "a.BMP", "c.bmp"})
            WriteBytes(dir / "in" / name, BmpBytes(7, 5, PatternPixels(7, 5)));
        WriteBytes(dir / "in" / "broken.bmp", std::vector<unsigned char>(40, 'x'));
        WriteBytes(dir / "in" / "notes.txt", {'h', 'i'});
        WriteBytes(dir / "in" / ".hidden.bmp", BmpBytes(2, 2, PatternPixels(2, 2)));
        WriteBytes(dir / "in" / "sub" / "deeper.bmp", BmpBytes(2, 2, PatternPixels(2, 2)));
        filter.iterations = 1;
        many.inputs = {dir / "in"};
        many.outputDir = dir / "out";
    }
    int Run(std::string& messages, const ManyWatch* watch = nullptr)
    {
        std::ostringstream err;
        const int status = RunMany(filter, many, err, watch);
        messages = err.str();
        return status;
    }
    TempDir dir;
    BatchOptions filter;
    ManyOptions many;
};

// A folder means the pictures directly in it, sorted; the broken one fails
// and is reported, the others are written, and the run says so.
TEST_F(BatchManyRun, OneFailingPictureAmongGoodOnes)
{
    const auto listed = ListInputs({dir / "in", dir / "in" / "c.bmp"});
    EXPECT_EQ(listed, (std::vector<fs::path>{dir / "in" / "a.BMP", dir / "in" / "b.bmp", dir / "in" / "broken.bmp",
                                             dir / "in" / "c.bmp"}));
    // Listed by the extensions the program knows, whether or not the module
    // loads; what cannot be read is listed too, to be reported.
    fs::create_directories(dir / "odd");
    fs::create_symlink("nowhere.png", dir / "odd" / "gone.png");
    fs::create_symlink("../in", dir / "odd" / "folder.png");
    WriteBytes(dir / "odd" / "scan.TIFF", {0});
    WriteBytes(dir / "odd" / "notes.txt", {0});
    EXPECT_EQ(ListInputs({dir / "odd"}), (std::vector<fs::path>{dir / "odd" / "gone.png", dir / "odd" / "scan.TIFF"}));
    many.jobs = 2;
    std::string messages;
    EXPECT_EQ(Run(messages), kExitFailed);
    for (const char* name : {"a_diffused.BMP", "b_diffused.bmp", "c_diffused.bmp"})
        EXPECT_TRUE(fs::is_regular_file(dir / "out" / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "out" / "broken_diffused.bmp"));
    EXPECT_NE(messages.find("sorvane-batch: " + (dir / "in" / "broken.bmp").string() + ": Not bmp file\n"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("4 pictures: 3 written, 0 skipped (output exists), 1 failed"), std::string::npos)
        << messages;
    // The same bytes as one picture at a time.
    const auto firstRun = ReadBytes(dir / "out" / "b_diffused.bmp");
    fs::remove_all(dir / "out");
    many.jobs = 1;
    Run(messages);
    EXPECT_EQ(ReadBytes(dir / "out" / "b_diffused.bmp"), firstRun);
}

// A picture whose run goes unstable fails like an unreadable one: reported
// with its iteration, not written, counted; the batch goes on.
TEST_F(BatchManyRun, AnUnstableRunFailsItsPictureAndTheOthersGoOn)
{
    std::vector<sorvane::testing::Rgb> pixels;
    std::uint32_t state = 5;
    for (int i = 0; i < 48 * 40; ++i) {
        state = state * 1664525u + 1013904223u;
        pixels.push_back({std::uint8_t(state >> 24), std::uint8_t(state >> 16), std::uint8_t(state >> 8)});
    }
    fs::create_directories(dir / "steep");
    WriteBytes(dir / "steep" / "noise.bmp", BmpBytes(48, 40, pixels));
    WriteBytes(dir / "steep" / "flat.bmp", BmpBytes(48, 40, std::vector<sorvane::testing::Rgb>(48 * 40, {90, 90, 90})));
    many.inputs = {dir / "steep"};
    filter.iterations = 60;
    filter.timeStep = 10.0f;
    std::string messages;
    EXPECT_EQ(Run(messages), kExitFailed);
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "flat_diffused.bmp"));
    EXPECT_FALSE(fs::exists(dir / "out" / "noise_diffused.bmp"));
    EXPECT_NE(messages.find("sorvane-batch: " + (dir / "steep" / "noise.bmp").string() + ": iteration "),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find(" went unstable at time step 10: "), std::string::npos) << messages;
    EXPECT_NE(messages.find("2 pictures: 1 written, 0 skipped (output exists), 1 failed"), std::string::npos)
        << messages;
}

TEST_F(BatchManyRun, ExistingOutputsAreSkippedUnlessOverwrite)
{
    // Only good pictures are named, so any failure status would come from the skipping itself.
    many.inputs = {dir / "in" / "a.BMP", dir / "in" / "b.bmp"};
    many.suffix = "-x";
    many.format = "png";
    fs::create_directories(dir / "out");
    // These three bytes are no valid PNG, so their survival shows that an existing name is enough
    // for a skip.
    WriteBytes(dir / "out" / "a-x.png", {1, 2, 3});
    std::string messages;
    EXPECT_EQ(Run(messages), kExitOk);
    EXPECT_EQ(ReadBytes(dir / "out" / "a-x.png"), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "b-x.png"));
    EXPECT_NE(messages.find("2 pictures: 1 written, 1 skipped (output exists), 0 failed"), std::string::npos)
        << messages;
    many.overwrite = true;
    EXPECT_EQ(Run(messages), kExitOk);
    // A PNG signature alone takes eight bytes, so more than three means the file was replaced.
    EXPECT_GT(ReadBytes(dir / "out" / "a-x.png").size(), 3u);
    // Both count as written, since b-x.png from the first run is replaced as well.
    EXPECT_NE(messages.find("2 written, 0 skipped"), std::string::npos) << messages;
}

// Shards of a run write disjoint outputs that together are the whole run's.
TEST_F(BatchManyRun, ShardsSplitTheRun)
{
    std::set<std::string> written;
    for (std::int32_t k = 0; k < 3; ++k) {
        many.shardIndex = k;
        many.shardCount = 3;
        // With a folder per shard, a picture handled twice shows up as a repeated name below; in a
        // shared folder it would be skipped as existing.
        many.outputDir = dir / ("out" + std::to_string(k));
        std::string messages;
        // The status is ignored because the shard that receives broken.bmp fails.
        Run(messages);
        // The iterator throws if the folder is missing, so even a shard that writes no picture has
        // to create its own.
        for (const auto& entry : fs::directory_iterator(many.outputDir))
            EXPECT_TRUE(written.insert(entry.path().filename().string()).second) << entry.path();
    }
    EXPECT_EQ(written, (std::set<std::string>{"a_diffused.BMP", "b_diffused.bmp", "c_diffused.bmp"}));
}

// Two inputs with one output name: the later fails instead of replacing the first.
TEST_F(BatchManyRun, CollidingOutputNamesFail)
{
    WriteBytes(dir / "in" / "sub" / "a.BMP", BmpBytes(3, 3, PatternPixels(3, 3)));
    // Both a.BMP files map to a_diffused.BMP, and the 7 x 5 one comes first.
    many.inputs = {dir / "in" / "a.BMP", dir / "in" / "sub"};
    std::string messages;
    EXPECT_EQ(Run(messages), kExitFailed);
    EXPECT_NE(messages.find("is also that of an earlier input"), std::string::npos) << messages;
    // The later picture is 3 x 3, so the file size tells which of the two was kept.
    EXPECT_EQ(ReadBytes(dir / "out" / "a_diffused.BMP").size(), BmpBytes(7, 5, PatternPixels(7, 5)).size());
}

// The window's batch dialog watches the run: every picture taken up and
// finished, failures with their reasons; a cancel stops the pictures not
// started yet, which the summary counts, and the written ones stay.
TEST_F(BatchManyRun, AWatchSeesEachPictureAndCancelStopsTheRest)
{
    std::atomic<bool> cancel{false};
    std::vector<std::string> events;
    ManyWatch watch;
    watch.cancel = &cancel;
    watch.listed = [&](std::size_t total) { events.push_back("listed " + std::to_string(total)); };
    watch.started = [&](const fs::path& input) { events.push_back("start " + input.filename().string()); };
    watch.finished = [&](std::size_t done, std::size_t total, const fs::path& input, const std::string& failure) {
        events.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + input.filename().string() +
                         (failure.empty() ? "" : " " + failure));
        if (done == 3)
            cancel = true;
    };
    std::string messages;
    EXPECT_EQ(Run(messages, &watch), kExitFailed);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "listed 4", "start a.BMP", "1/4 a.BMP", "start b.bmp", "2/4 b.bmp", "start broken.bmp",
                          "3/4 broken.bmp " + (dir / "in" / "broken.bmp").string() + ": Not bmp file"}));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "a_diffused.BMP"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "b_diffused.bmp"));
    EXPECT_FALSE(fs::exists(dir / "out" / "c_diffused.bmp"));
    EXPECT_NE(messages.find("4 pictures: 2 written, 0 skipped (output exists), 1 failed, 1 cancelled, "),
              std::string::npos)
        << messages;
    // Run again to the end: what was written is skipped, the rest done.
    cancel = false;
    watch.finished = nullptr;
    EXPECT_EQ(Run(messages, &watch), kExitFailed);
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "c_diffused.bmp"));
    EXPECT_NE(messages.find("4 pictures: 1 written, 2 skipped (output exists), 1 failed, "), std::string::npos)
        << messages;
    EXPECT_EQ(messages.find("cancelled"), std::string::npos) << messages;
}

// --jpeg-quality reaches the writer, in both modes' parsing.
TEST_F(BatchManyRun, JpegQualityReachesTheWriter)
{
    EXPECT_EQ(Parse({"a.bmp", "b.jpg", "--jpeg-quality", "30"}).options.jpegQuality, 30);
    EXPECT_EQ(Parse({"--output-dir", "o", "a.bmp", "--jpeg-quality", "100"}).options.jpegQuality, 100);
    EXPECT_EQ(Parse({"a.bmp", "b.jpg"}).options.jpegQuality, 95);
    for (const char* bad : {"0", "101", "x"}) {
        const CommandLine cl = Parse({"a.bmp", "b.jpg", "--jpeg-quality", bad});
        EXPECT_EQ(cl.exitCode, kExitUsage);
        EXPECT_EQ(cl.err.rfind("sorvane-batch: --jpeg-quality must be an integer between 1 and 100", 0), 0u) << cl.err;
    }
    const auto writable = WritableExtensions();
    if (std::find(writable.begin(), writable.end(), "jpg") == writable.end())
        GTEST_SKIP() << "no JPEG writer in this build";
    WriteBytes(dir / "big.bmp", BmpBytes(64, 48, PatternPixels(64, 48)));
    many.inputs = {dir / "big.bmp"};
    many.format = "jpg";
    std::map<int, std::size_t> sizes;
    for (int quality : {20, 98}) {
        filter.jpegQuality = quality;
        many.outputDir = dir / ("q" + std::to_string(quality));
        std::string messages;
        ASSERT_EQ(Run(messages), kExitOk) << messages;
        sizes[quality] = ReadBytes(many.outputDir / "big_diffused.jpg").size();
    }
    EXPECT_LT(sizes[20], sizes[98]);
}

} // namespace
} // namespace sorvane::batch
