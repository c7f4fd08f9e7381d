/*
 * Turns three float planes into a colour float map by one of two routes that give the same bytes.
 * WritePfm stages the map in its own OutputSet and commits it. StagePfm does the first half for a
 * caller's set, and both end in WritePfmContent, which streams whole rows in order. PfmByPlanes
 * instead seeks within the open file: its constructor writes the header, one Put per colour merges
 * that plane's samples into the pixels, and Finish then tells whether the map is complete.
 */
#include "tools/Pfm.h"

#include "io/Samples.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace sorvane::batch {

namespace {

// Shifting the value's bits, not copying its memory, puts the lowest byte first on a host of
// either byte order, as the header's negative scale promises: 1.0f (0x3F800000) becomes 00 00 80
// 3F.
void PutFloatLE(unsigned char* p, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(bits >> (8 * i));
}

bool SameSize(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue)
{
    return green.width == red.width && green.height == red.height && blue.width == red.width &&
           blue.height == red.height;
}

constexpr const char* kSizeMismatch = "the colour planes differ in size";

} // namespace

// Folds ASCII capitals by hand, so the locale has no say. A file called just ".pfm" has no
// extension to std::filesystem and gives false.
bool IsPfmPath(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return extension == ".pfm";
}

Result<void> WritePfmContent(int fd, const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                             bool unitScale)
{
    if (!SameSize(red, green, blue))
        return FileError{.reason = kSizeMismatch};
    const std::string header = "PF\n" + std::to_string(red.width) + " " + std::to_string(red.height) + "\n-1.0\n";
    if (Result<void> written = WriteAll(fd, header.data(), header.size()); !written)
        return written;
    // Twelve bytes a pixel, three floats of four: at width 2 the row takes 24 bytes and the second
    // pixel's green starts at 16.
    std::vector<unsigned char> row(std::size_t(red.width) * 12);
    for (std::int32_t y = red.height - 1; y >= 0; --y) {
        const float* r = red.row(y);
        const float* g = green.row(y);
        const float* b = blue.row(y);
        for (std::int32_t x = 0; x < red.width; ++x) {
            const auto put = [&](std::size_t at, float v) { PutFloatLE(&row[at], unitScale ? SampleToUnit(v) : v); };
            put(12 * std::size_t(x), r[x]);
            put(12 * std::size_t(x) + 4, g[x]);
            put(12 * std::size_t(x) + 8, b[x]);
        }
        if (Result<void> written = WriteAll(fd, row.data(), row.size()); !written)
            return written;
    }
    return {};
}

