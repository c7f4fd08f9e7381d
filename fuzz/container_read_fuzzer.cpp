// Feeds arbitrary bytes to the format module's own readers of Photoshop
// files, uncompressed DDS textures, TGA pictures, 16-bit PGM/PPM, 256-pixel
// ICO bitmaps and the
// TIFF tags it reads itself, through
// a file, as the module does: the layout first, then every row. Beside
// crashes, it traps when an accepted layout breaks what the module relies on
// to size its planes.
#include "io/formats/PlainDds.h"
#include "io/formats/PlainIco.h"
#include "io/formats/PlainPnm.h"
#include "io/formats/PlainPsd.h"
#include "io/formats/PlainTga.h"
#include "io/formats/TiffSampleTags.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace formats = sorvane::formats;

const std::string& InputPath()
{
    // The process id keeps fuzzers running side by side from overwriting each other's input; an
    // unset or empty TMPDIR falls back to /tmp.
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/sorvane-container-fuzz-" + std::to_string(::getpid());
    }();
    // Exit handlers and static destructors run in reverse order of registration. This one is
    // registered after path is complete, so the file is removed while the string still exists.
    static const bool removeAtExit = [] { return std::atexit([] { std::remove(InputPath().c_str()); }) == 0; }();
    (void)removeAtExit;
    return path;
}

// The module refuses far larger pictures than this in files this small
// before it reads a row (its declared-size check); the fuzzer keeps to
// pictures it can afford.
constexpr std::uint64_t kMaxSamples = std::uint64_t(1) << 24;

bool Affordable(std::int64_t w, std::int64_t h, std::int64_t channels)
{
    // The signs are tested before the casts, since a negative size would turn into a huge unsigned
    // one. The limit itself is allowed: 2048 x 2048 x 4 is exactly 2^24.
    return w > 0 && h > 0 && channels > 0 &&
           std::uint64_t(w) * std::uint64_t(h) * std::uint64_t(channels) <= kMaxSamples;
}

