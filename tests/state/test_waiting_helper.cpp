// A helper whose program has ended waits a while for the next one, which
// then reads and writes through it exactly as through a helper of its own.
// Each test runs in a process of its own (with the helper with its test
// faults), and lets its own helper go as its end would.

#include "IoResults.h"
#include "FaultyHelper.h"
#include "TestFiles.h"

#include "io/FormatHelper.h"
#include "io/FormatModule.h"
#include "io/HelperMessages.h"
#include "io/HelperProcess.h"
#include "io/PictureFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::BmpBytes;
using testing::PatternPixels;
using testing::TempDir;
using testing::WriteBytes;

// What a read gave, every sample and every field of format and metadata.
std::string Everything(const Result<Picture>& r)
{
    if (!r)
        return "error: " + PictureStatusText(r.error());
    const Picture& p = r.value();
    formats::wire::Writer w;
    formats::wire::Put(w, p.format);
    formats::wire::Put(w, p.metadata);
    std::string all = w.body();
    for (const FloatPlane* plane : {&p.red, &p.green, &p.blue, &p.alpha}) {
        all += std::to_string(plane->width) + "x" + std::to_string(plane->height) + ":";
        all.append(reinterpret_cast<const char*>(plane->data.get()), plane->count() * sizeof(float));
    }
    return all;
}

std::string FileBytes(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The file's bytes with any time stamp ("2027:01:03 08:04:08", the TIFF
// writer's) blanked: two saves a second apart differ there alone.
std::string WithoutTimes(std::string bytes)
{
    const std::string shape = "dddd:dd:dd dd:dd:dd";
    for (std::size_t at = 0; at + shape.size() <= bytes.size(); ++at) {
        bool stamp = true;
        for (std::size_t i = 0; i < shape.size() && stamp; ++i)
            stamp = shape[i] == 'd' ? (bytes[at + i] >= '0' && bytes[at + i] <= '9') : bytes[at + i] == shape[i];
        if (stamp)
            bytes.replace(at, shape.size(), shape);
    }
    return bytes;
}

// Waits up to 10 s for a helper to wait for programs in `folder`.
bool SomeoneWaits(const fs::path& folder)
{
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".sock")
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class WaitingHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(testing::UseFaultyHelper(), "");
        ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("SORVANE_HELPER_LINGER", "20", 1);
        // The same for the whole test: the limits are part of what a waiting
        // helper must share with the program it serves.
        ::setenv("SORVANE_FORMAT_TIME_LIMIT", "3", 1);
        // Run in one process with others, no helper of theirs is reused here.
        formats::helper::LetIdleGoForTest();
        sessionsBefore = formats::helper::SessionPidsForTest().size();
        ASSERT_NE(formats::Module(), nullptr) << formats::LoadError();
        ASSERT_EQ(formats::CurrentIsolation(), formats::Isolation::Helper);
        WriteBytes(dir / "a.bmp", BmpBytes(9, 7, PatternPixels(9, 7)));
        Result<Picture> r = LoadPicture(dir / "a.bmp");
        ASSERT_TRUE(r);
        pattern = std::move(r.value());
    }
    void TearDown() override
    {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("SORVANE_HELPER_LINGER");
        ::unsetenv("SORVANE_FORMAT_TIME_LIMIT");
    }
    bool Save(const fs::path& path, const std::string& format)
    {
        FileError error;
        const bool ok = test::Succeeded(WritePicture(path, format, pattern.red, pattern.green, pattern.blue,
                                                     pattern.alpha, pattern.format, pattern.metadata, {}),
                                        &error);
        EXPECT_TRUE(ok) << error.Message();
        return ok;
    }
    // This process's helper waits for the next program, which is this
    // process again.
    void HelperWaits()
    {
        ASSERT_FALSE(formats::IdleHelperProcesses().empty());
        formats::helper::LetIdleGoForTest();
        ASSERT_TRUE(SomeoneWaits(runtime / "sorvane"));
    }
    // Helpers of earlier programs this test used.
    std::size_t Sessions() const { return formats::helper::SessionPidsForTest().size() - sessionsBefore; }
    TempDir dir, runtime;
    Picture pattern;
    std::size_t sessionsBefore = 0;
};

