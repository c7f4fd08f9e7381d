// The packaged reader (OpenImageIO 2.4.7) in the module's reader shape: one
// reader among the module's own (OwnReaders.h), taking every file none of
// those takes. What it works around is said where it does, with the version.
#pragma once

#include "io/formats/ImageIo.h"
#include "io/formats/TiffInks.h"
#include "io/formats/TiffPalette.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::formats {

SampleDepth DepthOf(OIIO::TypeDesc type);
std::size_t ReadSampleBytes(SampleDepth depth);
// Fills `result` with the file, its words and status; false, for returning.
bool Fail(LoadResult& result, PictureStatus status, const std::filesystem::path& path, const std::string& reason);
// The program's own words for what failed, with the decoder's text after
// them, never alone.
std::string DecoderSays(const std::string& format, const std::string& what, const std::string& library);

// Integer TIFF samples that OpenImageIO 2.4.7 would divide by their type's
// maximum are mapped here instead: v on [lo, hi] to 0..1, turned over for
// min-is-white, into the strip's sample type. (PackagedReaderFaults in
// tests/io/formats fails once it stops dividing 32-bit ones so.)
struct IntegerSamples {
    bool active = false;
    double lo = 0.0, hi = 1.0;
    bool invert = false;
};

bool IsInteger(OIIO::TypeDesc t);

template <typename T, typename Each>
void EachSample(const void* samples, std::size_t n, Each each)
{
    const T* s = static_cast<const T*>(samples);
    for (std::size_t i = 0; i < n; ++i)
        each(double(s[i]));
}

// Calls `each` with every sample of `n` of `type`, as a double.
template <typename Each>
void EachSample(OIIO::TypeDesc type, const void* samples, std::size_t n, Each each)
{
    switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: EachSample<std::uint8_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT8: EachSample<std::int8_t>(samples, n, each); break;
    case OIIO::TypeDesc::UINT16: EachSample<std::uint16_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT16: EachSample<std::int16_t>(samples, n, each); break;
    case OIIO::TypeDesc::UINT32: EachSample<std::uint32_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT32: EachSample<std::int32_t>(samples, n, each); break;
    case OIIO::TypeDesc::UINT64: EachSample<std::uint64_t>(samples, n, each); break;
    case OIIO::TypeDesc::INT64: EachSample<std::int64_t>(samples, n, each); break;
    default: break;
    }
}

// The packaged reader (OpenImageIO 2.4.7) opened on a file, with what its
// faults ask of the rows: CMYK inks read as they are and made RGB here, a
// palette TIFF with alpha read by libtiff.
struct PackagedReader {
    std::unique_ptr<OIIO::ImageInput> in;
    bool cmykInks = false;   // a CMYK TIFF: inks read, made RGB here
    bool inksAsRgba = false; // ... or made RGB by libtiff
    TiffInks tiffInks;       // ... or read by libtiff's strip and tile decoders
    bool inksByPlanes = false;
    PaletteTiff paletteTiff; // a palette TIFF with alpha, read by libtiff here
    bool paletteWithAlpha = false;

    // Set once the header is checked: the header, whether the file is
    // tiled, how integer samples are mapped, and the layout rows are for.
    const OIIO::ImageSpec* spec = nullptr;
    std::filesystem::path path;
    bool webp = false;
    bool tiled = false;
    IntegerSamples integer;
    StripLayout layout{};
    std::vector<unsigned char> native;      // stored rows in the file's own integer type
    std::vector<unsigned char> inks;        // a CMYK strip's inks
    std::vector<std::uint8_t> wholePicture; // decoded at once (WebP, palette TIFF)
    std::string wholeWhy, inksWhy;

    // Rows y0 .. y0 + rows - 1 of the file's channels, as `type`; y0 a
    // multiple of the band the caller reads in, rows too unless they end
    // the picture.
    bool FileRows(std::int32_t y0, std::int32_t rows, OIIO::TypeDesc type, void* out);

    // Reads stored rows in the file's own integer type into `native`.
    bool NativeRows(std::int32_t y0, std::int32_t rows);

    // Rows as the layout lays them out, by the one way this file's are read.
    bool Rows(std::int32_t y0, std::int32_t rows, void* strip);

    // Opens the file to its header in `spec`; false, with `result` filled,
    // where it cannot be read.
    bool Open(const std::filesystem::path& path, const std::string& format, const OIIO::ImageSpec& config,
              OIIO::ImageSpec& spec, LoadResult& result);
};

} // namespace sorvane::formats
