/*
 * Makes, combines, reads and saves masks: float planes holding one weight per picture sample,
 * nominally 0 to 1. A mask comes either from a grey picture file or from a rule, which measures
 * each pixel's colour and turns the result into a weight through a range with optional soft edges.
 * Functions that return a string report failure by its text and success by an empty string, and
 * the readers fill their output argument only on success. Planes that don't match in sample count
 * throw instead.
 */
#include "state/Mask.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace sorvane {

namespace {

std::string SizeText(FloatPlane::Size s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// A whole number text from 0 to 1.
bool ReadFraction(const std::string& text, double& value)
{
    // strtod skips leading white space by itself, so it is refused here.
    if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string::npos)
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as "0.5x". The range test is written as a negated
    // "inside" so that "nan", which strtod accepts, fails too.
    if (end != text.c_str() + text.size() || !(parsed >= 0.0 && parsed <= 1.0))
        return false;
    value = parsed;
    return true;
}

std::string NumberText(double v)
{
    // Without a precision, to_chars writes the shortest text that gives the same double back, at
    // most 24 characters, and no terminating zero.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, v);
    return std::string(text, written.ptr);
}

} // namespace

const char* MaskKindName(MaskKind kind)
{
    switch (kind) {
    case MaskKind::Luminance: return "luminance";
    case MaskKind::Saturation: return "saturation";
    case MaskKind::None: break;
    }
    return "none";
}

std::string ParseMaskRange(const std::string& text, MaskRange& range)
{
    const std::string form = "must be LOW:HIGH or LOW:HIGH:SOFT, each a number from 0 to 1 and LOW no more than "
                             "HIGH, got '" +
                             text + "'";
    // Empty parts are kept: "0.2::0.1" splits into three, and ReadFraction then refuses the middle
    // one.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3)
        return form;
    MaskRange read;
    // The two-part form has hard edges, so the soft width must be 0 when no third part sets it.
    read.soft = 0.0;
    if (!ReadFraction(parts[0], read.low) || !ReadFraction(parts[1], read.high) ||
        (parts.size() == 3 && !ReadFraction(parts[2], read.soft)) || read.low > read.high)
        return form;
    range = read;
    return {};
}

std::string MaskRangeText(const MaskRange& range)
{
    return NumberText(range.low) + ":" + NumberText(range.high) + ":" + NumberText(range.soft);
}

// Weight 1 inside the range, both ends included, falling linearly to 0 over the soft width outside
// it. With 0.2:0.6:0.2, a value of 0.7 lies 0.1 outside and weighs about 0.5. A NaN value gets 0,
// because std::max keeps its first argument when the comparison fails.
double RangeWeight(double v, const MaskRange& range)
{
    if (v >= range.low && v <= range.high)
        return 1.0;
    if (!(range.soft > 0.0))
        return 0.0;
    const double distance = v < range.low ? range.low - v : v - range.high;
    return std::max(0.0, 1.0 - distance / range.soft);
}

double Luminance(float red, float green, float blue)
{
    // The three factors sum to 1, so samples of 0 to 255 give 0 to 1; pure red at 255 gives
    // 0.2126.
    const double l = (0.2126 * double(red) + 0.7152 * double(green) + 0.0722 * double(blue)) / 255.0;
    return std::clamp(l, 0.0, 1.0);
}

// The spread of the channels relative to the largest: 200, 100, 50 gives 0.75. The sample scale
// cancels out, black returns early to avoid dividing by zero, and a negative low counts as 0.
double Saturation(float red, float green, float blue)
{
    const double high = std::max({double(red), double(green), double(blue)});
    const double low = std::min({double(red), double(green), double(blue)});
    if (!(high > 0.0))
        return 0.0;
    return std::clamp((high - std::max(low, 0.0)) / high, 0.0, 1.0);
}

