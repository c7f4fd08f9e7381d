#include "tools/Pfm.h"

#include "io/Samples.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace sorvane::batch {

namespace {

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
    const std::string header =
        "PF\n" + std::to_string(red.width) + " " + std::to_string(red.height) + "\n-1.0\n";
    if (Result<void> written = WriteAll(fd, header.data(), header.size()); !written)
        return written;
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

Result<void> StagePfm(OutputSet& set, const std::filesystem::path& target, const FloatPlane& red,
                      const FloatPlane& green, const FloatPlane& blue, bool unitScale)
{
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
    for (const FileNote& n : set.notes())
        AddNote(done.notes, n.file == target ? n.text : n.Message());
    return done;
}

} // namespace sorvane::batch
