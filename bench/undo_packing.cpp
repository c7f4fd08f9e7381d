// What an undo step's planes pack to, and how fast, by lossless compressor
// and level: the planes of a picture as loaded and after one run of the
// filter (default settings), each sample's four bytes gathered in four runs
// per piece of 1 Mi samples as the window's undo steps hold them, then each
// compressor on every piece. One thread; the fastest of the repeats.
//
//   build/bench/sorvane_undo_packing PICTURE [REPEATS]
//
// Prints bytes per pixel of the three planes, packing and unpacking in ms.

#include "state/ImageState.h"

#include <zstd.h>
#ifdef SORVANE_BENCH_DEFLATE
#include <libdeflate.h>
#endif
#ifdef SORVANE_BENCH_LZMA
#include <lzma.h>
#endif
#ifdef SORVANE_BENCH_BROTLI
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Stands in for a window so that ImageState can load and filter in a console program: errors go to
// stderr, and the title, redraw and wait cursor calls have nothing to act on.
class QuietShell : public sorvane::ShellServices {
public:
    void ShowPictureError(const sorvane::PictureError& error) override
    {
        std::fprintf(stderr, "error: %s\n", sorvane::PictureErrorText(error).c_str());
    }
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

using Bytes = std::vector<std::uint8_t>;

// One compressor at one fixed level, reduced to two calls so that main can time them all in the
// same loop. The level is captured inside pack; unpack needs none, because the packed data
// describes itself.
struct Codec {
    std::string name;
    // Compressed bytes of `in`; empty when it failed.
    std::function<Bytes(const Bytes& in)> pack;
    // `out` is sized to the original length.
    std::function<bool(const Bytes& in, Bytes& out)> unpack;
};

Codec Zstd(int level)
{
    return {"zstd " + std::to_string(level),
            [level](const Bytes& in) {
                // Sized to the library's worst case, so a one-shot call cannot run out of room
                // even on noise that grows when packed.
                Bytes out(ZSTD_compressBound(in.size()));
                const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
                // Zstd returns errors as very large size values, so the result has to be tested
                // before it is used as a length. Zero gives the empty result that stands for
                // failure.
                out.resize(ZSTD_isError(n) ? 0 : n);
                return out;
            },
            [](const Bytes& in, Bytes& out) {
                const std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
                // A frame that decodes without error but to fewer bytes than the piece held also
                // counts as failed.
                return !ZSTD_isError(n) && n == out.size();
            }};
}

#ifdef SORVANE_BENCH_DEFLATE
Codec Deflate(int level)
{
    return {"deflate " + std::to_string(level),
            [level](const Bytes& in) {
                // The compressor is made and freed for each piece, so its set-up is part of the
                // packing time.
                libdeflate_compressor* c = libdeflate_alloc_compressor(level);
                Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
                // A return of 0 means the output did not fit, which leaves the vector empty, the
                // sign of failure.
                out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
                libdeflate_free_compressor(c);
                return out;
            },
            [](const Bytes& in, Bytes& out) {
                libdeflate_decompressor* d = libdeflate_alloc_decompressor();
                // With no pointer for the actual length, libdeflate reports success only when the
                // output is filled exactly, so no separate length check is needed here.
                const auto r = libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), nullptr);
                libdeflate_free_decompressor(d);
                return r == LIBDEFLATE_SUCCESS;
            }};
}
#endif

#ifdef SORVANE_BENCH_LZMA
Codec Lzma(std::uint32_t preset)
{
    return {"xz " + std::to_string(preset),
            [preset](const Bytes& in) {
                Bytes out(lzma_stream_buffer_bound(in.size()));
                // The encoder writes at this offset and moves it forward, so afterwards it is the
                // packed length; a failed call sets it back to 0 to give an empty result.
                std::size_t pos = 0;
                if (lzma_easy_buffer_encode(preset, LZMA_CHECK_NONE, nullptr, in.data(), in.size(), out.data(), &pos,
                                            out.size()) != LZMA_OK)
                    pos = 0;
                out.resize(pos);
                return out;
            },
            [](const Bytes& in, Bytes& out) {
                // The largest value switches off the decoder's memory limit. It is a variable
                // because liblzma takes the limit by pointer.
                std::uint64_t limit = UINT64_MAX;
                std::size_t inPos = 0, outPos = 0;
                return lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &inPos, in.size(), out.data(), &outPos,
                                                 out.size()) == LZMA_OK &&
                       outPos == out.size();
            }};
}
#endif

#ifdef SORVANE_BENCH_BROTLI
Codec Brotli(int quality)
{
    return {"brotli " + std::to_string(quality),
            [quality](const Bytes& in) {
                // Goes in as the room available and comes back as the bytes written, hence the
                // resize after the call.
                std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
                Bytes out(size);
                if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                                           &size, out.data()))
                    size = 0;
                out.resize(size);
                return out;
            },
            [](const Bytes& in, Bytes& out) {
                // Again room in, length out: it must come back unchanged for the piece to be
                // whole.
                std::size_t size = out.size();
                return BrotliDecoderDecompress(in.size(), in.data(), &size, out.data()) ==
                           BROTLI_DECODER_RESULT_SUCCESS &&
                       size == out.size();
            }};
}
#endif