namespace {

// Reads or writes `bytes` at `at` whole, through interruptions; false with
// the system's reason in `error` when it cannot.
template <class Io, class Buffer>
bool Transfer(Io io, int fd, Buffer* data, std::size_t bytes, off_t at, std::string& error)
{
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t n = io(fd, data + done, bytes - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A count of zero sets no errno, so it is given as EIO; going round again could loop for
        // ever at the end of the file. A short count is no failure: the next call goes on from
        // `done`.
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

} // namespace

PfmByPlanes::PfmByPlanes(int fd, std::int32_t width, std::int32_t height) : fd_(fd), width_(width), height_(height)
{
    const std::string header = "PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n";
    headerBytes_ = header.size();
    // Widened before multiplying, since 20000 x 20000 x 12 is beyond 32 bits. A 4 x 2 map has a
    // 12-byte header and 96 bytes of samples, 108 in all.
    const std::uint64_t bytes = std::uint64_t(headerBytes_) + std::uint64_t(width) * std::uint64_t(height) * 12;
    if (Result<void> written = WriteAll(fd, header.data(), header.size()); !written)
        error_ = written.error().reason;
    else if (::ftruncate(fd, off_t(bytes)) != 0)
        error_ = std::strerror(errno);
    // Strips of about 1 MiB of the file, sized here so that the planes
    // need nothing more.
    rowBytes_ = std::size_t(width) * 12;
    // Width 1000 gives rows of 12000 bytes and strips of 87. A row longer than 1 MiB divides to 0
    // and is raised to 1; the inner max keeps a zero width from dividing by zero.
    stripRows_ = std::int32_t(std::clamp<std::size_t>((std::size_t(1) << 20) / std::max<std::size_t>(rowBytes_, 1), 1,
                                                      std::size_t(std::max(height, 1))));
    strip_.resize(rowBytes_ * std::size_t(stripRows_));
}

void PfmByPlanes::Put(int channel, const FloatPlane& plane, bool everyChannel)
{
    if (!error_.empty())
        return;
    if (plane.width != width_ || plane.height != height_) {
        error_ = kSizeMismatch;
        return;
    }
    const std::size_t rowBytes = rowBytes_;
    const std::int32_t stripRows = stripRows_;
    std::vector<unsigned char>& strip = strip_;
    // Read back where another channel is in the strip already.
    const bool readBack = channelsPut_ != 0 && !everyChannel;
    for (std::int32_t first = 0; first < height_; first += stripRows) { // file rows, bottom row first
        const std::int32_t rows = std::min(stripRows, height_ - first);
        const std::size_t bytes = rowBytes * std::size_t(rows);
        const off_t at = off_t(headerBytes_ + rowBytes * std::size_t(first));
        if (readBack && !Transfer(::pread, fd_, strip.data(), bytes, at, error_))
            return;
        for (std::int32_t r = 0; r < rows; ++r) {
            // File rows run upwards through the picture: with height 10, first 4 and r 1, file row
            // 5 takes plane row 4.
            const float* samples = plane.row(height_ - 1 - (first + r));
            unsigned char* row = strip.data() + rowBytes * std::size_t(r);
            for (std::int32_t x = 0; x < width_; ++x) {
                if (everyChannel)
                    for (int c = 0; c < 3; ++c)
                        PutFloatLE(&row[12 * std::size_t(x) + 4 * std::size_t(c)], samples[x]);
                else
                    PutFloatLE(&row[12 * std::size_t(x) + 4 * std::size_t(channel)], samples[x]);
            }
        }
        if (!Transfer(::pwrite, fd_, strip.data(), bytes, at, error_))
            return;
    }
    // Marked only after the last strip is written, so a Put that fails midway leaves its channel
    // missing. Red and green give 1 | 2 = 3; blue adds 4 to make the 7 that Finish asks for.
    channelsPut_ |= everyChannel ? 7u : 1u << channel;
}

Result<void> PfmByPlanes::Finish() const
{
    if (!error_.empty())
        return FileError{.reason = error_};
    if (channelsPut_ != 7u)
        return FileError{.reason = "the float map is missing a colour plane"};
    return {};
}

Result<void> StagePfm(OutputSet& set, const std::filesystem::path& target, const FloatPlane& red,
                      const FloatPlane& green, const FloatPlane& blue, bool unitScale)
{
    // Checked before Stage, so a mismatch adds nothing to the set.
    if (!SameSize(red, green, blue))
        return FileError{.file = target, .reason = kSizeMismatch};
    return set.Stage(target, [&](int fd) { return WritePfmContent(fd, red, green, blue, unitScale); });
}

Result<void> WritePfm(const std::filesystem::path& target, const FloatPlane& red, const FloatPlane& green,
                      const FloatPlane& blue, bool unitScale)
{
    // Said without the file, as a fault of the caller's planes.
    if (!SameSize(red, green, blue))
        return FileError{.reason = kSizeMismatch};
    OutputSet set;
    Result<void> written = StagePfm(set, target, red, green, blue, unitScale);
    if (written)
        written = set.Commit();
    if (!written)
        return written.error();
    Result<void> done;
    // The caller knows the target, so its notes go without the file name; a note on another file
    // keeps it through Message().
    for (const FileNote& n : set.notes())
        AddNote(done.notes, n.file == target ? n.text : n.Message());
    return done;
}

} // namespace sorvane::batch
