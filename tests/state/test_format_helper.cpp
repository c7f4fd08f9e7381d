// Codecs that crash or hang run in the format helper: the program reports
// them as read or write errors, keeps what it had, and the next file gets a
// fresh helper. The tests run the helper with its test faults
// (FaultyHelper.h).

#include "CollectingShell.h"
#include "FaultyHelper.h"
#include "TestFiles.h"

#include "io/FormatHelper.h"
#include "io/FormatModule.h"
#include "io/PictureFile.h"
#include "state/ImageState.h"
#include "tools/BatchOptions.h"
#include "tools/MultiBatch.h"
#include "IoResults.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::BmpBytes;
using testing::PatternPixels;
using testing::TempDir;
using testing::WriteBytes;

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A PNG of the pattern, written through the program's own path from a BMP.
void WritePng(const fs::path& bmp, const fs::path& png, std::int32_t w, std::int32_t h)
{
    WriteBytes(bmp, BmpBytes(w, h, PatternPixels(w, h)));
    Result<Picture> r = LoadPicture(bmp);
    ASSERT_TRUE(r) << PictureStatusText(r.error());
    const Picture& p = *r;
    FileError error;
    PictureFormat format;
    ASSERT_TRUE(test::Succeeded(WritePicture(png, "png", p.red, p.green, p.blue, p.alpha, format, {}, {}), &error))
        << error.Message();
}

using Shell = testing::CollectingShell;

// The time limit for the hang cases, set for one test.
class ShortTimeLimit {
public:
    ShortTimeLimit() { ::setenv("SORVANE_FORMAT_TIME_LIMIT", "2", 1); }
    ~ShortTimeLimit() { ::unsetenv("SORVANE_FORMAT_TIME_LIMIT"); }
};

class FormatHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the faulty helper these tests would prove nothing: they fail.
        ASSERT_EQ(testing::UseFaultyHelper(), "");
        ASSERT_NE(formats::Module(), nullptr) << formats::LoadError();
        ASSERT_EQ(formats::CurrentIsolation(), formats::Isolation::Helper) << "the codecs run in the test's process";
        WritePng(dir / "a.bmp", dir / "a.png", 9, 7);
        WritePng(dir / "b.bmp", dir / "b.png", 5, 4);
    }
    TempDir dir;
    ShortTimeLimit limit;
};

struct ReadFault {
    const char* how;
    const char* message; // after "Cannot read <file>: "
};

// The open picture stays, with its title, and the user reads what happened;
// the next file opens through a fresh helper.
TEST_F(FormatHelperTest, DecoderCrashOrHangKeepsTheOpenPictureAndTheNextFileOpens)
{
    const ReadFault cases[] = {
        {"abort", "the decoder failed (signal 6)"},
#if defined(__SANITIZE_ADDRESS__)
        // The sanitized helper reports its own crash and exits with status 1.
        {"segv", "the decoder failed (exit status 1)"},
#else
        {"segv", "the decoder failed (signal 11)"},
#endif
        {"hang", "the decoder took longer than 2 s"},
    };
    for (const ReadFault& c : cases) {
        SCOPED_TRACE(c.how);
        Shell shell;
        ImageState state(shell);
        ASSERT_TRUE(state.LoadFile(dir / "a.png"));
        const std::string title = state.fileTitle();
        const fs::path bad = dir / (std::string("bad-") + c.how + ".png");
        WriteText(bad, std::string("SORVANE TEST FAULT ") + c.how + "\n");

        EXPECT_FALSE(state.LoadFile(bad));
        ASSERT_EQ(shell.errors.size(), 1u);
        EXPECT_NE(shell.errors[0].find("Cannot read " + bad.string() + ": " + c.message), std::string::npos)
            << shell.errors[0];
        EXPECT_EQ(state.fileTitle(), title);
        EXPECT_EQ(state.originalRed().width, 9);
        EXPECT_EQ(state.outputRed().height, 7);

        EXPECT_TRUE(state.LoadFile(dir / "b.png"));
        EXPECT_EQ(state.originalRed().width, 5);
    }
}

