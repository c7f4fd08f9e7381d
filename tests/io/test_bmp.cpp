/*
 * Checks ReadBmp, WriteBmp, WriteBmpContent and BmpStatusMessage against BMP files assembled byte
 * by byte and, for reading, a suite of sample files on disk. A typical reading test builds a
 * header, appends pixel bytes, stores them in a temporary folder private to that test, loads them
 * into the fixture's three planes and compares the status and samples. Writing tests go the other
 * way and inspect the bytes and folder entries left behind. Results pass through test::StatusOf,
 * which yields a numeric status and can fill a FileError. Tests that need a file size limit,
 * reduced privileges or might crash run in a forked child that reports through its exit status.
 */
#include "io/Bmp.h"
#include "IoResults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVANE_UNDER_ASAN 1
#endif
#endif

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Stores the value little-endian, low byte first, over bytes that already exist. The index is not
// checked, so the buffer must reach at least at + 2.
void Put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

// Same little-endian overwrite for four bytes: 54 at offset 10 becomes 54, 0, 0, 0 in bytes 10 to
// 13. The buffer must already reach at + 4.
void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// Inverse of Put32. Each byte is widened to 32 unsigned bits before its shift; left as a byte it
// would promote to signed int, and a top byte of 128 or more would be shifted into the sign bit.
std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Inverse of Put16. Two bytes fit in an int even after the shift, so only the result is cast.
std::uint16_t Get16(const Bytes& b, std::size_t at)
{
    return std::uint16_t(b[at] | b[at + 1] << 8);
}

// Describes a plain 1 x 1 24-bit picture by default, so a test names only the fields it varies.
// Designated initializers must follow the declaration order, so reordering the members breaks the
// callers.
struct HeaderFields {
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::uint16_t bitsPerPixel = 24;
    std::uint32_t compression = 0;
    // Stored in the header as given, and also used to size the buffer, though never below 40
    // bytes.
    std::uint32_t infoSize = 40;
    // Because 0 selects the default, a file whose offset field really holds 0 has to be patched
    // after Header returns.
    std::uint32_t offset = 0; // 0: right after the info header
};

// File header plus info header (of infoSize bytes, the part past 40 filled
// with junk the reader must skip). Pixel bytes are appended by the caller.
Bytes Header(const HeaderFields& h)
{
    // At least 54 bytes, so the fixed offsets written below stay inside the buffer even for a
    // small infoSize.
    Bytes b(14 + std::max<std::uint32_t>(h.infoSize, 40), 0);
    // Runs only for longer info headers: infoSize 108 gives 122 bytes, of which 54 to 121 are
    // filled.
    for (std::size_t i = 54; i < b.size(); ++i)
        b[i] = 0xEE;
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, 0xDEADBEEF); // file size: ignored by the reader
    // The size is taken before the caller appends pixels, so it is exactly the end of the headers:
    // 54 for the default infoSize.
    Put32(b, 10, h.offset ? h.offset : std::uint32_t(b.size()));
    Put32(b, 14, h.infoSize);
    // Negative dimensions keep their two's complement bit pattern, so a height of -2 is stored as
    // FE FF FF FF.
    Put32(b, 18, std::uint32_t(h.width));
    Put32(b, 22, std::uint32_t(h.height));
    Put16(b, 26, 7); // colour planes: ignored
    Put16(b, 28, h.bitsPerPixel);
    Put32(b, 30, h.compression);
    return b;
}

// Takes ints so that tests can list plain numbers without casts; only the low 8 bits of each are
// kept.
void Append(Bytes& b, std::initializer_list<int> values)
{
    for (int v : values)
        b.push_back(std::uint8_t(v));
}

// Gives a plane with a known sample everywhere, so a test can tell whether a later call changed or
// resized it.
FloatPlane Filled(std::int32_t width, std::int32_t height, float value)
{
    FloatPlane p;
    p.Resize(width, height);
    for (std::size_t i = 0; i < p.count(); ++i)
        p.data[i] = value;
    return p;
}

// Copies the samples out in storage order, top row first, so that a failed comparison prints them.
// The shape is lost: 2 x 3 and 3 x 2 planes can compare equal, so tests that care also check width
// and height.
std::vector<float> Values(const FloatPlane& p)
{
    return std::vector<float>(p.data.get(), p.data.get() + p.count());
}

