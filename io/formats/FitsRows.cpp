// FITS pictures in row order for OpenImageIO 2.4's reader (see FitsRows.h).
#include "io/formats/FitsRows.h"

#include <OpenImageIO/oiioversion.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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

constexpr std::size_t kBlock = 2880; // header and data come in blocks of this size
constexpr std::size_t kCard = 80;    // one keyword per 80-character card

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

} // namespace

bool CopyFitsWithRowsInOrder(const std::filesystem::path& path, std::filesystem::path& copy, std::string& why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "it cannot be opened";
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    long long bitpix = 0, width = 0;
    std::size_t dataStart = 0;
    for (std::size_t at = 0; at + kCard <= bytes.size(); at += kCard) {
        const std::string card(bytes.data() + at, kCard);
        long long value = 0;
        if (CardValue(card, "BITPIX", value))
            bitpix = value;
        else if (CardValue(card, "NAXIS1", value))
            width = value;
        else if (card.compare(0, 8, "END     ") == 0) {
            // Data starts at the next block boundary after the END card: END at byte 2800 gives
            // 2880, END at 2880 gives 5760.
            dataStart = (at / kBlock + 1) * kBlock;
            break;
        }
    }
    // Negative BITPIX marks floating point, so -32 gives 4 bytes; a missing one leaves 0 and is
    // refused below.
    const long long sampleBytes = bitpix < 0 ? -bitpix / 8 : bitpix / 8;
    if (dataStart == 0 || dataStart > bytes.size() || sampleBytes < 1 || sampleBytes > 8 || width < 1 ||
        width > (1LL << 31)) {
        why = "its FITS header gives no picture size";
        return false;
    }
    // The limits just checked keep this product at or below 2^34.
    const std::size_t rowBytes = std::size_t(width * sampleBytes);

    std::string name = (std::filesystem::temp_directory_path() / "sorvane-fits-XXXXXX").string();
    // mkstemp creates the file and writes its unique name into the string, which is then reopened
    // as a stream.
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        why = "no temporary copy could be made to read it";
        return false;
    }
    close(fd);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(dataStart));
    // The extra row shifts the picture down by one. With 100 rows, the reader's row 0 takes row
    // 100 of the copy, which is the original's row 99.
    const std::vector<char> blankRow(rowBytes, 0);
    out.write(blankRow.data(), std::streamsize(rowBytes));
    out.write(bytes.data() + dataStart, std::streamsize(bytes.size() - dataStart));
    out.close();
    // Tested after close, so that a failure while flushing the last bytes also removes the copy.
    if (!out) {
        std::filesystem::remove(name);
        why = "no temporary copy could be made to read it";
        return false;
    }
    copy = name;
    return true;
}

} // namespace sorvane::formats