// A crashing or hanging encoder is a write error; the file that was there
// stays as it was, and the next save works.
TEST_F(FormatHelperTest, EncoderCrashOrHangIsAWriteErrorAndLeavesTheFileAlone)
{
    const ReadFault cases[] = {
        {"abort", "cannot write: the encoder failed (signal 6)"},
        {"hang", "cannot write: the encoder took longer than 2 s"},
    };
    Result<Picture> r = LoadPicture(dir / "a.png");
    ASSERT_TRUE(r) << PictureStatusText(r.error());
    const Picture& p = *r;
    const fs::path out = dir / "out.png";
    WriteText(out, "keep");
    for (const ReadFault& c : cases) {
        SCOPED_TRACE(c.how);
        PictureMetadata faulty = p.metadata;
        faulty.attributes.push_back({"SorvaneTestFault", 's', c.how});
        FileError error;
        EXPECT_FALSE(
            test::Succeeded(WritePicture(out, "png", p.red, p.green, p.blue, p.alpha, p.format, faulty, {}), &error));
        EXPECT_EQ(error.reason, c.message);
        std::ifstream kept(out, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    }
    FileError error;
    EXPECT_TRUE(
        test::Succeeded(WritePicture(out, "png", p.red, p.green, p.blue, p.alpha, p.format, p.metadata, {}), &error))
        << error.Message();
    const Result<Picture> back = LoadPicture(out);
    ASSERT_TRUE(back) << PictureStatusText(back.error());
    EXPECT_EQ(back.value().red.width, 9);
}

// A helper that died while idle (killed from outside, out of memory) is not
// the next file's fault: the request goes to a fresh one.
TEST_F(FormatHelperTest, HelperKilledWhileIdleIsReplacedSilently)
{
    // Dead (a zombie until the program reaps it) before the next request, or
    // killed just before it, so that the request may reach a helper that is
    // still dying: either way it goes to a fresh one.
    for (const bool waitUntilDead : {true, false}) {
        SCOPED_TRACE(waitUntilDead ? "dead before the request" : "dying during the request");
        Result<Picture> r = LoadPicture(dir / "a.png");
        ASSERT_TRUE(r) << PictureStatusText(r.error());
        const std::vector<int> idle = formats::IdleHelperProcesses();
        ASSERT_FALSE(idle.empty());
        for (int pid : idle) {
            ::kill(pid, SIGKILL);
            for (int i = 0; waitUntilDead && i < 500; ++i) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), {});
                if (text.find(") Z ") != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        r = LoadPicture(dir / "b.png");
        ASSERT_TRUE(r) << PictureStatusText(r.error());
        EXPECT_EQ(r.value().red.width, 5);
    }
}

// Pictures read on several threads at once each come back whole and right.
TEST_F(FormatHelperTest, ReadsOnSeveralThreadsAtOnce)
{
    Result<Picture> r = LoadPicture(dir / "a.png");
    ASSERT_TRUE(r);
    const Picture& reference = *r;
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const Result<Picture> result = LoadPicture(dir / "a.png");
                if (!result)
                    continue;
                const Picture& p = result.value();
                if (p.red.count() == reference.red.count() &&
                    std::equal(p.red.data.get(), p.red.data.get() + p.red.count(), reference.red.data.get()) &&
                    std::equal(p.blue.data.get(), p.blue.data.get() + p.blue.count(), reference.blue.data.get()))
                    ++good[std::size_t(t)];
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good, std::vector<int>(4, 5));
}

// A batch goes on after a file that crashes or hangs the decoder, on one
// worker or several, and ends with its summary.
TEST_F(FormatHelperTest, BatchGoesOnAfterACrashingFile)
{
    fs::create_directories(dir / "in");
    fs::copy_file(dir / "a.png", dir / "in" / "a.png");
    fs::copy_file(dir / "b.png", dir / "in" / "d.png");
    WriteText(dir / "in" / "b.png", "SORVANE TEST FAULT abort\n");
    WriteText(dir / "in" / "c.png", "SORVANE TEST FAULT hang\n");
    for (std::int32_t jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        batch::BatchOptions filter;
        filter.iterations = 0;
        filter.progress = false;
        batch::ManyOptions many;
        many.inputs = {dir / "in"};
        many.outputDir = dir / ("out" + std::to_string(jobs));
        many.jobs = jobs;
        std::ostringstream err;
        EXPECT_EQ(batch::RunMany(filter, many, err), batch::kExitFailed);
        const std::string text = err.str();
        EXPECT_NE(text.find("b.png: the decoder failed (signal 6)"), std::string::npos) << text;
        EXPECT_NE(text.find("c.png: the decoder took longer than 2 s"), std::string::npos) << text;
        EXPECT_NE(text.find("4 pictures: 2 written"), std::string::npos) << text;
        EXPECT_TRUE(fs::exists(many.outputDir / "a_diffused.png"));
        EXPECT_TRUE(fs::exists(many.outputDir / "d_diffused.png"));
    }
}

} // namespace
} // namespace sorvane