// Gives each test its own folder, so tests can assert the exact list of files left in it, and
// three planes that keep their contents between reads within the test.
class BmpFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, which is why the path is held in a
        // modifiable string. It is copied to dir only once the folder exists.
        std::string pattern = (fs::temp_directory_path() / "sorvane-bmp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // The error_code overloads keep cleanup from throwing. Owner permissions are added first
        // because a test may have made the folder read-only, and its entries could not then be
        // removed by an ordinary user.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    // Creates the file or truncates an existing one. The stream is closed as the function returns,
    // so the bytes are in the file before the caller uses the path.
    fs::path Write(const std::string& name, const Bytes& bytes)
    {
        const fs::path p = dir / name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }

    static Bytes Read(const fs::path& p)
    {
        // Stream buffer iterators take the raw bytes, without the whitespace skipping of formatted
        // input. A file that cannot be opened comes back as an empty vector.
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Sorted because directory iteration has no defined order. Temporary files would show up here
    // too, so comparing the full list also proves that none was left behind.
    std::vector<std::string> Entries(const fs::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Loads into the fixture's planes and reduces the outcome to its status. The planes are not
    // reset first, so a test can prefill them and see what a failed read did to them.
    BmpStatus ReadInto(const fs::path& p, bool* result = nullptr)
    {
        BmpStatus status = 12345;
        const bool ok = (status = test::StatusOf(ReadBmp(p, red, green, blue))) == bmp::Ok;
        if (result)
            *result = ok;
        EXPECT_EQ(ok, status == bmp::Ok);
        return status;
    }

    fs::path dir;
    FloatPlane red, green, blue;
};

TEST(BmpStatusMessage, EveryStatusHasItsText)
{
    // The literal numbers pin the values as well as the texts, so renumbering a status fails here.
    // Values just outside the known range and at the limits of the type must fall back to the
    // generic text.
    const struct {
        BmpStatus status;
        const char* text;
    } cases[] = {
        {-1, "Undefined error"},
        {0, "Ok"},
        {1, "Cannot open file"},
        {2, "Cannot read file header"},
        {3, "Not bmp file"},
        {4, "Cannot read file info"},
        {5, "Not 24-bit uncompressed file"},
        {6, "Failed allocate memory"},
        {7, "File read error"},
        {8, "Cannot read pixels"},
        {9, "Cannot write file"},
        {10, "Undefined error"},
        {-2, "Undefined error"},
        {std::numeric_limits<BmpStatus>::max(), "Undefined error"},
        {std::numeric_limits<BmpStatus>::min(), "Undefined error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(BmpStatusMessage(c.status), c.text) << c.status;
}

// Failures before the planes are sized leave them exactly as they were.
TEST_F(BmpFiles, HeaderFailuresLeavePlanesAlone)
{
    // The file is otherwise complete, one pixel plus its pad byte, so only the bit depth or the
    // compression can cause the refusal.
    auto withBits = [](std::uint16_t bits, std::uint32_t compression) {
        HeaderFields h;
        h.bitsPerPixel = bits;
        h.compression = compression;
        Bytes b = Header(h);
        Append(b, {1, 2, 3, 0});
        return b;
    };
    // The signature is complete and valid, so the failure moves on to the missing info header:
    // status 4, not 2 or 3.
    Bytes bm14(14, 0);
    bm14[0] = 'B';
    bm14[1] = 'M';
    Bytes bm53 = Header({});
    // One byte short of the 14 + 40 the two headers need.
    bm53.resize(53);
    Bytes notBm = Header({});
    notBm[0] = 'M';
    notBm[1] = 'B';
    Bytes ba = Header({});
    ba[1] = 'A';
    Bytes bm13 = Header({});
    // One byte short of the file header. The signature is present, yet the short read is reported
    // first, as status 2.
    bm13.resize(13);
    // Sizes checked against the file and the limits before any plane is
    // sized, as for every other format.
    Bytes huge = Header({.width = 20000, .height = -20000});
    // The file holds 54 + 4 bytes, while 20000 rows of 60000 bytes would need 1.2 GB. Sizing the
    // planes before comparing the two would waste a large allocation.
    Append(huge, {1, 2, 3, 0});

    // Compression 65536 has its low 16 bits clear, so a reader that looked at only half of the
    // field would take it for 0 and accept the file.
    const struct {
        const char* name;
        Bytes bytes;
        BmpStatus expected;
    } cases[] = {
        {"empty", {}, 2},
        {"13 bytes", bm13, 2},
        {"14 bytes of BM", bm14, 4},
        {"53 bytes", bm53, 4},
        {"MB", notBm, 3},
        {"BA", ba, 3},
        {"14 bytes, not BM", Bytes(14, 'B'), 3},
        {"32-bit", withBits(32, 0), 5},
        {"8-bit", withBits(8, 0), 5},
        {"24-bit, compression 3", withBits(24, 3), 5},
        {"24-bit, compression 1", withBits(24, 1), 5},
        {"24-bit, compression 65536", withBits(24, 0x10000), 5},
        {"20000 x 20000 pixels declared in 58 bytes", huge, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        red = Filled(2, 2, 11);
        green = Filled(2, 2, 12);
        // A shape unlike the other two planes, so resizing all three to a common size would be
        // noticed.
        blue = Filled(3, 1, 13);
        // Comparing the address catches a plane that was reallocated and happened to end up with
        // the same values.
        const float* storage = red.data.get();
        EXPECT_EQ(ReadInto(Write("f.bmp", c.bytes)), c.expected);
        EXPECT_EQ(red.data.get(), storage);
        EXPECT_EQ(Values(red), std::vector<float>(4, 11));
        EXPECT_EQ(Values(green), std::vector<float>(4, 12));
        EXPECT_EQ(blue.width, 3);
        EXPECT_EQ(Values(blue), std::vector<float>(3, 13));
    }
}

// Only regular files are read. A FIFO with no writer would block an open
// for reading, one with data or a device would be read as if it were a file:
// all are refused with status 1 before a byte is read, planes untouched.
TEST_F(BmpFiles, UnopenablePathsGiveStatus1)
{
    const fs::path fifo = dir / "pipe.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path filledFifo = dir / "filled-pipe.bmp";
    ASSERT_EQ(::mkfifo(filledFifo.c_str(), 0600), 0);
    // Opened read-write so neither side blocks: a whole picture waits in the pipe.
    const int writer = ::open(filledFifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // A complete 2 x 1 picture, 54 header bytes plus 6 pixel bytes and 2 of padding, so a reader
    // that did open the pipe would succeed instead of failing for some other reason. It is small
    // enough for the write to fit in the pipe without a reader.
    Bytes b = Header({.width = 2, .height = 1});
    Append(b, {1, 2, 3, 4, 5, 6, 0, 0});
    ASSERT_EQ(::write(writer, b.data(), b.size()), ssize_t(b.size()));
    // The target is relative and is resolved from the link's own folder, so it names the FIFO
    // created above.
    fs::create_symlink("pipe.bmp", dir / "link-to-pipe.bmp");
    // A link that names itself can never be resolved, and the system gives up with its "too many
    // levels" error.
    fs::create_symlink("loop.bmp", dir / "loop.bmp");

    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {dir / "missing.bmp", "cannot read: No such file or directory"},
        {dir, "cannot read: Is a directory"},
        {fifo, "cannot read: not a regular file"},
        {filledFifo, "cannot read: not a regular file"},
        {dir / "link-to-pipe.bmp", "cannot read: not a regular file"},
        {"/dev/null", "cannot read: not a regular file"},
        {"/dev/zero", "cannot read: not a regular file"},
        {dir / "loop.bmp", "cannot read: Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        red = Filled(1, 1, 5);
        FileError error;
        BmpStatus status = 77;
        EXPECT_FALSE((status = test::StatusOf(ReadBmp(c.path, red, green, blue), &error)) == bmp::Ok);
        EXPECT_EQ(status, bmp::CannotOpen);
        // The error names the path the caller passed, even where that is a link to the offending
        // file.
        EXPECT_EQ(error.file, c.path);
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(Values(red), std::vector<float>{5});
    }
    ::close(writer);
}

// A failure the status describes completely carries no reason; success clears it.
TEST_F(BmpFiles, FormatFailuresNeedNoReason)
{
    Bytes notBmp = Header({});
    notBmp[0] = 'X';
    // Every field starts with a leftover value, so a field that is not overwritten shows up in the
    // checks below.
    FileError error{.file = "stale", .reason = "stale", .whileWriting = true, .sameFile = true};
    BmpStatus status = 77;
    EXPECT_FALSE((status = test::StatusOf(ReadBmp(Write("n.bmp", notBmp), red, green, blue), &error)) == bmp::Ok);
    EXPECT_EQ(status, bmp::NotBmp);
    EXPECT_EQ(error.file, dir / "n.bmp");
    EXPECT_EQ(error.reason, "");
    // A width of 0 makes a bare header a valid file. The same error object is reused, so the empty
    // path afterwards shows that the failure recorded before is gone.
    EXPECT_TRUE((status = test::StatusOf(ReadBmp(Write("ok.bmp", Header({.width = 0})), red, green, blue), &error)) ==
                bmp::Ok);
    EXPECT_EQ(error.file, fs::path());
}

// Pixels are blue, green, red; rows bottom-up for a positive height and
// top-down for a negative one; every row padded to a multiple of 4 bytes.
TEST_F(BmpFiles, BottomUpAndTopDownLoadTheSamePicture)
{
    // The tens digit identifies channel and row, the units digit the column: 21 is green, top row,
    // column 1. Three pixels take 9 bytes, so each row carries 3 bytes of padding, and the nonzero
    // padding of the bottom row must not reach the planes.
    const Bytes topRow = {10, 20, 30, 11, 21, 31, 12, 22, 32, 0, 0, 0};
    const Bytes bottomRow = {40, 50, 60, 41, 51, 61, 42, 52, 62, 9, 9, 9};

    Bytes bottomUp = Header({.width = 3, .height = 2});
    bottomUp.insert(bottomUp.end(), bottomRow.begin(), bottomRow.end());
    bottomUp.insert(bottomUp.end(), topRow.begin(), topRow.end());
    Bytes topDown = Header({.width = 3, .height = -2});
    topDown.insert(topDown.end(), topRow.begin(), topRow.end());
    topDown.insert(topDown.end(), bottomRow.begin(), bottomRow.end());

    for (const Bytes* file : {&bottomUp, &topDown}) {
        SCOPED_TRACE(file == &bottomUp ? "bottom-up" : "top-down");
        // Starting larger than the picture makes the read shrink the plane, not just fill it.
        red = Filled(7, 7, 1);
        EXPECT_EQ(ReadInto(Write("f.bmp", *file)), bmp::Ok);
        for (const FloatPlane* p : {&red, &green, &blue}) {
            EXPECT_EQ(p->width, 3);
            EXPECT_EQ(p->height, 2);
        }
        // Whatever the order in the file, the planes hold the top row first.
        EXPECT_EQ(Values(blue), (std::vector<float>{10, 11, 12, 40, 41, 42}));
        EXPECT_EQ(Values(green), (std::vector<float>{20, 21, 22, 50, 51, 52}));
        EXPECT_EQ(Values(red), (std::vector<float>{30, 31, 32, 60, 61, 62}));
    }
}

// A width of zero or less, or a height of zero, is a success that empties the planes to 0 x 0, not
// to 0 x 5 or the like. The check on width comes before the limit on height: {-7, kMin} loads as
// empty, while the same height with a width of 1 is refused in the next test.
TEST_F(BmpFiles, NoColumnsOrNoRowsLoadAsEmptyPlanes)
{
    const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const struct {
        std::int32_t width, height;
    } cases[] = {{0, 5}, {-1, 5}, {-3, -2}, {4, 0}, {0, 0}, {-7, kMin}, {kMin, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // The planes start out filled, so empty ones afterwards prove that the read cleared them.
        red = Filled(2, 2, 1);
        green = Filled(2, 2, 1);
        blue = Filled(2, 2, 1);
        EXPECT_EQ(ReadInto(Write("f.bmp", Header({.width = c.width, .height = c.height}))), bmp::Ok);
        for (const FloatPlane* p : {&red, &green, &blue}) {
            EXPECT_TRUE(p->empty());
            EXPECT_EQ(p->width, 0);
            EXPECT_EQ(p->height, 0);
        }
    }
}

// A height of -2^31 declares more rows than any picture the program
// handles: refused from the header with the declared size (status 11),
// before any plane is touched.
TEST_F(BmpFiles, UnrepresentableHeightIsRefusedWithItsSize)
{
    // This height has no positive counterpart in 32 bits, so the row count must be worked out in a
    // wider type to be reported as 2147483648.
    Bytes b = Header({.width = 1, .height = std::numeric_limits<std::int32_t>::min()});
    Append(b, {1, 2, 3, 0});
    const fs::path p = Write("f.bmp", b);
    red = Filled(2, 2, 1);
    green = Filled(2, 2, 2);
    blue = Filled(2, 2, 3);
    BmpStatus status = 77;
    FileError error;
    EXPECT_FALSE((status = test::StatusOf(ReadBmp(p, red, green, blue), &error)) == bmp::Ok);
    EXPECT_EQ(status, 11);
    EXPECT_EQ(error.file, p);
    EXPECT_NE(error.reason.find("it declares 1 x 2147483648 pixels"), std::string::npos) << error.reason;
    EXPECT_EQ(Values(red), std::vector<float>(4, 1));
    EXPECT_EQ(Values(green), std::vector<float>(4, 2));
    EXPECT_EQ(Values(blue), std::vector<float>(4, 3));
}

// Where the file ends decides the status: inside the last row's pad still
// loads, inside its pixels does not. One row of width 3: 9 pixel bytes, 3 pad.
TEST_F(BmpFiles, FileEndingInLastRow)
{
    // Nine bytes is the boundary. With 9 to 12 the top row's pixels are complete and only padding
    // is missing; with 8 the red sample of the last pixel is gone and the read gives status 8.
    const struct {
        std::size_t pixelBytes;
        BmpStatus expected;
    } cases[] = {{12, 0}, {11, 0}, {10, 0}, {9, 0}, {8, 8}, {6, 8}, {3, 8}, {0, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixelBytes);
        Bytes b = Header({.width = 3, .height = 2});
        // The height is positive, so this row, first in the file, belongs to y = 1 and is intact
        // in every case.
        Append(b, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}); // bottom row, complete
        const Bytes last = {11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
        b.insert(b.end(), last.begin(), last.begin() + std::ptrdiff_t(c.pixelBytes));
        EXPECT_EQ(ReadInto(Write("f.bmp", b)), c.expected);
        // Either way the planes have the new size and hold the pixels read.
        ASSERT_EQ(red.width, 3);
        ASSERT_EQ(red.height, 2);
        EXPECT_EQ(blue.at(0, 1), 1);
        EXPECT_EQ(green.at(1, 1), 5);
        EXPECT_EQ(red.at(2, 1), 9);
        // A partly read row is kept, not discarded: with 3 bytes the first pixel (11, 12, 13) is
        // in the planes although the status is 8. With 0 bytes nothing is claimed about the top
        // row.
        if (c.pixelBytes >= 3) {
            EXPECT_EQ(blue.at(0, 0), 11);
            EXPECT_EQ(red.at(0, 0), 13);
        }
        if (c.expected == 0) {
            EXPECT_EQ(red.at(2, 0), 19);
        }
    }
}

TEST_F(BmpFiles, PixelOffsetDecidesWherePixelsComeFrom)
{
    // Beyond the end of the file: the seek succeeds, the pixel read fails.
    Bytes beyond = Header({.offset = 4096});
    Append(beyond, {1, 2, 3, 0});
    EXPECT_EQ(ReadInto(Write("beyond.bmp", beyond)), bmp::CannotReadPixels);
    // Unlike a header failure, this one comes after the planes were given the new size.
    EXPECT_EQ(red.width, 1);

    // Beyond the end but nothing to read: still a success.
    EXPECT_EQ(ReadInto(Write("beyond-empty.bmp", Header({.width = 0, .offset = 4096}))), bmp::Ok);

    // Into the headers: pixels are taken from there, no questions asked.
    Bytes intoHeader = Header({.offset = 0});
    // Header turns an offset of 0 into 54, so the field is cleared here. The single pixel then
    // comes from bytes 0 to 2 of the file: 'B', 'M' and the 0x99 placed in the size field below.
    Put32(intoHeader, 10, 0);
    Put32(intoHeader, 2, 0x99);
    EXPECT_EQ(ReadInto(Write("header.bmp", intoHeader)), bmp::Ok);
    EXPECT_EQ(Values(blue), std::vector<float>{'B'});
    EXPECT_EQ(Values(green), std::vector<float>{'M'});
    EXPECT_EQ(Values(red), std::vector<float>{0x99});

    // A gap between the headers and the pixels is skipped.
    Bytes gap = Header({.offset = 60});
    // Six filler bytes cover 54 to 59, so the pixel starts at the declared offset of 60. Reading
    // from 54 would load 0xAA instead.
    Append(gap, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 7, 8, 9, 0});
    EXPECT_EQ(ReadInto(Write("gap.bmp", gap)), bmp::Ok);
    EXPECT_EQ(Values(blue), std::vector<float>{7});
    EXPECT_EQ(Values(red), std::vector<float>{9});
}

TEST_F(BmpFiles, LongerInfoHeadersAreSkippedByTheOffset)
{
    for (std::uint32_t infoSize : {108u, 124u}) {
        SCOPED_TRACE(infoSize);
        Bytes b = Header({.width = 2, .height = -1, .infoSize = infoSize});
        // Confirms that the test file points past the longer header: 122 for infoSize 108, 138 for
        // 124. A reader that assumed 54 would pick up the 0xEE filler as pixels.
        EXPECT_EQ(Get32(b, 10), 14 + infoSize);
        Append(b, {1, 2, 3, 4, 5, 6, 0, 0});
        EXPECT_EQ(ReadInto(Write("f.bmp", b)), bmp::Ok);
        EXPECT_EQ(Values(blue), (std::vector<float>{1, 4}));
        EXPECT_EQ(Values(green), (std::vector<float>{2, 5}));
        EXPECT_EQ(Values(red), (std::vector<float>{3, 6}));
    }
}

// The header of a file written for planes of each width 1..4: pad 1, 2, 3, 0.
TEST_F(BmpFiles, WrittenHeaderAndPadding)
{
    // Each size is 54 plus two padded rows. Width 2 needs 6 + 2 bytes a row, so 54 + 16 = 70;
    // widths 3 and 4 both take 12 bytes a row and give 78.
    const struct {
        std::int32_t width;
        std::uint32_t pad, fileSize;
    } cases[] = {{1, 1, 62}, {2, 2, 70}, {3, 3, 78}, {4, 0, 78}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const std::int32_t height = 2;
        // A different value for each plane makes a swapped channel visible in the bytes.
        FloatPlane r = Filled(c.width, height, 200), g = Filled(c.width, height, 100), b = Filled(c.width, height, 50);
        const fs::path p = dir / "out.bmp";
        BmpStatus status = 77;
        ASSERT_TRUE((status = test::StatusOf(WriteBmp(p, r, g, b))) == bmp::Ok);
        EXPECT_EQ(status, bmp::Ok);
        const Bytes f = Read(p);
        ASSERT_EQ(f.size(), c.fileSize);
        EXPECT_EQ(f[0], 'B');
        EXPECT_EQ(f[1], 'M');
        EXPECT_EQ(Get32(f, 2), c.fileSize);
        EXPECT_EQ(Get32(f, 6), 0u);
        EXPECT_EQ(Get32(f, 10), 54u);
        EXPECT_EQ(Get32(f, 14), 40u);
        EXPECT_EQ(std::int32_t(Get32(f, 18)), c.width);
        // The negative height marks the rows as stored top-down, matching the order in which they
        // are checked below.
        EXPECT_EQ(std::int32_t(Get32(f, 22)), -height);
        EXPECT_EQ(Get16(f, 26), 1);
        EXPECT_EQ(Get16(f, 28), 24);
        EXPECT_EQ(Get32(f, 30), 0u);
        // The image size counts the row padding but not the headers.
        EXPECT_EQ(Get32(f, 34), c.fileSize - 54);
        EXPECT_EQ(std::int32_t(Get32(f, 38)), 3);
        EXPECT_EQ(std::int32_t(Get32(f, 42)), 3);
        EXPECT_EQ(Get32(f, 46), 0u);
        EXPECT_EQ(Get32(f, 50), 0u);
        const std::size_t rowBytes = 3 * std::size_t(c.width) + c.pad;
        for (std::int32_t y = 0; y < height; ++y) {
            // Rows start at multiples of the padded length. For width 3, row 1 begins at 54 + 12 =
            // 66.
            const std::size_t row = 54 + std::size_t(y) * rowBytes;
            for (std::int32_t x = 0; x < c.width; ++x) {
                EXPECT_EQ(f[row + 3 * std::size_t(x)], 50);
                EXPECT_EQ(f[row + 3 * std::size_t(x) + 1], 100);
                EXPECT_EQ(f[row + 3 * std::size_t(x) + 2], 200);
            }
            // Padding must be written as zeros, not as leftover buffer contents. At width 4 there
            // is none and the loop does not run.
            for (std::size_t k = 0; k < c.pad; ++k)
                EXPECT_EQ(f[row + 3 * std::size_t(c.width) + k], 0);
        }
    }
}

TEST_F(BmpFiles, WrittenRowsAreTopFirstBlueGreenRed)
{
    FloatPlane r, g, b;
    r.Resize(1, 2);
    g.Resize(1, 2);
    b.Resize(1, 2);
    r.data[0] = 1, g.data[0] = 2, b.data[0] = 3; // top
    r.data[1] = 4, g.data[1] = 5, b.data[1] = 6; // bottom
    BmpStatus status;
    ASSERT_TRUE((status = test::StatusOf(WriteBmp(dir / "o.bmp", r, g, b))) == bmp::Ok);
    const Bytes f = Read(dir / "o.bmp");
    // Each row is one pixel in blue, green, red order followed by one pad byte, so planes given as
    // 1, 2, 3 come out as 3, 2, 1, 0.
    EXPECT_EQ(Bytes(f.begin() + 54, f.end()), (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
}

// Truncation toward zero, then the low 8 bits; nothing is clamped.
TEST_F(BmpFiles, SampleConversionOnWriting)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 300 is 256 + 44 and gives 44; -1 has all its low bits set and gives 255. The largest float
    // below 2^31 is 2147483520, or 2^31 - 128, whose low byte is 128. NaN, infinities and values
    // outside the int range must give 0; casting those straight to int is undefined in C++.
    const struct {
        float sample;
        std::uint8_t byte;
    } cases[] = {{254.999f, 254},
                 {255.9f, 255},
                 {0.99f, 0},
                 {0, 0},
                 {255, 255},
                 {-0.5f, 0},
                 {-1, 255},
                 {256, 0},
                 {300, 44},
                 {nan, 0},
                 {inf, 0},
                 {-inf, 0},
                 {1e20f, 0},
                 {-1e20f, 0},
                 {-2147483648.0f, 0},
                 {2147483520.0f, 128}};
    const std::int32_t n = std::int32_t(std::size(cases));
    FloatPlane r, g, b;
    r.Resize(n, 1);
    g.Resize(n, 1);
    b.Resize(n, 1);
    for (std::int32_t i = 0; i < n; ++i) {
        r.data[i] = cases[i].sample;
        // Green stays constant between the two varying channels, so an odd sample that disturbed
        // its neighbours would show.
        g.data[i] = 7;
        b.data[i] = cases[i].sample;
    }
    BmpStatus status;
    ASSERT_TRUE((status = test::StatusOf(WriteBmp(dir / "o.bmp", r, g, b))) == bmp::Ok);
    const Bytes f = Read(dir / "o.bmp");
    for (std::int32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].sample);
        EXPECT_EQ(f[54 + 3 * std::size_t(i)], cases[i].byte);
        EXPECT_EQ(f[54 + 3 * std::size_t(i) + 1], 7);
        EXPECT_EQ(f[54 + 3 * std::size_t(i) + 2], cases[i].byte);
    }
}

TEST_F(BmpFiles, WholeNumbersRoundTrip)
{
    // The widths cover the padding lengths: 1 and 5 need one byte, 2 needs two and 16 none.
    for (const auto& [w, h] : {std::pair{1, 1}, {5, 3}, {2, 7}, {16, 4}}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        FloatPlane r, g, b;
        r.Resize(w, h);
        g.Resize(w, h);
        b.Resize(w, h);
        // The odd multipliers keep the samples of a plane distinct for up to 256 pixels, and the
        // largest shape here has 64, so a swapped or shifted row cannot match by chance.
        for (std::size_t i = 0; i < r.count(); ++i) {
            r.data[i] = float((i * 37 + 5) % 256);
            g.data[i] = float((i * 101 + 250) % 256);
            b.data[i] = float((i * 13) % 256);
        }
        BmpStatus status;
        ASSERT_TRUE((status = test::StatusOf(WriteBmp(dir / "rt.bmp", r, g, b))) == bmp::Ok);
        // The same file is rewritten for each shape and read back into the fixture's planes, which
        // still hold the previous picture.
        ASSERT_EQ(ReadInto(dir / "rt.bmp"), bmp::Ok);
        EXPECT_EQ(Values(red), Values(r));
        EXPECT_EQ(Values(green), Values(g));
        EXPECT_EQ(Values(blue), Values(b));
        EXPECT_EQ(red.width, w);
        EXPECT_EQ(red.height, h);
    }
}

TEST_F(BmpFiles, PlanesOfDifferentSizesWriteNothing)
{
    const fs::path existing = Write("keep.bmp", Bytes{1, 2, 3});
    const FloatPlane a = Filled(2, 2, 1), wide = Filled(3, 2, 1), tall = Filled(2, 3, 1);
    // The odd plane appears in each position, once by width and once by height, so comparing only
    // two planes or only one dimension would let a case through.
    const struct {
        const FloatPlane *r, *g, *b;
    } cases[] = {{&a, &wide, &a}, {&a, &a, &tall}, {&wide, &a, &a}, {&a, &tall, &wide}};
    for (const auto& c : cases) {
        BmpStatus status = 77;
        EXPECT_FALSE((status = test::StatusOf(WriteBmp(dir / "new.bmp", *c.r, *c.g, *c.b))) == bmp::Ok);
        EXPECT_EQ(status, bmp::NotSet);
        EXPECT_STREQ(BmpStatusMessage(status), "Undefined error");
        EXPECT_FALSE((status = test::StatusOf(WriteBmp(existing, *c.r, *c.g, *c.b))) == bmp::Ok);
        EXPECT_EQ(status, bmp::NotSet);
    }
    // Checked after all the cases: the existing file keeps its bytes, and neither new.bmp nor a
    // temporary file has appeared.
    EXPECT_EQ(Read(existing), (Bytes{1, 2, 3}));
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"keep.bmp"});
}

TEST_F(BmpFiles, ReplacingAFileKeepsItsPermissionsAndFollowsLinks)
{
    const FloatPlane p = Filled(2, 2, 9);
    // The mode is set explicitly below because the one a new file gets depends on the umask of the
    // process.
    const fs::path target = Write("target.bmp", Bytes{1, 2, 3});
    ::chmod(target.c_str(), 0640);
    fs::create_symlink("target.bmp", dir / "link.bmp");
    BmpStatus status;
    ASSERT_TRUE((status = test::StatusOf(WriteBmp(dir / "link.bmp", p, p, p))) == bmp::Ok);
    EXPECT_TRUE(fs::is_symlink(dir / "link.bmp"));
    // 54 header bytes plus two rows of 8. The new content reached the target through the link
    // instead of replacing the link.
    EXPECT_EQ(Read(target).size(), 70u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"link.bmp", "target.bmp"}));
}

// Nothing but a regular file is replaced, and nothing is opened to find out:
// a FIFO without a reader would block, a device would be written to.
TEST_F(BmpFiles, UncreatableDestinationGivesStatus1AndLeavesNothing)
{
    const FloatPlane p = Filled(2, 2, 9);
    // An ordinary file used as a folder in one of the paths below, which the system reports
    // differently from a missing folder.
    Write("plain-file", Bytes{1});
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", dir / "link-to-pipe");
    // Two links that point at each other, so following either one never ends.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    fs::create_symlink("folder", dir / "link-to-folder");
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {dir / "no-such-folder" / "out.bmp", "cannot write: No such file or directory"},
        {dir / "plain-file" / "out.bmp", "cannot write: Not a directory"},
        {dir / "folder", "cannot write: Is a directory"},
        {dir / "link-to-folder", "cannot write: Is a directory"},
        {dir / "pipe", "cannot write: not a regular file"},
        {dir / "link-to-pipe", "cannot write: not a regular file"},
        {"/dev/null", "cannot write: not a regular file"},
        {dir / "loop-a", "cannot write: Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        BmpStatus status = 77;
        FileError error;
        EXPECT_FALSE((status = test::StatusOf(WriteBmp(c.path, p, p, p), &error)) == bmp::Ok);
        EXPECT_EQ(status, bmp::CannotOpen);
        EXPECT_EQ(error.file, c.path);
        EXPECT_EQ(error.reason, c.reason);
        // The destination was refused before any writing began, so the error must not be marked as
        // a failure during writing.
        EXPECT_FALSE(error.whileWriting);
    }
    // Running as superuser, a writer that renamed its result over the path would turn /dev/null
    // into an ordinary file for the whole system. It must still be a character device.
    struct stat devNull {};
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    EXPECT_TRUE(S_ISCHR(devNull.st_mode));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    // The list matches the setup exactly, so no output or temporary file was added and no link was
    // replaced.
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"folder", "link-to-folder", "link-to-pipe", "loop-a", "loop-b",
                                                      "pipe", "plain-file"}));
    EXPECT_TRUE(Entries(dir / "folder").empty());
}

