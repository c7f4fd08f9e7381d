// JPEG 2000: the codestream found (raw, or in a JP2's jp2c box) and its SIZ
// marker's image area and first component's sampling read.
#include "io/formats/Jpeg2000Grid.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

namespace sorvane::formats {
namespace {

// Builds a number from n bytes, most significant first: FF 4F gives 0xFF4F. The result holds 32
// bits, so n may be at most 4, and 8-byte lengths are joined from two calls.
std::uint32_t Be(const unsigned char* p, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// Succeeds only when all n bytes were there; after a short read, out may be partly filled and must
// not be used.
bool ReadAt(std::ifstream& file, std::uint64_t at, unsigned char* out, std::size_t n)
{
    // An earlier read that ran past the end leaves the stream's fail bits set, and every later
    // seek and read would fail with them.
    file.clear();
    file.seekg(std::streamoff(at));
    return bool(file.read(reinterpret_cast<char*>(out), std::streamsize(n)));
}

// Where the codestream starts: 0 for a raw one, else inside the JP2's jp2c
// box; false when there is none.
bool CodestreamAt(std::ifstream& file, std::uint64_t& at)
{
    unsigned char head[8];
    if (!ReadAt(file, 0, head, 4))
        return false;
    // FF 4F is the marker that starts a raw codestream; a JP2 file starts with a box length
    // instead.
    if (head[0] == 0xFF && head[1] == 0x4F) {
        at = 0;
        return true;
    }
    std::uint64_t box = 0;
    // The walk ends after 64 boxes or at the first box header that cannot be read whole, so a
    // damaged file cannot keep it going.
    for (int boxes = 0; boxes < 64 && ReadAt(file, box, head, 8); ++boxes) {
        std::uint64_t length = Be(head, 4);
        std::uint64_t header = 8;
        // A length of 1 means that the real one follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (length == 1) {
            unsigned char large[8];
            if (!ReadAt(file, box + 8, large, 8))
                return false;
            length = std::uint64_t(Be(large, 4)) << 32 | Be(large + 4, 4);
            header = 16;
        }
        // Tested before the length is judged: a jp2c box may have length 0, meaning it runs to the
        // end of the file.
        if (std::memcmp(head + 4, "jp2c", 4) == 0) {
            at = box + header;
            return true;
        }
        if (length < header)
            return false; // 0: the last box, which is no codestream
        // The length counts the header too: a box at 12 of length 20 puts the next at 32.
        box += length;
    }
    return false;
}

// The SIZ marker's fields after Lsiz: Rsiz, the grid, the tiles, Csiz and
// three bytes a component.
bool ReadSiz(const std::filesystem::path& path, std::vector<unsigned char>& siz)
{
    std::ifstream file(path, std::ios::binary);
    std::uint64_t at = 0;
    unsigned char head[6];
    if (!CodestreamAt(file, at) || !ReadAt(file, at, head, sizeof head) || Be(head, 2) != 0xFF4F ||
        Be(head + 2, 2) != 0xFF51)
        return false;
    const std::uint32_t length = Be(head + 4, 2);
    // Lsiz is 38 bytes plus three a component, so 41 is the least, for one component.
    if (length < 41)
        return false;
    // Lsiz counts its own two bytes, which are already read: 41 leaves 39 here, with Csiz at
    // offset 34 and the components from 36.
    siz.resize(length - 2);
    return ReadAt(file, at + 6, siz.data(), siz.size());
}

// OpenJPEG's error callback; data is the caller's string. The first message is kept and later ones
// are dropped, with trailing newlines and spaces cut so that it fits inside a sentence.
void KeepMessage(const char* text, void* data)
{
    auto& why = *static_cast<std::string*>(data);
    if (why.empty() && text != nullptr) {
        why = text;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
    }
}

void Quiet(const char*, void*)
{
}

} // namespace

bool IsGreyAlphaJpeg2000(const std::filesystem::path& path, GreyAlphaJpeg2000& jp2)
{
    std::vector<unsigned char> siz;
    // Csiz can be read before the size is checked because ReadSiz returns at least 39 bytes; two
    // components need 42.
    if (!ReadSiz(path, siz) || Be(siz.data() + 34, 2) != 2 || siz.size() < 36 + 6)
        return false;
    const unsigned char* c = siz.data() + 36;
    // Each component has a depth byte and two sampling steps. The depth byte's top bit means
    // signed and the rest is the depth less one: 0x0F is 16 bits unsigned, 0x87 is signed and
    // refused.
    for (int k = 0; k < 2; ++k, c += 3)
        if ((c[0] & 0x80) != 0 || (c[0] & 0x7F) + 1 > 16 || c[1] != 1 || c[2] != 1)
            return false;
    const std::uint32_t x1 = Be(siz.data() + 2, 4), y1 = Be(siz.data() + 6, 4);
    const std::uint32_t x0 = Be(siz.data() + 10, 4), y0 = Be(siz.data() + 14, 4);
    // The order matters: once x1 > x0 is known the unsigned difference cannot wrap, and the limit
    // makes it fit the signed width.
    if (x1 <= x0 || y1 <= y0 || x1 - x0 > 0x7FFFFFFF || y1 - y0 > 0x7FFFFFFF)
        return false;
    jp2.width = std::int32_t(x1 - x0);
    jp2.height = std::int32_t(y1 - y0);
    // One deeper component is enough to put both in 16 bits, as they share one interleaved buffer.
    jp2.sixteenBit = (siz[36] & 0x7F) + 1 > 8 || (siz[39] & 0x7F) + 1 > 8;
    return true;
}

bool ReadGreyAlphaJpeg2000(const std::filesystem::path& path, const GreyAlphaJpeg2000& jp2,
                           std::vector<std::uint8_t>& samples, std::string& why)
{
    unsigned char magic[4] = {};
    {
        std::ifstream file(path, std::ios::binary);
        file.read(reinterpret_cast<char*>(magic), 4);
    }
    const bool raw = magic[0] == 0xFF && magic[1] == 0x4F;
    std::string error;
    opj_codec_t* codec = opj_create_decompress(raw ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
    opj_image_t* image = nullptr;
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_set_error_handler(codec, &KeepMessage, &error);
    opj_set_warning_handler(codec, &Quiet, nullptr);
    opj_set_info_handler(codec, &Quiet, nullptr);
    // Each step needs the one before it, and the chain stops at the first failure. The image may
    // exist by then, so it is released below whatever the outcome.
    const bool decoded = codec != nullptr && stream != nullptr && opj_setup_decoder(codec, &parameters) &&
                         opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
                         opj_end_decompress(codec, stream);
    bool ok = false;
    if (!decoded) {
        why = "its pixels cannot be decoded: the file is damaged or cut short (JPEG 2000 decoder: " +
              (error.empty() ? std::string("the decoder gave no reason") : error) + ")";
    } else if (image->numcomps != 2 || image->comps[0].w != OPJ_UINT32(jp2.width) ||
               image->comps[0].h != OPJ_UINT32(jp2.height) || image->comps[1].w != image->comps[0].w ||
               image->comps[1].h != image->comps[0].h || image->comps[0].data == nullptr ||
               image->comps[1].data == nullptr) {
        // The loops below take n samples from both components by the header's size, so a smaller
        // decoded component would be read past its end.
        why = "its decoded components are unlike its header declares";
    } else if (image->comps[1].alpha == 2) {
        why = "its alpha is premultiplied opacity, which is not read for grey pictures";
    } else {
        const std::size_t n = std::size_t(jp2.width) * std::size_t(jp2.height);
        const std::size_t bytes = jp2.sixteenBit ? 2 : 1;
        samples.assign(n * 2 * bytes, 0);
        const double full = jp2.sixteenBit ? 65535.0 : 255.0;
        for (int k = 0; k < 2; ++k) {
            const opj_image_comp_t& comp = image->comps[k];
            // The largest value at this depth: 4095 for 12 bits.
            const double top = std::ldexp(1.0, int(comp.prec)) - 1.0;
            const bool exact = top == full;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = std::clamp(double(comp.data[i]), 0.0, top);
                // Scaled so that the component's top value lands on the full range: a 4-bit 5
                // becomes 5 * 255 / 15 = 85.
                const std::uint32_t q = exact ? std::uint32_t(v) : std::uint32_t(std::nearbyint(v * full / top));
                // Grey takes the even places and alpha the odd ones; 16-bit samples are stored in
                // the machine's own byte order.
                if (bytes == 1)
                    samples[2 * i + std::size_t(k)] = std::uint8_t(q);
                else
                    reinterpret_cast<std::uint16_t*>(samples.data())[2 * i + std::size_t(k)] = std::uint16_t(q);
            }
        }
        ok = true;
    }
    if (image != nullptr)
        opj_image_destroy(image);
    if (stream != nullptr)
        opj_stream_destroy(stream);
    if (codec != nullptr)
        opj_destroy_codec(codec);
    return ok;
}

bool Jpeg2000GridIsFull(const std::filesystem::path& path, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    std::uint64_t at = 0;
    // The two markers, the 38 bytes from Lsiz through Csiz, and the first component's three.
    unsigned char siz[4 + 38 + 3];
    if (!CodestreamAt(file, at) || !ReadAt(file, at, siz, sizeof siz) || Be(siz, 2) != 0xFF4F ||
        Be(siz + 2, 2) != 0xFF51)
        return true;
    const unsigned char* s = siz + 4; // Lsiz onward
    // An offset beyond the extent gives 0 here, where a plain subtraction would wrap to a huge
    // size. Offsets are two higher than in ReadSiz's buffer, as s starts at Lsiz.
    const std::uint64_t w = std::uint64_t(Be(s + 4, 4)) - std::min(Be(s + 12, 4), Be(s + 4, 4));
    const std::uint64_t h = std::uint64_t(Be(s + 8, 4)) - std::min(Be(s + 16, 4), Be(s + 8, 4));
    const std::uint32_t dx = s[38 + 1], dy = s[38 + 2];
    if (dx == 1 && dy == 1)
        return true;
    // Rounds up: 101 points sampled every 2 give 51. A step of 0 from a damaged file gives 0 and
    // not a division by zero.
    const auto samples = [](std::uint64_t n, std::uint32_t d) { return d == 0 ? 0 : (n + d - 1) / d; };
    why = "its first component is sampled every " + std::to_string(dx) + " x " + std::to_string(dy) +
          " points of its " + std::to_string(w) + " x " + std::to_string(h) + " grid (" +
          std::to_string(samples(w, dx)) + " x " + std::to_string(samples(h, dy)) +
          " samples): the file is damaged, or of a kind decoders read as different pictures, and is not read";
    return false;
}

} // namespace sorvane::formats
