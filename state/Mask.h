// Masks: where the filtered picture shows and where the picture as loaded
// stays. A mask is a plane of the picture's size, 0 to 1 per pixel.
#pragma once

#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"
#include "io/PictureFile.h"

#include <filesystem>
#include <string>

namespace sorvane {

// A range of a picture's measure (luminance or saturation, 0 to 1) with soft
// edges: 1 from low to high, falling linearly to 0 over `soft` on either side.
struct MaskRange {
    double low = 0.0;
    double high = 1.0;
    double soft = 0.0;
    bool operator==(const MaskRange&) const = default;
};

// What a parametric mask measures.
enum class MaskKind { None, Luminance, Saturation };

// A mask made from the picture itself: the part of a preset that can be
// carried to another picture.
struct MaskRule {
    MaskKind kind = MaskKind::None;
    MaskRange range;
    bool operator==(const MaskRule&) const = default;
};

// "none", "luminance", "saturation".
const char* MaskKindName(MaskKind kind);

// Reads "LOW:HIGH" or "LOW:HIGH:SOFT", each a number from 0 to 1, LOW no more
// than HIGH. Returns an empty string and sets `range`, or the reason
// (without the option's name) and leaves `range` alone.
std::string ParseMaskRange(const std::string& text, MaskRange& range);
// The same text back ("0.2:0.8:0.1"), shortest exact form of each number.
std::string MaskRangeText(const MaskRange& range);

// The weight of a measure `v` (0 to 1) in the range.
double RangeWeight(double v, const MaskRange& range);

// Luminance: (0.2126 R + 0.7152 G + 0.0722 B) / 255 (Rec. 709 weights on the
// 0..255 planes); saturation: (max - min) / max of R, G, B, 0 for black;
// both clamped to 0..1 before the range is applied.
double Luminance(float red, float green, float blue);
double Saturation(float red, float green, float blue);

// The mask of `rule` for a picture of three planes of one size; an empty
// plane for MaskKind::None. Rows spread over the engine's threads where one
// is given. Throws std::bad_alloc.
FloatPlane ParametricMask(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue, const MaskRule& rule,
                          FilterEngine* engine = nullptr);

// mask *= by, sample by sample (a painted or loaded mask combined with a
// parametric one); planes of one size.
void MultiplyMask(FloatPlane& mask, const FloatPlane& by);

// Reads a grey picture (8- or 16-bit PNG or TIFF, or any grey picture the
// reader takes) as a mask: white 1, black 0. A picture of another size than
// `pictureSize`, or one with colour or alpha, is refused. Returns an empty
// string, or the message naming the file and the reason.
std::string LoadMask(const std::filesystem::path& path, FloatPlane::Size pictureSize, FloatPlane& mask);
// The same in two steps, for a caller that reads the mask before the
// picture: ReadMask takes any size, MaskSizeError gives LoadMask's message
// for a mask read from `path` that does not fit `pictureSize` (else empty).
std::string ReadMask(const std::filesystem::path& path, FloatPlane& mask);
std::string MaskSizeError(const std::filesystem::path& path, const FloatPlane& mask, FloatPlane::Size pictureSize);

// Writes the mask as a 16-bit grey PNG or TIFF (the extension says which),
// complete or not at all. Returns an empty string or the message.
std::string SaveMask(const std::filesystem::path& path, const FloatPlane& mask);

} // namespace sorvane
