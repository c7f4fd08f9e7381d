// FITS pictures in row order for OpenImageIO 2.4's reader (see FitsRows.h).
#include "io/formats/FitsRows.h"

#include "io/SizeGuard.h"

#include <OpenImageIO/oiioversion.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sorvane::formats {

bool FitsReaderNeedsRowFix()
{
#if OIIO_VERSION_MAJOR == 2 && OIIO_VERSION_MINOR <= 4
    // Settled at compile time by the OpenImageIO headers built against.
    return true;
#else
    return false;
#endif
}

namespace {

constexpr std::size_t kBlock = 2880;           // header and data come in blocks of this size
constexpr std::size_t kCard = 80;              // one keyword per 80-character card
constexpr std::size_t kMaxHeaderBlocks = 1000; // far beyond any real header
constexpr std::size_t kCopyChunk = std::size_t(1) << 20;

// The integer value of a header card "NAME    = value", or false.
bool CardValue(const std::string& card, const char* name, long long& value)
{
    // Padding to eight characters before the "=" makes the match exact, so "NAXIS" would not match
    // "NAXIS1". Names must not exceed eight characters.
    const std::string key = std::string(name) + std::string(8 - std::string(name).size(), ' ') + "=";
    if (card.compare(0, key.size(), key) != 0)
        return false;
    char* end = nullptr;
    value = std::strtoll(card.c_str() + key.size(), &end, 10);
    // If no digits were read, end has not moved and the card does not count.
    return end != card.c_str() + key.size();
}

bool ReadAt(int fd, char* data, std::size_t size, off_t at)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool WriteOut(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// A file with no name in the temporary folder: nothing is left behind
// whenever this process ends.
int UnnamedTemporary()
{
    std::error_code ec;
    std::string folder = std::filesystem::temp_directory_path(ec).string();
    if (ec)
        folder = "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = folder + "/sorvane-fits-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}

} // namespace

int CopyFitsWithRowsInOrder(const std::filesystem::path& path, std::string& why, bool& tooLarge)
{
    tooLarge = false;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            ::close(in);
        why = "it cannot be opened";
        return -1;
    }
    const std::size_t fileBytes = std::size_t(st.st_size);
    long long bitpix = 0, width = 0, height = 1;
    std::size_t dataStart = 0;
    std::vector<char> block(kBlock);
    for (std::size_t at = 0; dataStart == 0 && at + kBlock <= fileBytes && at < kMaxHeaderBlocks * kBlock;
         at += kBlock) {
        if (!ReadAt(in, block.data(), kBlock, off_t(at)))
            break;
        for (std::size_t c = 0; c < kBlock; c += kCard) {
            const std::string card(block.data() + c, kCard);
            long long value = 0;
            if (CardValue(card, "BITPIX", value))
                bitpix = value;
            else if (CardValue(card, "NAXIS1", value))
                width = value;
            else if (CardValue(card, "NAXIS2", value))
                height = value;
            else if (card.compare(0, 8, "END     ") == 0) {
                dataStart = at + kBlock;
                break;
            }
        }
    }
    const long long sampleBytes = bitpix < 0 ? -bitpix / 8 : bitpix / 8;
    // (A side beyond the program's limits is a size the check below refuses,
    // with the size declared.)
    if (dataStart == 0 || dataStart > fileBytes || sampleBytes < 1 || sampleBytes > 8 || width < 1 || height < 1) {
        ::close(in);
        why = "its FITS header gives no picture size";
        return -1;
    }
    // The header's word is checked before a byte is copied: the copy is no
    // larger than the file by more than one row, and the row one the file
    // can hold. (Sides past the limits are refused before the bytes, which
    // could wrap, are of any use.)
    const std::size_t rowBytes = std::size_t(width) * std::size_t(sampleBytes);
    const DeclaredSize declared{width, height, std::uint64_t(rowBytes) * std::uint64_t(height), 1, 0};
    if (CheckDeclaredSize(path, declared, why) != SizeCheck::Fits) {
        ::close(in);
        tooLarge = true;
        return -1;
    }
    if (rowBytes > fileBytes - dataStart) {
        ::close(in);
        tooLarge = true;
        why = "it declares rows of " + std::to_string(rowBytes) + " bytes in a file of only " +
              std::to_string(fileBytes) + " bytes";
        return -1;
    }

    const int out = UnnamedTemporary();
    if (out < 0) {
        ::close(in);
        if (errno == ENOMEM)
            throw std::bad_alloc();
        why = "no temporary copy could be made to read it";
        return -1;
    }
    // Header, one blank row, then the data.
    std::vector<char> chunk(std::min(kCopyChunk, std::max(dataStart, std::max(rowBytes, std::size_t(1)))));
    bool ok = true;
    for (std::size_t at = 0; ok && at < dataStart; at += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), dataStart - at);
        ok = ReadAt(in, chunk.data(), n, off_t(at)) && WriteOut(out, chunk.data(), n);
    }
    if (ok && ::lseek(out, off_t(rowBytes), SEEK_CUR) < 0) // a hole reads back as zeros
        ok = false;
    for (std::size_t at = dataStart; ok && at < fileBytes; at += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), fileBytes - at);
        ok = ReadAt(in, chunk.data(), n, off_t(at)) && WriteOut(out, chunk.data(), n);
    }
    ::close(in);
    if (!ok || ::lseek(out, 0, SEEK_SET) != 0) {
        ::close(out);
        why = "no temporary copy could be made to read it";
        return -1;
    }
    return out;
}

} // namespace sorvane::formats
