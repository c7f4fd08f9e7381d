// The output writer: outputs written first and committed together, the same
// file refused twice, and identity of paths.
#include "io/OutputFile.h"
#include "IoResults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {
namespace {

namespace fs = std::filesystem;

// Exercises outputs that are staged, then committed together or dropped, against a real file
// system. Each test gets a fresh folder from the fixture, plus helpers that fill, read and list it
// or turn a string into the content writer Stage takes. Some tests drive an OutputSet through
// Stage and Commit, others hand single paths to CheckOutputPath, WriteOutputBytes or SameFile.
// Results are judged by the FileError filled in and by what is then on disk, where a temporary
// left behind shows up in the listing.
class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so it needs a mutable string. dir is assigned
        // only once the folder exists.
        std::string pattern = (fs::temp_directory_path() / "sorvane-out-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, so cleanup trouble
        // cannot fail a test.
        fs::remove_all(dir, ec);
    }
    // The stream is a temporary closed at the end of the statement, so the text can be read back
    // by the next one.
    void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string Get(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        // The iterator's order is unspecified, hence the sort below. It also yields dot files, so
        // hidden temporaries are seen too.
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static ContentWriter Text(std::string text)
    {
        // The lambda keeps its own copy of the text, so the writer may run after the argument is
        // gone.
        return [text](int fd) { return WriteAll(fd, text.data(), text.size()); };
    }

    fs::path dir;
};

TEST_F(OutputFileTest, OutputsChangeOnlyTogether)
{
    Put(dir / "a.bmp", "old a");
    // The second output fails while written: the first stays as it was.
    {
        // The inner scope destroys the set without a Commit. That has to happen before the checks
        // below it, which expect the staged temporary of a.bmp to be gone.
        OutputSet set;
        FileError error;
        ASSERT_TRUE(test::Succeeded(set.Stage(dir / "a.bmp", Text("new a")), &error)) << error.Message();
        // The content writer's own reason comes back behind "cannot write: ", and whileWriting
        // marks that the content failed. The failed output does not join the set, so its size
        // stays 1.
        EXPECT_FALSE(test::Succeeded(
            set.Stage(dir / "b.pfm", [](int) -> Result<void> { return PictureError{.reason = "disk on fire"}; }),
            &error));
        EXPECT_EQ(error.file, dir / "b.pfm");
        EXPECT_EQ(error.reason, "cannot write: disk on fire");
        EXPECT_TRUE(error.whileWriting);
        EXPECT_EQ(set.size(), 1u);
    }
    EXPECT_EQ(Get(dir / "a.bmp"), "old a");
    EXPECT_EQ(Entries(), std::vector<std::string>{"a.bmp"});

    // A content writer that runs out of memory: the exception passes, nothing is left.
    {
        OutputSet set;
        FileError error;
        ASSERT_TRUE(test::Succeeded(set.Stage(dir / "a.bmp", Text("new a")), &error));
        // Stage must clean up its half-written file while the exception unwinds, since no error
        // result is returned here. The output staged earlier goes with the set.
        EXPECT_THROW(
            test::Succeeded(set.Stage(dir / "b.pfm", [](int) -> Result<void> { throw std::bad_alloc(); }), &error),
            std::bad_alloc);
    }
    EXPECT_EQ(Get(dir / "a.bmp"), "old a");
    EXPECT_EQ(Entries(), std::vector<std::string>{"a.bmp"});

    // Both written, then committed.
    ::chmod((dir / "a.bmp").c_str(), 0604);
    OutputSet set;
    FileError error;
    ASSERT_TRUE(test::Succeeded(set.Stage(dir / "a.bmp", Text("new a")), &error));
    ASSERT_TRUE(test::Succeeded(set.Stage(dir / "b.pfm", Text("new b")), &error));
    EXPECT_EQ(Get(dir / "a.bmp"), "old a") << "nothing changes before Commit";
    ASSERT_TRUE(test::Succeeded(set.Commit(), &error)) << error.Message();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(Get(dir / "a.bmp"), "new a");
    EXPECT_EQ(Get(dir / "b.pfm"), "new b");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.bmp").c_str(), &st), 0);
    // 0604 differs from the 0644 a new file gets under the common umask 022, so a mode not carried
    // over would show.
    EXPECT_EQ(st.st_mode & 07777, 0604u) << "a replaced file keeps its permissions";
    // umask can only be read by setting it, so it is cleared and put back at once. With 022, the
    // mode expected of b.pfm is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(::stat((dir / "b.pfm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "a new file gets those of a plainly created one";
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a.bmp", "b.pfm"}));
}

// A link the system resolves to a pipe (/dev/stdout in a pipeline) names no
// file: it is refused as one, not followed to a made-up name.
TEST_F(OutputFileTest, LinksToPipesAreNotRegularFiles)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    for (const int fd : ends) {
        // The link's text has a form like pipe:[123], which is no path. Code that joined it to the
        // folder and created the result would write a stray file.
        const fs::path link = "/proc/self/fd/" + std::to_string(fd);
        SCOPED_TRACE(link.string());
        FileError error;
        EXPECT_FALSE(test::Succeeded(CheckOutputPath(link), &error));
        EXPECT_EQ(error.reason, "cannot write: not a regular file");
        EXPECT_FALSE(test::Succeeded(WriteOutputBytes(link, "x", 1), &error));
        EXPECT_EQ(error.reason, "cannot write: not a regular file");
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// A destination that stops being a regular file between Stage and Commit is
// not replaced, and then nothing is committed.
TEST_F(OutputFileTest, CommitChecksTheDestinationsAgain)
{
    OutputSet set;
    FileError error;
    ASSERT_TRUE(test::Succeeded(set.Stage(dir / "a.bmp", Text("a")), &error));
    ASSERT_TRUE(test::Succeeded(set.Stage(dir / "b.pfm", Text("b")), &error));
    // mkfifo fails on an existing name, so its success also shows that Stage has not yet created
    // b.pfm under its final name.
    ASSERT_EQ(::mkfifo((dir / "b.pfm").c_str(), 0600), 0);
    EXPECT_FALSE(test::Succeeded(set.Commit(), &error));
    EXPECT_EQ(error.file, dir / "b.pfm");
    EXPECT_EQ(error.reason, "cannot write: not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir / "b.pfm"));
    // a.bmp was staged first and has nothing wrong with it, yet it is missing: the destinations
    // must be checked before the first one is replaced. The set is still alive here, so the failed
    // Commit itself has to remove the temporaries.
    EXPECT_EQ(Entries(), std::vector<std::string>{"b.pfm"});
}

TEST_F(OutputFileTest, TheSameFileTwiceInASetIsRefused)
{
    Put(dir / "x.bmp", "x");
    // Relative link targets resolve from the link's own folder. new.bmp is never created, so the
    // last link dangles.
    fs::create_symlink("x.bmp", dir / "link.bmp");
    fs::create_hard_link(dir / "x.bmp", dir / "hard.bmp");
    fs::create_symlink("new.bmp", dir / "dangling.bmp");
    // Existing files can be matched by inode, which covers the symbolic and the hard link. The two
    // pairs with new.bmp have no inode to compare, so the resolved names must decide.
    const struct {
        fs::path first, second;
    } cases[] = {
        {dir / "x.bmp", dir / "link.bmp"},       {dir / "x.bmp", dir / "hard.bmp"},
        {dir / "x.bmp", dir / "." / "x.bmp"},    {dir / "new.bmp", dir / "new.bmp"},
        {dir / "new.bmp", dir / "dangling.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.string() + " " + c.second.string());
        OutputSet set;
        FileError error;
        ASSERT_TRUE(test::Succeeded(set.Stage(c.first, Text("1")), &error));
        // The refusal names the path staged first, not the one now rejected. Each set is dropped
        // uncommitted, so new.bmp is still absent for the next pair.
        EXPECT_FALSE(test::Succeeded(set.Stage(c.second, Text("2")), &error));
        EXPECT_TRUE(error.sameFile);
        EXPECT_EQ(error.reason, "is the same file as " + c.first.string());
        EXPECT_TRUE(SameFile(c.first, c.second));
    }
    EXPECT_EQ(Get(dir / "x.bmp"), "x");
    EXPECT_FALSE(fs::exists(dir / "new.bmp"));
    EXPECT_FALSE(SameFile(dir / "x.bmp", dir / "new.bmp"));
    EXPECT_FALSE(SameFile(dir / "a" / "new.bmp", dir / "new.bmp"));
    // The folder "a" does not exist, so the system cannot resolve this path, and ".." has to be
    // worked out from the text.
    EXPECT_TRUE(SameFile(dir / "a" / ".." / "new.bmp", dir / "new.bmp"));
    // Names the system cannot resolve (longer than a file name may be) are
    // still told apart.
    const std::string longName(300, 'y');
    EXPECT_FALSE(SameFile(longName + ".png", dir / (longName + "_diffused.png")));
    EXPECT_TRUE(SameFile(dir / (longName + ".png"), dir / "." / (longName + ".png")));
}

// A link followed in user space obeys the kernel's rule for shared folders
// (fs.protected_symlinks): another user's link in a sticky world-writable
// folder is refused, as the shell's `>` would be, and its target stays.
TEST_F(OutputFileTest, OtherUsersLinksInSharedFoldersAreNotFollowed)
{
    constexpr uid_t kOther = 65534;
    const uid_t self = ::geteuid();
    if (self == kOther)
        GTEST_SKIP() << "runs as the other user itself";
    fs::create_directory(dir / "private");
    // A link is refused only when the folder is both sticky and world-writable and the link
    // belongs neither to us nor to the folder's owner. The rows vary one condition at a time: 0777
    // lacks the sticky bit, 01755 lacks write access for others.
    const struct {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner, linkOwner;
        bool dangling, followed;
    } cases[] = {
        {"another user's link in a sticky world-writable folder", 01777, self, kOther, false, false},
        {"another user's dangling link there", 01777, self, kOther, true, false},
        {"our own link there", 01777, self, self, false, true},
        {"our own dangling link there", 01777, self, self, true, true},
        {"a link of the folder's owner", 01777, kOther, kOther, false, true},
        {"another user's link in a folder that is not sticky", 0777, self, kOther, false, true},
        {"another user's link in a sticky folder others cannot write", 01755, self, kOther, false, true},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("shared" + std::to_string(k));
        // k is raised only here, after the folder name has used it, so shared0 goes with target0.
        // The targets lie outside the shared folder, so its entry count covers the link alone.
        const fs::path target = dir / "private" / ("target" + std::to_string(k++) + ".bmp");
        fs::create_directory(folder);
        if (!c.dangling)
            Put(target, "old");
        fs::create_symlink(target, folder / "out.bmp");
        // lchown changes the link itself, where chown would change its target. Giving files away
        // needs privilege, and without it the skip ends the whole test.
        if ((c.linkOwner != self && ::lchown((folder / "out.bmp").c_str(), c.linkOwner, -1) != 0) ||
            (c.folderOwner != self && ::chown(folder.c_str(), c.folderOwner, -1) != 0))
            GTEST_SKIP() << "cannot give a file to another user: " << std::strerror(errno);
        // create_directory applies the umask, so the exact mode, sticky bit included, is set
        // explicitly.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

        FileError error;
        EXPECT_EQ(test::Succeeded(CheckOutputPath(folder / "out.bmp"), &error), c.followed) << error.Message();
        const bool written = test::Succeeded(WriteOutputBytes(folder / "out.bmp", "new", 3), &error);
        EXPECT_EQ(written, c.followed) << error.Message();
        // Replacing by rename must act on the target's name. Used on the link's name, it would
        // turn the link into a regular file.
        EXPECT_TRUE(fs::is_symlink(folder / "out.bmp"));
        if (c.followed) {
            EXPECT_EQ(Get(target), "new");
        } else {
            // The message names the link as the caller gave it, not the target it points to.
            EXPECT_EQ(error.Message(), (folder / "out.bmp").string() +
                                           ": cannot write: Permission denied (a symbolic link of another user in a "
                                           "shared folder)");
            if (c.dangling)
                EXPECT_FALSE(fs::exists(target));
            else
                EXPECT_EQ(Get(target), "old");
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
            ++entries;
        EXPECT_EQ(entries, 1u) << "no temporary left";
    }
}

TEST_F(OutputFileTest, WholeBufferInOneCall)
{
    const std::string bytes(100000, 'z');
    FileError error;
    ASSERT_TRUE(test::Succeeded(WriteOutputBytes(dir / "z.bin", bytes.data(), bytes.size()), &error))
        << error.Message();
    EXPECT_EQ(Get(dir / "z.bin"), bytes);
    EXPECT_TRUE(test::Succeeded(CheckOutputPath(dir / "z.bin"), &error));
    // A missing parent folder is an error and is not created, as the listing at the end confirms.
    EXPECT_FALSE(test::Succeeded(CheckOutputPath(dir / "none" / "z.bin"), &error));
    EXPECT_EQ(error.Message(), (dir / "none" / "z.bin").string() + ": cannot write: No such file or directory");
    EXPECT_EQ(Entries(), std::vector<std::string>{"z.bin"});
}

} // namespace
} // namespace sorvane