// A link whose target does not exist yet is written through: the target is
// created and the link stays, as if the file had been written by name.
TEST_F(BmpFiles, DanglingLinkIsWrittenThrough)
{
    const FloatPlane p = Filled(1, 1, 9);
    fs::create_directory(dir / "sub");
    // The target is relative to the link's folder, not to the current directory of the process. A
    // writer that resolved it from the wrong place would fail or create the file elsewhere.
    fs::create_symlink("sub/target.bmp", dir / "link.bmp");
    fs::create_symlink("link.bmp", dir / "link-to-link.bmp");
    for (const char* name : {"link.bmp", "link-to-link.bmp"}) {
        SCOPED_TRACE(name);
        // The first pass creates the target, so it is removed to leave the links dangling again
        // for the second.
        fs::remove(dir / "sub" / "target.bmp");
        BmpStatus status = 77;
        ASSERT_TRUE((status = test::StatusOf(WriteBmp(dir / name, p, p, p))) == bmp::Ok);
        EXPECT_TRUE(fs::is_symlink(dir / name));
        // One pixel and one pad byte after the headers: 54 + 4.
        EXPECT_EQ(Read(dir / "sub" / "target.bmp").size(), 58u);
    }
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"link-to-link.bmp", "link.bmp", "sub"}));
}

