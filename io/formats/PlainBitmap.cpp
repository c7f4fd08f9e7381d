// Plain (text) PBM bitmaps: header, comments and a raster of 0 and 1 digits.
#include "io/formats/PlainBitmap.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>

namespace sorvane::formats {

// Recognises a text PBM by its two leading bytes and decodes it into one grey byte per pixel, row
// after row. ReadPlainBitmap holds the whole file in a string and moves one cursor through it:
// width, height, then the raster, with blanks and comments skipped before each token. A false
// return leaves the reason in `why`, and the outputs may already be partly filled.
bool IsPlainBitmap(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    char magic[2] = {};
    return file.read(magic, 2) && magic[0] == 'P' && magic[1] == '1';
}

namespace {

// Skips blanks and comments ('#' to the end of the line).
void SkipBlanks(const std::string& text, std::size_t& at)
{
    while (at < text.size()) {
        if (text[at] == '#') {
            while (at < text.size() && text[at] != '\n' && text[at] != '\r')
                ++at;
        } else if (std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        } else {
            return;
        }
    }
}

bool ReadDimension(const std::string& text, std::size_t& at, std::int32_t& value)
{
    SkipBlanks(text, at);
    std::int64_t parsed = 0;
    const std::size_t start = at;
    // The limit is tested before each digit, so `parsed` peaks at 2147483647 * 10 + 9, well inside
    // 64 bits; an overlong number stops the loop and is refused below.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
           parsed <= std::numeric_limits<std::int32_t>::max()) {
        parsed = parsed * 10 + (text[at] - '0');
        ++at;
    }
    if (at == start || parsed < 1 || parsed > std::numeric_limits<std::int32_t>::max())
        return false;
    value = std::int32_t(parsed);
    return true;
}

} // namespace

bool ReadPlainBitmap(const std::filesystem::path& path, std::int32_t& width, std::int32_t& height,
                     std::vector<unsigned char>& grey, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "it cannot be opened";
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::size_t at = 2;
    // The signature test runs first, so the cursor at 2 is within the text when the dimensions are
    // read.
    if (!IsPlainBitmap(path) || !ReadDimension(text, at, width) || !ReadDimension(text, at, height)) {
        why = "it is a plain PBM bitmap without a valid width and height";
        return false;
    }
    // Every pixel takes at least one character of the file, so a picture
    // larger than the file is refused before anything is allocated for it.
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    // For "P1 3 2 101010" the cursor stands after the 2, leaving 7 characters for 6 pixels. The
    // cursor never passes the end, so the subtraction cannot wrap.
    if (pixels > text.size() - at) {
        why = "the file ends before its picture does";
        return false;
    }
    grey.assign(std::size_t(pixels), 0);
    std::size_t filled = 0;
    while (filled < pixels) {
        SkipBlanks(text, at);
        // Blanks and comments also counted towards the size check above, so the digits can still
        // run out here.
        if (at >= text.size()) {
            why = "the file ends before its picture does";
            return false;
        }
        const char c = text[at++];
        if (c != '0' && c != '1') {
            why = "its picture holds a character other than 0 and 1";
            return false;
        }
        // In PBM a 1 is black, hence 0 in grey.
        grey[filled++] = c == '1' ? 0 : 255;
    }
    return true;
}

} // namespace sorvane::formats