// Every row, one at a time and then all at once, into a buffer with a guard
// after it that must stay untouched.
template <typename ReadRows>
void ReadEveryRow(std::int32_t w, std::int32_t h, std::int32_t channels, std::size_t sampleBytes, ReadRows read)
{
    // Bytes from one row to the next, without padding: 100 pixels of 3 channels at 2 bytes make
    // 600.
    const std::size_t rowBytes = std::size_t(w) * std::size_t(channels) * sampleBytes;
    constexpr unsigned char kGuard = 0xA5;
    // The whole buffer starts as guard bytes, but only the 64 after the last row are checked, as
    // the readers may fill everything before them.
    std::vector<unsigned char> rows(rowBytes * std::size_t(h) + 64, kGuard);
    for (std::int32_t y = 0; y < h; ++y)
        if (!read(y, 1, rows.data() + std::size_t(y) * rowBytes))
            break;
    // Runs even if a single row failed above, so the path for many rows is tried on truncated
    // files too. Its result is ignored because a short file may fail; what counts is that nothing
    // is written past the last row.
    read(0, h, rows.data());
    for (std::size_t i = rowBytes * std::size_t(h); i < rows.size(); ++i)
        if (rows[i] != kGuard)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = InputPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Closing flushes the bytes before the readers open the file by name, and "wb" has already cut
    // off what a longer earlier input left there.
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();

    formats::TiffSampleTags tags;
    // Written as a negation so that a NaN at either end traps as well; without hasRange the two
    // values are not looked at.
    if (formats::ReadTiffSampleTags(path, tags) && tags.hasRange && !(tags.min <= tags.max))
        __builtin_trap();

    // The format checks stand side by side rather than as else branches, so an input that several
    // recognisers accept goes through each of their readers.
    if (formats::IsPlainPsd(path)) {
        formats::PlainPsd psd;
        std::string why;
        if (formats::ReadPlainPsdLayout(path, psd, why)) {
            // Checked before any row is read, because bits / 8 and the channel count size the
            // buffer: 16 bits give 2 bytes per sample.
            if (psd.channels < 1 || psd.channels > 4 || (psd.bits != 8 && psd.bits != 16 && psd.bits != 32))
                __builtin_trap();
            if (Affordable(psd.width, psd.height, psd.channels)) {
                // One stream serves all the row calls, including the last one, which goes back to
                // row 0 after the single rows.
                std::ifstream file(path, std::ios::binary);
                ReadEveryRow(psd.width, psd.height, psd.channels, std::size_t(psd.bits / 8),
                             [&](std::int32_t y0, std::int32_t rows, void* out) {
                                 std::string rowWhy;
                                 return formats::ReadPlainPsdRows(file, psd, y0, rows, out, rowWhy);
                             });
            }
        } else if (why.empty()) {
            __builtin_trap(); // a refusal always says why
        }
    }

    if (formats::IsPlainDds(path)) {
        formats::PlainDds dds;
        std::string why;
        if (formats::ReadPlainDdsLayout(path, dds, why)) {
            if (dds.channels < 1 || dds.channels > 4)
                __builtin_trap();
            if (Affordable(dds.width, dds.height, dds.channels)) {
                std::ifstream file(path, std::ios::binary);
                // The sample size comes from the layout alone, so a reader that writes wider
                // samples than sixteenBit announces runs into the guard.
                ReadEveryRow(dds.width, dds.height, dds.channels, dds.sixteenBit ? 2 : 1,
                             [&](std::int32_t y0, std::int32_t rows, void* out) {
                                 return formats::ReadPlainDdsRows(file, dds, y0, rows, out);
                             });
            }
        } else if (why.empty()) {
            __builtin_trap();
        }
    }
    // The recogniser needs somewhere to put footer; its value is not used here, so it lives only
    // as long as this if.
    if (bool footer = false; formats::IsPlainTga(path, footer)) {
        formats::PlainTga tga;
        std::string why;
        if (formats::ReadPlainTgaLayout(path, tga, why)) {
            if (tga.channels < 1 || tga.channels > 4)
                __builtin_trap();
            if (Affordable(tga.width, tga.height, tga.channels)) {
                std::vector<std::uint8_t> samples;
                if (formats::ReadPlainTgaPixels(path, tga, samples, why)) {
                    // The reader sizes this vector itself, so its length is checked instead of a
                    // guard: 2 x 3 pixels of 4 channels must give 24 samples.
                    if (samples.size() != std::size_t(tga.width) * std::size_t(tga.height) * std::size_t(tga.channels))
                        __builtin_trap();
                } else if (why.empty()) {
                    __builtin_trap();
                }
            }
        } else if (why.empty()) {
            __builtin_trap();
        }
    }

    if (formats::IsWideIco(path)) {
        formats::PlainIco ico;
        std::string why;
        if (formats::ReadPlainIcoLayout(path, ico, why)) {
            if (ico.width <= 0 || ico.height <= 0)
                __builtin_trap();
            // The pixels come out with 4 samples each whatever the file stores, so 4 stands in for
            // a channel count here and in the size check below.
            if (Affordable(ico.width, ico.height, 4)) {
                std::vector<std::uint8_t> rgba;
                if (formats::ReadPlainIcoPixels(path, ico, rgba, why)) {
                    if (rgba.size() != std::size_t(ico.width) * std::size_t(ico.height) * 4)
                        __builtin_trap();
                } else if (why.empty()) {
                    __builtin_trap();
                }
            }
        } else if (why.empty()) {
            __builtin_trap();
        }
    }

    if (formats::IsWidePnm(path)) {
        formats::PlainPnm pnm;
        std::string why;
        if (formats::ReadPlainPnmLayout(path, pnm, why)) {
            if (pnm.channels != 1 && pnm.channels != 3)
                __builtin_trap();
            if (Affordable(pnm.width, pnm.height, pnm.channels)) {
                std::ifstream file(path, std::ios::binary);
                ReadEveryRow(
                    pnm.width, pnm.height, pnm.channels, 2, [&](std::int32_t y0, std::int32_t rows, void* out) {
                        std::string rowWhy;
                        // The cast is aligned: the buffer comes from the vector's allocation and
                        // each row starts an even number of bytes into it. rowWhy is dropped,
                        // since only a refused layout must give its reason.
                        return formats::ReadPlainPnmRows(file, pnm, y0, rows, static_cast<std::uint16_t*>(out), rowWhy);
                    });
            }
        } else if (why.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