// Runs `body` in a child process as an unprivileged user when we are the
// superuser, whom permissions do not bind; returns its exit status.
template <typename Body>
int RunUnprivileged(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once the user is no longer root, the process may not
        // change its group. If either step fails the child exits with 120, which none of the
        // bodies here returns.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(120);
        ::_exit(body());
    }
    // The child leaves through _exit, so it never runs the fixture's cleanup or the remaining
    // tests. Its result is decoded here, and a child killed by a signal yields -1.
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST_F(BmpFiles, UnwritableFolderGivesStatus1)
{
    const FloatPlane p = Filled(2, 2, 9);
    // The file itself is made writable for everybody below, so the refusal can only come from the
    // folder, where an entry would have to be created or replaced.
    const fs::path existing = Write("keep.bmp", Bytes{1, 2, 3});
    ::chmod(existing.c_str(), 0666);
    // Mode 0555 removes write access but still lets another user list and enter the folder, so the
    // expected failure is the denied write and not an unreachable path.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    for (const fs::path& path : {existing, dir / "new.bmp"}) {
        SCOPED_TRACE(path.string());
        // Expectations that fail in a child do not reach the parent's test result, so the body
        // encodes its findings: 0 as expected, 101 if the write succeeded, 102 for any other
        // status or reason.
        const int result = RunUnprivileged([&] {
            BmpStatus status = 77;
            FileError error;
            const bool ok = (status = test::StatusOf(WriteBmp(path, p, p, p), &error)) == bmp::Ok;
            return ok ? 101 : status == bmp::CannotOpen && error.reason == "cannot write: Permission denied" ? 0 : 102;
        });
        EXPECT_EQ(result, 0);
    }
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(Read(existing), (Bytes{1, 2, 3}));
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"keep.bmp"});
}

