/*
 * Converts between 24-bit uncompressed BMP files and three float planes. Reading opens the file,
 * parses the headers, checks the declared size, sizes the planes, then seeks to the pixel data and
 * unpacks it row by row. Writing hands an OutputSet a callback that streams the header and rows
 * into a descriptor, and the set is committed only after that callback succeeds. The callback ends
 * by reading the file back through the same header parser and comparing each row with freshly
 * computed bytes. Row padding and the sample-to-byte layout are shared by the steps that need
 * them, so both directions must change together.
 */
#include "io/Bmp.h"

#include "io/PictureFile.h"
#include "io/SizeGuard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sorvane {

namespace {

// The two sizes add up to 54, which the writer and the read-back check also spell out as a plain
// number for the pixel offset.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;

std::uint32_t ReadU32(const unsigned char* p)
{
    // The bytes are least significant first, whatever the host's order. Each is widened before its
    // shift, since a top byte of 0x80 or more shifted as an int would not fit: 36 00 00 00 gives
    // 54.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t ReadU16(const unsigned char* p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}

void PutU32(unsigned char* p, std::uint32_t v)
{
    // Each cast keeps the low eight bits, so 54 is stored as 36 00 00 00 and reads back through
    // ReadU32.
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

void PutU16(unsigned char* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// fclose also closes the descriptor that fdopen took over, so a descriptor wrapped in a File must
// not be closed again. unique_ptr skips the deleter for a null pointer.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::int32_t RowPad(std::int32_t width)
{
    // (4 - (3w) mod 4) mod 4, computed without overflowing for large widths.
    const std::int64_t rowBytes = 3 * std::int64_t(width);
    // The outer remainder turns a pad of 4 into 0. Width 5 has 15 bytes and gets 4 - 3 = 1; width
    // 4 has 12 bytes and gets 4 - 0 = 4, hence 0.
    return std::int32_t((4 - rowBytes % 4) % 4);
}

bool ReadPixels(std::FILE* f, std::int32_t width, std::int32_t rows, bool topDown, FloatPlane& red, FloatPlane& green,
                FloatPlane& blue, BmpStatus& status)
{
    // Expects the file to stand at the first stored row and the planes to be sized already. Status
    // is set only on failure; adding the system's reason is left to the caller.
    const std::int32_t pad = RowPad(width);
    // Read a bounded chunk at a time: a header can declare any width, and the
    // file may end long before that many bytes.
    constexpr std::int32_t kChunkPixels = 16384;
    std::vector<unsigned char> buffer(std::size_t(std::min(width, kChunkPixels)) * 3);
    for (std::int32_t i = 0; i < rows; ++i) {
        // Bottom-up files store the last row first: with 3 rows, stored row 0 fills plane row 2.
        const std::int32_t y = topDown ? i : rows - 1 - i;
        float* r = red.row(y);
        float* g = green.row(y);
        float* b = blue.row(y);
        // Advance by n, never by the chunk size: x0 + kChunkPixels can pass INT32_MAX.
        for (std::int32_t x0 = 0, n = 0; x0 < width; x0 += n) {
            // A width of 40000 is read as 16384, 16384 and 7232 pixels.
            n = std::min(kChunkPixels, width - x0);
            const std::size_t got = std::fread(buffer.data(), 1, std::size_t(n) * 3, f);
            // Only complete pixels are stored: 10 bytes give 3 pixels and the odd byte is dropped.
            // Any short read makes whole less than n, so the pixels that did arrive are kept in
            // the planes and the read then fails.
            const std::int32_t whole = std::int32_t(got / 3);
            for (std::int32_t k = 0; k < whole; ++k) {
                // The file stores each pixel as blue, green, red.
                b[x0 + k] = float(buffer[3 * k]);
                g[x0 + k] = float(buffer[3 * k + 1]);
                r[x0 + k] = float(buffer[3 * k + 2]);
            }
            if (whole < n) {
                status = bmp::CannotReadPixels;
                return false;
            }
        }
        if (pad != 0) {
            // The pad is skipped by seeking, not reading, because a seek past the end of a regular
            // file succeeds. A file that lacks only the last row's pad is therefore accepted, in
            // line with the size check in ReadBmp.
            const off_t before = ftello(f);
            if (before < 0 || fseeko(f, pad, SEEK_CUR) != 0 || ftello(f) != before + pad) {
                status = bmp::FileReadError;
                return false;
            }
        }
    }
    return true;
}

// Values exactly as the file declares them. The width may be zero or negative, and nothing here
// has been compared with the file's real size.
struct BmpHeader {
    std::uint32_t pixelOffset = 0;
    std::int32_t width = 0;
    std::int32_t heightField = 0; // negative: top-down
};

// The headers, as the reader takes them: Ok, or the status of the failure.
BmpStatus ReadBmpHeader(std::FILE* f, BmpHeader& header)
{
    std::array<unsigned char, kFileHeaderSize> fileHeader{};
    if (std::fread(fileHeader.data(), 1, fileHeader.size(), f) != fileHeader.size())
        return bmp::CannotReadFileHeader;
    // The signature is tested before the second read, so a short file of another kind is reported
    // as NotBmp and not as a truncated header.
    if (fileHeader[0] != 0x42 || fileHeader[1] != 0x4D)
        return bmp::NotBmp;
    std::array<unsigned char, kInfoHeaderSize> info{};
    if (std::fread(info.data(), 1, info.size(), f) != info.size())
        return bmp::CannotReadInfo;
    header.pixelOffset = ReadU32(&fileHeader[10]);
    // The cast keeps the bit pattern, so a stored 0xFFFFFFFE in the height field becomes -2: two
    // rows, top-down.
    header.width = std::int32_t(ReadU32(&info[4]));
    header.heightField = std::int32_t(ReadU32(&info[8]));
    const std::uint16_t bitsPerPixel = ReadU16(&info[14]);
    const std::uint32_t compression = ReadU32(&info[16]);
    if (bitsPerPixel != 24 || compression != 0)
        return bmp::Not24BitUncompressed;
    return bmp::Ok;
}

} // namespace

Result<void> ReadBmp(const std::filesystem::path& path, FloatPlane& red, FloatPlane& green, FloatPlane& blue)
{
    // A failure up to the size check leaves the caller's planes untouched; a later one can leave
    // them resized and partly filled.
    Result<int> opened = OpenInputFile(path);
    if (!opened) {
        PictureError error = opened.error();
        error.status = bmp::CannotOpen;
        return error;
    }
    const int fd = *opened;
    PictureError error{.file = path};
    // A reference into error, so the status ReadPixels sets is already in the error that is
    // returned.
    BmpStatus& status = error.status;
    File f(::fdopen(fd, "rb"));
    if (!f) {
        // fdopen leaves the descriptor open when it fails, so it is closed here. errno is saved
        // first because close may overwrite it.
        const int why = errno;
        ::close(fd);
        if (why == ENOMEM)
            throw std::bad_alloc();
        error.reason = std::string("cannot read: ") + std::strerror(why);
        status = bmp::CannotOpen;
        return error;
    }
    // A short read is the status's own failure unless the system reported one.
    const auto fail = [&](BmpStatus s) {
        if (std::ferror(f.get()))
            error.reason = std::string("cannot read: ") + std::strerror(errno);
        status = s;
        return error;
    };
    BmpHeader header;
    if (const BmpStatus s = ReadBmpHeader(f.get(), header); s != bmp::Ok)
        return fail(s);
    const std::uint32_t pixelOffset = header.pixelOffset;
    const std::int32_t width = header.width;
    const std::int32_t heightField = header.heightField;
    // |INT32_MIN| has no 32-bit representation: a size that cannot be held,
    // which fails like any allocation, red first and emptied. With no columns
    // the planes are simply empty.
    const std::int64_t magnitude = heightField < 0 ? -std::int64_t(heightField) : std::int64_t(heightField);
    if (width >= 1 && magnitude >= 1) {
        // The same check as every other reader's, before a plane is sized:
        // the file must hold the rows (the last one's pad aside).
        const std::uint64_t rowBytes = 3 * std::uint64_t(width) + std::uint64_t(RowPad(width));
        // For 5 x 2 pixels at offset 54 a row takes 16 bytes, so the file needs 54 + 32 - 1 = 85
        // bytes, and the three float planes take 12 * 5 * 2 = 120 bytes of memory.
        const DeclaredSize declared{width, magnitude,
                                    pixelOffset + rowBytes * std::uint64_t(magnitude) - std::uint64_t(RowPad(width)), 1,
                                    12 * std::uint64_t(width) * std::uint64_t(magnitude)};
        std::string why;
        const SizeCheck check = CheckDeclaredSize(path, declared, why);
        // Beyond the limits the header is refused with the size it declares,
        // before any plane is touched (the memory it would take is no
        // shortage of this machine's).
        if (check == SizeCheck::TooLarge) {
            error.reason = why;
            status = picture::TooLarge;
            return error;
        }
        if (check != SizeCheck::Fits) {
            error.reason = "cannot read: " + why;
            status = bmp::CannotReadPixels;
            return error;
        }
    }
    // The limit matters only for a height field of INT32_MIN, whose magnitude of 2147483648 is one
    // more than an int32 can hold.
    const std::int32_t rows = std::int32_t(std::min<std::int64_t>(magnitude, INT32_MAX));
    red.Resize(width, rows);
    green.Resize(width, rows);
    blue.Resize(width, rows);

    // The offset counts from the start of the file, so anything between the 54 header bytes and
    // the pixels is skipped.
    if (fseeko(f.get(), off_t(pixelOffset), SEEK_SET) != 0 || ftello(f.get()) != off_t(pixelOffset)) {
        error.reason = std::string("cannot read: ") + std::strerror(errno);
        status = bmp::FileReadError;
        return error;
    }
    // Empty planes count as a successful read with no pixel data touched.
    if (!red.empty() && !ReadPixels(f.get(), width, rows, heightField < 0, red, green, blue, status)) {
        if (std::ferror(f.get()))
            error.reason = std::string("cannot read: ") + std::strerror(errno);
        return error;
    }
    return {};
}

// Why a picture cannot be a BMP file, or empty: the header's 32-bit size
// fields must hold the file's size.
static std::string BmpSizeProblem(std::int32_t width, std::int32_t height)
{
    // Negative sizes are raised to 0 before the conversion, which would otherwise turn them into
    // huge unsigned values. The product fits 64 bits even for the largest int32 width and height.
    const std::uint64_t rowBytes = 3 * std::uint64_t(std::max(width, 0)) + std::uint64_t(RowPad(width));
    const std::uint64_t fileBytes = rowBytes * std::uint64_t(std::max(height, 0)) + kFileHeaderSize + kInfoHeaderSize;
    // 30000 x 30000 needs about 2.7 GB and passes; 40000 x 40000 needs about 4.8 GB and is
    // refused.
    if (fileBytes <= UINT32_MAX)
        return {};
    return "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is too large for a BMP file (at most 4 GiB); save it in another format";
}

namespace {

// One row of the file as the writer lays it out, pad included.
void FillRow(std::vector<unsigned char>& row, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
             std::int32_t y)
{
    // The row must already be 3 * width + pad bytes long with its pad zeroed, because only the
    // pixel bytes are set here. The writer and the read-back check both use this, so they expect
    // identical bytes.
    const float* r = red.row(y);
    const float* g = green.row(y);
    const float* b = blue.row(y);
    for (std::int32_t x = 0; x < red.width; ++x) {
        row[3 * std::size_t(x)] = SampleToByte(b[x]);
        row[3 * std::size_t(x) + 1] = SampleToByte(g[x]);
        row[3 * std::size_t(x) + 2] = SampleToByte(r[x]);
    }
}

// The written file read back by the reader's rules, from its start: its
// headers must say what was written and every row must hold what was
// written, so that a write the system lost or cut short never counts as
// saved. A row at a time: the file never exists whole in memory.
Result<void> ReadsBackAsWritten(int fd, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue)
{
    // Closing the stream closes only the duplicate, and the caller's descriptor stays open. Both
    // share one file position, though, so reading here moves the caller's as well.
    const int copy = ::dup(fd);
    File f(copy >= 0 ? ::fdopen(copy, "rb") : nullptr);
    if (!f) {
        const int why = errno;
        if (copy >= 0)
            ::close(copy);
        if (why == ENOMEM)
            throw std::bad_alloc();
        return PictureError{.reason = std::string("cannot read back the written file: ") + std::strerror(why)};
    }
    const auto differs = [&](const std::string& what) -> Result<void> {
        return PictureError{.reason = std::ferror(f.get())
                                          ? std::string("cannot read back the written file: ") + std::strerror(errno)
                                          : "the written file does not read back as the picture: " + what};
    };
    BmpHeader header;
    // The shared position stands after the last row written, so it has to be moved back first.
    if (std::fseek(f.get(), 0, SEEK_SET) != 0)
        return differs("it cannot be read from its start");
    if (const BmpStatus s = ReadBmpHeader(f.get(), header); s != bmp::Ok)
        return differs(BmpStatusMessage(s));
    // The writer stores the height negated: a picture of 2 rows must read back as -2.
    if (header.width != red.width || header.heightField != -red.height || header.pixelOffset != 54)
        return differs("its header declares another picture");
    const std::int32_t pad = RowPad(red.width);
    // Zero-filled so that the pad bytes, which are compared too, match those written.
    std::vector<unsigned char> want(3 * std::size_t(red.width) + std::size_t(pad), 0), got(want.size());
    for (std::int32_t y = 0; y < red.height; ++y) {
        // The expected bytes are computed again from the planes, so the planes must not change
        // between writing and this check.
        FillRow(want, red, green, blue, y);
        const std::size_t n = want.size();
        if (std::fread(got.data(), 1, n, f.get()) != n)
            return differs("it ends at row " + std::to_string(y) + " of " + std::to_string(red.height));
        if (std::memcmp(got.data(), want.data(), n) != 0)
            return differs("row " + std::to_string(y) + " reads back unlike the row written");
    }
    return {};
}

} // namespace

Result<void> WriteBmpContent(int fd, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue)
{
    const std::int32_t width = red.width;
    const std::int32_t height = red.height;
    // Checked here as well as in WriteBmp, since this function can be called on its own. The
    // 32-bit size fields below rely on it.
    if (std::string problem = BmpSizeProblem(width, height); !problem.empty())
        return PictureError{.reason = std::move(problem)};
    const std::int32_t pad = RowPad(width);
    const std::uint64_t rowBytes = 3 * std::uint64_t(width) + std::uint64_t(pad);
    const std::uint64_t imageBytes = rowBytes * std::uint64_t(height);

    std::array<unsigned char, kFileHeaderSize + kInfoHeaderSize> header{};
    header[0] = 0x42;
    header[1] = 0x4D;
    // For 5 x 2 pixels this is 2 * 16 + 54 = 86 bytes.
    PutU32(&header[2], std::uint32_t(imageBytes + 54));
    PutU32(&header[10], 54);
    unsigned char* info = &header[kFileHeaderSize];
    PutU32(&info[0], 40);
    PutU32(&info[4], std::uint32_t(width));
    // A negative height marks the file as top-down, which lets the rows be written from y = 0
    // onwards. It is negated in 64 bits and then wrapped: 2 is stored as 0xFFFFFFFE.
    PutU32(&info[8], std::uint32_t(-std::int64_t(height)));
    PutU16(&info[12], 1);
    PutU16(&info[14], 24);
    PutU32(&info[16], 0);
    PutU32(&info[20], std::uint32_t(imageBytes));
    PutU32(&info[24], 3);
    PutU32(&info[28], 3);

    if (Result<void> written = WriteAll(fd, header.data(), header.size()); !written)
        return written;
    // One buffer serves all the rows; its pad bytes are zeroed once and FillRow leaves them alone.
    std::vector<unsigned char> row(std::size_t(rowBytes), 0);
    for (std::int32_t y = 0; y < height; ++y) {
        FillRow(row, red, green, blue, y);
        if (Result<void> written = WriteAll(fd, row.data(), row.size()); !written)
            return written;
    }
    return ReadsBackAsWritten(fd, red, green, blue);
}

Result<void> WriteBmp(const std::filesystem::path& path, const FloatPlane& red, const FloatPlane& green,
                      const FloatPlane& blue, OutputSet* together)
{
    // FillRow takes its column count from red alone, so smaller green or blue planes would be read
    // past their end.
    if (green.width != red.width || green.height != red.height || blue.width != red.width || blue.height != red.height)
        return PictureError{};
    OutputSet single;
    OutputSet& set = together ? *together : single;
    // Refused before a temporary file is even created.
    if (std::string problem = BmpSizeProblem(red.width, red.height); !problem.empty()) {
        // With a shared set this also drops the outputs staged before this one, so that none is
        // changed when one fails.
        set.Discard();
        return PictureError{.status = bmp::CannotWriteFile,
                            .file = path,
                            .reason = "cannot write: " + std::move(problem),
                            .whileWriting = true};
    }
    const auto content = [&](int fd) { return WriteBmpContent(fd, red, green, blue); };
    Result<void> written = set.Stage(path, content);
    if (written)
        written = set.Commit();
    if (!written) {
        set.Discard();
        PictureError error = written.error();
        // whileWriting tells a failure during writing (status 9) from a destination that could not
        // be created (status 1).
        error.status = error.whileWriting ? bmp::CannotWriteFile : bmp::CannotOpen;
        return error;
    }
    Result<void> done;
    // A shared set can carry notes on other outputs. Those use Message(), while a note on this
    // path is passed on as its text alone.
    for (const FileNote& n : set.notes())
        AddNote(done.notes, n.file == path ? n.text : n.Message());
    return done;
}

const char* BmpStatusMessage(BmpStatus status)
{
    // The case numbers repeat the bmp constants in the header and must be kept in step with them.
    // Other values, such as NotSet or picture::TooLarge, fall to the default text.
    switch (status) {
    case 0: return "Ok";
    case 1: return "Cannot open file";
    case 2: return "Cannot read file header";
    case 3: return "Not bmp file";
    case 4: return "Cannot read file info";
    case 5: return "Not 24-bit uncompressed file";
    case 6: return "Failed allocate memory";
    case 7: return "File read error";
    case 8: return "Cannot read pixels";
    case 9: return "Cannot write file";
    default: return "Undefined error";
    }
}

} // namespace sorvane