// The pieces of a plane as the undo steps gather them.
std::vector<Bytes> Gathered(const sorvane::FloatPlane& plane)
{
    // Counted in samples, so a full piece is 4 MiB. A plane of 2.5 Mi samples gives two full
    // pieces and one of 524288 samples.
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    std::vector<Bytes> pieces;
    const std::size_t count = plane.count();
    for (std::size_t begin = 0; begin < count; begin += kPiece) {
        const std::size_t n = std::min(kPiece, count - begin);
        const auto* samples = reinterpret_cast<const std::uint8_t*>(plane.data.get() + begin);
        // Byte k of sample i lands at k * n + i. With n = 3, byte 2 of sample 1 moves from offset
        // 6 to offset 7. Bytes of equal rank, which tend to resemble each other, then lie side by
        // side for the compressor.
        Bytes gathered(4 * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < 4; ++k)
                gathered[k * n + i] = samples[4 * i + k];
        pieces.push_back(std::move(gathered));
    }
    return pieces;
}

double Ms(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

} // namespace

// Gathers both sets of planes first, then runs each codec over them. Exits with 2 on a missing
// argument, and with 1 when the picture does not load or a piece does not survive the round trip.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PICTURE [REPEATS]\n", argv[0]);
        return 2;
    }
    // Text that is not a number reads as 0 and is raised to 1, so the timing loop runs at least
    // once and the minima get a real value.
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    QuietShell shell;
    sorvane::ImageState image(shell, 1);
    if (!image.LoadFile(argv[1]))
        return 1;
    const double pixels = double(image.outputRed().count());
    std::vector<std::vector<Bytes>> loaded, filtered;
    // Gathered copies the samples, so this set stays as loaded when the filter changes the current
    // planes below.
    for (const sorvane::FloatPlane* p : {&image.currentRed(), &image.currentGreen(), &image.currentBlue()})
        loaded.push_back(Gathered(*p));
    image.RunFilter();
    for (const sorvane::FloatPlane* p : {&image.currentRed(), &image.currentGreen(), &image.currentBlue()})
        filtered.push_back(Gathered(*p));

    std::vector<Codec> codecs;
    for (int level : {1, 2, 3, 4, 6, 9})
        codecs.push_back(Zstd(level));
#ifdef SORVANE_BENCH_DEFLATE
    for (int level : {1, 6})
        codecs.push_back(Deflate(level));
#endif
#ifdef SORVANE_BENCH_LZMA
    codecs.push_back(Lzma(0));
#endif
#ifdef SORVANE_BENCH_BROTLI
    for (int quality : {1, 4})
        codecs.push_back(Brotli(quality));
#endif

    std::printf("%.0f pixels, one thread, fastest of %d\n", pixels, repeats);
    std::printf("%-10s %-8s %14s %10s %10s\n", "codec", "picture", "bytes/pixel", "pack ms", "unpack ms");
    for (const Codec& codec : codecs) {
        for (int which = 0; which < 2; ++which) {
            const auto& planes = which == 0 ? loaded : filtered;
            // Far above any real time, so the first repeat replaces both.
            double bestPack = 1e300, bestUnpack = 1e300;
            std::size_t total = 0;
            for (int r = 0; r < repeats; ++r) {
                std::vector<Bytes> packed;
                // Restarted for each repeat; otherwise the bytes per pixel would grow with the
                // number of repeats.
                total = 0;
                auto start = std::chrono::steady_clock::now();
                for (const auto& plane : planes)
                    for (const Bytes& piece : plane) {
                        Bytes out = codec.pack(piece);
                        // A failed pack and one that saves nothing are treated alike. Whatever
                        // stays compressed is strictly smaller than its piece, so equal size alone
                        // tells the unpacking loop that the bytes are raw. Three full planes held
                        // raw would show as 12 bytes per pixel.
                        if (out.empty() || out.size() >= piece.size())
                            out = piece; // held as it was, as the undo steps do
                        total += out.size();
                        packed.push_back(std::move(out));
                    }
                bestPack = std::min(bestPack, Ms(start));
                // Walks packed in the order it was filled, so both loops must visit planes and
                // pieces alike.
                std::size_t i = 0;
                Bytes back;
                start = std::chrono::steady_clock::now();
                for (const auto& plane : planes)
                    for (const Bytes& piece : plane) {
                        const Bytes& in = packed[i++];
                        // Must come before unpack, which takes the expected length from the size
                        // of its output. The buffer is shared by the pieces, so it is seldom
                        // allocated anew.
                        back.resize(piece.size());
                        if (in.size() == piece.size())
                            std::memcpy(back.data(), in.data(), in.size());
                        else if (!codec.unpack(in, back) || back != piece) {
                            // One bad piece ends the whole run, since figures for a codec that
                            // loses data mean nothing.
                            std::fprintf(stderr, "%s: a piece did not come back\n", codec.name.c_str());
                            return 1;
                        }
                    }
                bestUnpack = std::min(bestUnpack, Ms(start));
            }
            std::printf("%-10s %-8s %14.2f %10.0f %10.0f\n", codec.name.c_str(), which == 0 ? "loaded" : "filtered",
                        double(total) / pixels, bestPack, bestUnpack);
            // Shows each row as soon as it is measured, even when the output goes to a file or
            // pipe.
            std::fflush(stdout);
        }
    }
    return 0;
}