// A write that fails midway (file size limit, like a full disk) must leave
// the earlier file intact, report status 9 and remove its temporary file.
// Run in a child process so the limit binds nothing else.
TEST_F(BmpFiles, FailingWriteKeepsTheEarlierFile)
{
    const Bytes earlier = {'B', 'M', 'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    const fs::path destination = Write("picture.bmp", earlier);
    // The picture takes 54 + 40 x 120 = 4854 bytes, so every limit cuts it short: at the first
    // byte, inside the headers, exactly after them, and in the fourth row, since 500 - 54 = 446
    // lies between 360 and 480.
    for (const rlim_t limit : {rlim_t(0), rlim_t(20), rlim_t(54), rlim_t(500)}) {
        SCOPED_TRACE(limit);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The default action of this signal ends the process. With it ignored, the write
            // beyond the limit returns an error that the writer can report.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
                ::_exit(100);
            FloatPlane r = Filled(40, 40, 1), g = Filled(40, 40, 2), b = Filled(40, 40, 3);
            BmpStatus status = 77;
            const bool ok = (status = test::StatusOf(WriteBmp(destination, r, g, b))) == bmp::Ok;
            ::_exit(ok ? 101 : status);
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
        // The child exits with the status itself, which fits in an exit code; 100 and 101 are kept
        // for a failed setup and an unexpected success.
        EXPECT_EQ(WEXITSTATUS(wstatus), bmp::CannotWriteFile);
        EXPECT_EQ(Read(destination), earlier);
        // Only the earlier file may remain, so the partial output was removed.
        EXPECT_EQ(Entries(dir), std::vector<std::string>{"picture.bmp"});
    }
    EXPECT_STREQ(BmpStatusMessage(bmp::CannotWriteFile), "Cannot write file");
}

// A BMP's 32-bit size fields hold at most 4 GiB: a larger picture is refused
// with its reason, and nothing is written, rather than written with sizes
// that wrapped. The planes declare their size over a buffer of one sample,
// so the refusal must come before a sample is read; in a child, since a
// writer that reads them crashes.
TEST_F(BmpFiles, PictureBeyondTheSizeFieldsIsRefused)
{
    // 40000 rows of 120000 bytes make 4.8 billion. At 65536 wide, 21845 rows would still fit, and
    // one more passes 2^32 by 131072. The last case has rows of 2147483646 bytes, padded to 2^31,
    // so two rows make exactly 2^32, which a 32-bit field would store as 0.
    const struct {
        std::int32_t width, height;
    } cases[] = {{40000, 40000}, {65536, 21846}, {INT32_MAX / 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const fs::path destination = dir / "big.bmp", direct = dir / "direct.bmp";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FloatPlane p[3];
            // Width and height are set directly, without Resize, so no memory is allocated for the
            // declared samples. All three planes agree in size, which keeps the mismatch check
            // from answering first.
            for (FloatPlane& plane : p) {
                plane.data.reset(new float[1]());
                plane.width = c.width;
                plane.height = c.height;
            }
            BmpStatus status = 77;
            FileError error;
            if ((status = test::StatusOf(WriteBmp(destination, p[0], p[1], p[2]), &error)) == bmp::Ok)
                ::_exit(101);
            if (error.Message() != destination.string() + ": cannot write: a picture of " + std::to_string(c.width) +
                                       " x " + std::to_string(c.height) +
                                       " pixels is too large for a BMP file (at most 4 GiB); save it in another format")
                ::_exit(102);
            // The content writer on its own refuses it too, writing nothing.
            const int fd = ::open(direct.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Called directly with a descriptor, without the path handling of WriteBmp, so the
            // size check has to exist at this level too.
            const Result<void> content = WriteBmpContent(fd, p[0], p[1], p[2]);
            // The end offset is the file's length, so 0 shows that not even a header was written
            // before the refusal.
            if (content || content.error().reason.empty() || ::lseek(fd, 0, SEEK_END) != 0)
                ::_exit(103);
            ::close(fd);
            ::unlink(direct.c_str());
            ::_exit(status);
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
        // A writer that read past the single sample would probably end in a signal, which is
        // reported here instead of bringing down the test program.
        ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
        EXPECT_EQ(WEXITSTATUS(wstatus), bmp::CannotWriteFile);
        // The child removes its own direct.bmp, so an empty folder means big.bmp was never created
        // and no temporary file remains.
        EXPECT_EQ(Entries(dir), std::vector<std::string>{});
    }
}

// The longest name a file may have, written new and then replaced: no
// temporary name is derived from it.
TEST_F(BmpFiles, DestinationNameNearTheLengthLimit)
{
    // 251 + 4 = 255 characters, the usual limit for one name on Linux file systems. A temporary
    // name made by adding a suffix would be refused as too long.
    const std::string name = std::string(251, 'n') + ".bmp";
    // The first pass creates the file and the second replaces it, with different samples so that
    // the replacement can be seen in its content.
    for (float value : {9.0f, 10.0f}) {
        const FloatPlane p = Filled(1, 1, value);
        BmpStatus status;
        ASSERT_TRUE((status = test::StatusOf(WriteBmp(dir / name, p, p, p))) == bmp::Ok);
        EXPECT_EQ(Entries(dir), std::vector<std::string>{name});
        // Byte 54 is the first blue sample. at() throws if the file is too short, where plain
        // indexing would read past the end.
        EXPECT_EQ(Read(dir / name).at(54), std::uint8_t(value));
    }
}

// Every file of the public suite but reallybig.bmp (below), with the status its header fields give
// under the reader's rules: only plain 24-bit files load; the rest stop at
// the bits-per-pixel or compression check (OS/2 headers, 12 bytes long,
// put other bytes there), or at the signature.
TEST(BmpSuite, EachFileGivesTheStatusItsHeaderImplies)
{
    // The data folder comes from a macro that must be defined when this is compiled.
    const fs::path suite = fs::path(SORVANE_TEST_DATA_DIR) / "bmpsuite";
    ASSERT_TRUE(fs::is_directory(suite)) << suite << " not present";

    const struct {
        const char* file;
        BmpStatus expected;
    } cases[] = {
        {"b/badbitcount.bmp", 5},
        {"b/badbitssize.bmp", 5},
        {"b/baddens1.bmp", 5},
        {"b/baddens2.bmp", 5},
        {"b/badfilesize.bmp", 5},
        {"b/badheadersize.bmp", 5},
        {"b/badpalettesize.bmp", 5},
        {"b/badplanes.bmp", 5},
        {"b/badrle.bmp", 5},
        {"b/badrle4.bmp", 5},
        {"b/badrle4bis.bmp", 5},
        {"b/badrle4ter.bmp", 5},
        {"b/badrlebis.bmp", 5},
        {"b/badrleter.bmp", 5},
        {"b/badwidth.bmp", 5},
        {"b/pal8badindex.bmp", 5},
        {"b/rgb16-880.bmp", 5},
        {"b/rletopdown.bmp", 5},
        {"b/shortfile.bmp", 5},
        {"g/pal1.bmp", 5},
        {"g/pal1bg.bmp", 5},
        {"g/pal1wb.bmp", 5},
        {"g/pal4.bmp", 5},
        {"g/pal4gs.bmp", 5},
        {"g/pal4rle.bmp", 5},
        {"g/pal8-0.bmp", 5},
        {"g/pal8.bmp", 5},
        {"g/pal8gs.bmp", 5},
        {"g/pal8nonsquare.bmp", 5},
        {"g/pal8os2.bmp", 5},
        {"g/pal8rle.bmp", 5},
        {"g/pal8topdown.bmp", 5},
        {"g/pal8v4.bmp", 5},
        {"g/pal8v5.bmp", 5},
        {"g/pal8w124.bmp", 5},
        {"g/pal8w125.bmp", 5},
        {"g/pal8w126.bmp", 5},
        {"g/rgb16-565.bmp", 5},
        {"g/rgb16-565pal.bmp", 5},
        {"g/rgb16.bmp", 5},
        {"g/rgb16bfdef.bmp", 5},
        {"g/rgb24.bmp", 0},
        {"g/rgb24pal.bmp", 0},
        {"g/rgb32.bmp", 5},
        {"g/rgb32bf.bmp", 5},
        {"g/rgb32bfdef.bmp", 5},
        {"q/pal1huffmsb.bmp", 5},
        {"q/pal1p1.bmp", 5},
        {"q/pal2.bmp", 5},
        {"q/pal2color.bmp", 5},
        {"q/pal4rlecut.bmp", 5},
        {"q/pal4rletrns.bmp", 5},
        {"q/pal8offs.bmp", 5},
        {"q/pal8os2-hs.bmp", 5},
        {"q/pal8os2-sz.bmp", 5},
        {"q/pal8os2sp.bmp", 5},
        {"q/pal8os2v2-16.bmp", 5},
        {"q/pal8os2v2-40sz.bmp", 5},
        {"q/pal8os2v2-sz.bmp", 5},
        {"q/pal8os2v2.bmp", 5},
        {"q/pal8oversizepal.bmp", 5},
        {"q/pal8rlecut.bmp", 5},
        {"q/pal8rletrns.bmp", 5},
        {"q/rgb16-231.bmp", 5},
        {"q/rgb16-3103.bmp", 5},
        {"q/rgb16faketrns.bmp", 5},
        {"q/rgb24jpeg.bmp", 5},
        {"q/rgb24largepal.bmp", 0},
        {"q/rgb24lprof.bmp", 0},
        {"q/rgb24png.bmp", 5},
        {"q/rgb24rle24.bmp", 5},
        {"q/rgb32-111110.bmp", 5},
        {"q/rgb32-7187.bmp", 5},
        {"q/rgb32-xbgr.bmp", 5},
        {"q/rgb32fakealpha.bmp", 5},
        {"q/rgb32h52.bmp", 5},
        {"q/rgba16-1924.bmp", 5},
        {"q/rgba16-4444.bmp", 5},
        {"q/rgba16-5551.bmp", 5},
        {"q/rgba32-1.bmp", 5},
        {"q/rgba32-1010102.bmp", 5},
        {"q/rgba32-2.bmp", 5},
        {"q/rgba32-61754.bmp", 5},
        {"q/rgba32-81284.bmp", 5},
        {"q/rgba32abf.bmp", 5},
        {"q/rgba32h56.bmp", 5},
        {"q/rgba64.bmp", 5},
        {"x/ba-bm.bmp", 3},
    };

    // Filled by the first file that loads, g/rgb24.bmp in the order above, and compared with each
    // one after it.
    FloatPlane reference[3];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = suite / c.file;
        ASSERT_TRUE(fs::is_regular_file(path));
        FloatPlane r, g, b;
        BmpStatus status = 77;
        EXPECT_EQ((status = test::StatusOf(ReadBmp(path, r, g, b))) == bmp::Ok, c.expected == bmp::Ok);
        // An expectation, not an assertion, so one wrong status does not keep the remaining files
        // from being checked.
        EXPECT_EQ(status, c.expected);
        if (status != bmp::Ok)
            continue;
        // The four loadable files hold the same 127 x 64 picture behind
        // different headers, palettes and pixel offsets.
        EXPECT_EQ(r.width, 127);
        EXPECT_EQ(r.height, 64);
        if (reference[0].empty()) {
            reference[0].CopyFrom(r);
            reference[1].CopyFrom(g);
            reference[2].CopyFrom(b);
        } else {
            EXPECT_EQ(Values(r), Values(reference[0]));
            EXPECT_EQ(Values(g), Values(reference[1]));
            EXPECT_EQ(Values(b), Values(reference[2]));
        }
    }
}

// reallybig.bmp (24 KB) declares 3000000 x 2000000 pixels, beyond the 2^32
// the program handles: refused from its header with that size, no plane
// touched, never reported as a shortage of memory.
TEST(BmpSuite, DeclaredSizeBeyondTheLimitsIsRefusedWithIt)
{
    const fs::path path = fs::path(SORVANE_TEST_DATA_DIR) / "bmpsuite" / "b" / "reallybig.bmp";
    ASSERT_TRUE(fs::is_regular_file(path)) << path << " not present";
    // One plane starts empty and two filled, so both giving it a size and clearing the others
    // would be noticed.
    FloatPlane r, g = Filled(1, 1, 2), b = Filled(1, 1, 3);
    BmpStatus status = 77;
    FileError error;
    EXPECT_FALSE((status = test::StatusOf(ReadBmp(path, r, g, b), &error)) == bmp::Ok);
    EXPECT_EQ(status, 11);
    // The product of 6000000000000 needs more than 32 bits. The message must carry the declared
    // dimensions, the true total and the limit, so a total that wrapped would fail here.
    EXPECT_NE(error.reason.find("it declares 3000000 x 2000000 pixels, 6000000000000 in all, more than the "
                                "4294967296 (2^32) this program handles"),
              std::string::npos)
        << error.reason;
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(Values(g), std::vector<float>(1, 2));
}

} // namespace
} // namespace sorvane