TEST_F(WaitingHelperTest, EveryFixtureReadsAndWritesTheSameThroughAWaitingHelper)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(SORVANE_TEST_DATA_DIR))
        if (e.is_regular_file() && e.path().extension() != ".md")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 10u);
    // Written by the first helper: the program's own.
    const char* const saved[] = {"png", "jpeg", "tiff", "webp"};
    for (const char* format : saved) {
        ASSERT_TRUE(Save(dir / (std::string("first.") + format), format));
        files.push_back(dir / (std::string("first.") + format));
    }
    std::vector<std::string> first;
    for (const fs::path& f : files)
        first.push_back(Everything(LoadPicture(f)));
    EXPECT_EQ(Sessions(), 0u);

    HelperWaits();
    std::vector<std::string> again;
    for (const fs::path& f : files)
        again.push_back(Everything(LoadPicture(f)));
    ASSERT_EQ(Sessions(), 1u) << "the reads did not go through the waiting helper";
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(first[i] == again[i]) << files[i];
    // Saved again through it (and read back by it, as every save is): the
    // same bytes.
    for (const char* format : saved) {
        SCOPED_TRACE(format);
        ASSERT_TRUE(Save(dir / (std::string("again.") + format), format));
        EXPECT_EQ(WithoutTimes(FileBytes(dir / (std::string("again.") + format))),
                  WithoutTimes(FileBytes(dir / (std::string("first.") + format))));
    }
    EXPECT_EQ(Sessions(), 1u);
}

// Relative paths are the program's own, whatever folder the helper's first
// program worked in.
TEST_F(WaitingHelperTest, RelativePathsAreInTheLaterProgramsFolder)
{
    ASSERT_TRUE(Save(dir / "a.png", "png"));
    // The first program works where another a.png is damaged.
    fs::create_directory(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "a.png", std::ios::binary) << FileBytes(dir / "a.png").substr(0, 30);
    const fs::path before = fs::current_path();
    fs::current_path(dir / "elsewhere");
    const bool damagedRead = LoadPicture("a.png").ok();
    HelperWaits();
    fs::current_path(dir.path());
    const Result<Picture> here = LoadPicture("a.png");
    fs::current_path(before);
    EXPECT_FALSE(damagedRead);
    ASSERT_TRUE(here) << PictureStatusText(here.error());
    EXPECT_EQ(here.value().red.width, 9);
    EXPECT_EQ(Sessions(), 1u);
}

// A codec that crashes or hangs in a waiting helper is a read error like
// any other, with the signal that ended it although this process is not its
// parent; the helper is gone, and the next file opens in a fresh one.
TEST_F(WaitingHelperTest, CrashOrHangInAWaitingHelperIsAReadError)
{
    struct Fault {
        const char* how;
        const char* message;
    };
    const Fault cases[] = {
        {"abort", "the decoder failed (signal 6)"},
#if !defined(__SANITIZE_ADDRESS__)
        {"segv", "the decoder failed (signal 11)"},
#endif
        {"hang", "the decoder took longer than 3 s"},
    };
    ASSERT_TRUE(Save(dir / "a.png", "png"));
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(LoadPicture(dir / "a.png"));
        HelperWaits();
        const std::size_t before = Sessions();
        const fs::path bad = dir / (std::string("bad-") + c.how + ".png");
        std::ofstream(bad) << "SORVANE TEST FAULT " << c.how << "\n";
        const Result<Picture> r = LoadPicture(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(PictureStatusText(r.error()), "Cannot read " + bad.string() + ": " + c.message);
        const std::vector<int> sessions = formats::helper::SessionPidsForTest();
        ASSERT_EQ(Sessions(), before + 1);
        // Killed, not left to spin.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(sessions.back()) + "/status") &&
                     FileBytes("/proc/" + std::to_string(sessions.back()) + "/status").find("State:\tZ") ==
                         std::string::npos);
        EXPECT_TRUE(LoadPicture(dir / "a.png"));
    }
}

// No helper waits where others could reach it: a runtime folder that is
// not the user's alone, or a link to one, is not used.
TEST_F(WaitingHelperTest, NoHelperWaitsInAFolderOthersCouldReach)
{
    ASSERT_TRUE(Save(dir / "a.png", "png"));
    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    fs::create_directory(dir / "private");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    fs::create_directory_symlink(dir / "private", dir / "link");
    for (const char* runtimeDir : {"open", "link"}) {
        SCOPED_TRACE(runtimeDir);
        ::setenv("XDG_RUNTIME_DIR", (dir / runtimeDir).c_str(), 1);
        ASSERT_TRUE(LoadPicture(dir / "a.png"));
        formats::helper::LetIdleGoForTest();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(fs::exists(dir / runtimeDir / "sorvane"));
        ASSERT_TRUE(LoadPicture(dir / "a.png"));
    }
    EXPECT_EQ(Sessions(), 0u);
}

} // namespace
} // namespace sorvane