// A rule of kind None gives an empty plane, before the sizes are even compared. Without an engine
// the rows are computed on the calling thread.
FloatPlane ParametricMask(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue, const MaskRule& rule,
                          FilterEngine* engine)
{
    FloatPlane mask;
    if (rule.kind == MaskKind::None)
        return mask;
    if (green.count() != red.count() || blue.count() != red.count())
        throw std::invalid_argument("ParametricMask: the planes differ in size");
    mask.Resize(red.size());
    const auto measure = rule.kind == MaskKind::Luminance ? Luminance : Saturation;
    const std::int32_t width = red.width;
    const auto rows = [&](std::int32_t first, std::int32_t end) {
        // Rows become sample indices in size_t, since 50000 x 50000 samples would overflow 32
        // bits. Each call writes only its own rows, so pieces can run side by side without
        // locking.
        for (std::size_t i = std::size_t(first) * std::size_t(width), stop = std::size_t(end) * std::size_t(width);
             i < stop; ++i)
            mask.data[i] =
                static_cast<float>(RangeWeight(measure(red.data[i], green.data[i], blue.data[i]), rule.range));
    };
    if (engine != nullptr)
        engine->Spread(red.height, rows);
    else
        rows(0, red.height);
    return mask;
}

void MultiplyMask(FloatPlane& mask, const FloatPlane& by)
{
    if (mask.count() != by.count())
        throw std::invalid_argument("MultiplyMask: the masks differ in size");
    const std::size_t n = mask.count();
    for (std::size_t i = 0; i < n; ++i)
        mask.data[i] = static_cast<float>(double(mask.data[i]) * double(by.data[i]));
}

std::string LoadMask(const std::filesystem::path& path, FloatPlane::Size pictureSize, FloatPlane& mask)
{
    FloatPlane read;
    if (std::string error = ReadMask(path, read); !error.empty())
        return error;
    if (std::string error = MaskSizeError(path, read, pictureSize); !error.empty())
        return error;
    mask = std::move(read);
    return {};
}

std::string MaskSizeError(const std::filesystem::path& path, const FloatPlane& mask, FloatPlane::Size pictureSize)
{
    const FloatPlane::Size size = mask.size();
    // Width and height are compared separately: 200x100 and 100x200 have equal counts but don't
    // match.
    if (size.width != pictureSize.width || size.height != pictureSize.height)
        return path.string() + ": the mask is " + SizeText(size) + ", the picture " + SizeText(pictureSize) +
               "; a mask must have the picture's size";
    return {};
}

std::string ReadMask(const std::filesystem::path& path, FloatPlane& mask)
{
    Result<Picture> loaded = LoadPicture(path);
    if (!loaded)
        return PictureErrorText(loaded.error());
    Picture& picture = *loaded;
    if (picture.format.channels != 1)
        return path.string() + ": a mask must be a grey picture without alpha, this one has " +
               std::to_string(picture.format.channels) + " channels";
    FloatPlane read = std::move(picture.red);
    // The grey picture's other planes go before the samples are scaled.
    picture = Picture();
    const std::size_t n = read.count();
    for (std::size_t i = 0; i < n; ++i) {
        const float v = read.data[i];
        // NaN and negatives become 0, 51 becomes 0.2. MaskFromByte in the filter run repeats this
        // formula and compares bits, so a change here alone would stop 8-bit masks from being held
        // as bytes there.
        read.data[i] = !(v > 0.0f) ? 0.0f : v >= 255.0f ? 1.0f : static_cast<float>(double(v) / 255.0);
    }
    mask = std::move(read);
    return {};
}

std::string SaveMask(const std::filesystem::path& path, const FloatPlane& mask)
{
    std::string extension = path.extension().string();
    // The cast matters: tolower is undefined for negative char values other than EOF.
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string format;
    if (extension == ".png")
        format = "png";
    else if (extension == ".tif" || extension == ".tiff")
        format = "tiff";
    else
        return path.string() + ": a mask is saved as PNG or TIFF (.png, .tif, .tiff)";
    FloatPlane scaled;
    scaled.Resize(mask.size());
    const std::size_t n = mask.count();
    // Back to the 0 to 255 sample scale that ReadMask divides by, with weights outside 0 to 1
    // clamped first.
    for (std::size_t i = 0; i < n; ++i)
        scaled.data[i] = static_cast<float>(std::clamp(double(mask.data[i]), 0.0, 1.0) * 255.0);
    PictureFormat grey;
    grey.format = format;
    grey.depth = SampleDepth::UInt16;
    grey.channels = 1;
    if (Result<void> written = WritePicture(path, OutputFormatForPath(path, format), scaled, scaled, scaled,
                                            FloatPlane(), grey, PictureMetadata(), SaveOptions());
        !written)
        return written.error().Message();
    return {};
}

} // namespace sorvane
