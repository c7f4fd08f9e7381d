// The settings kept between sessions: filter values, view options, recent files.
#pragma once

#include "filter/FilterParameters.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class QSettings;

namespace sorvane {

class ImageState;
struct BrushSettings;

// The "Filter" values, as the frame reads them into and writes them from the
// workspace and the image state: the filter's parameters (one stored value
// for each of kFloatFields, and space control) with monochrome and iterations.
struct FilterSettings : FilterParameters {
    std::int32_t monochrome = kDefaultMonochrome;
    std::int32_t iterations = kDefaultIterations;
};

FilterSettings CaptureFilterSettings(const ImageState& image);
// Plain copy into the image state; no monochrome conversion (used at start-up).
void RestoreFilterSettings(const FilterSettings& settings, ImageState& image);

// Reads "Filter" in the stored order. A float is its 4 stored bytes, or a
// number written as text within its range; one that is absent or unusable
// leaves its member as it was; the integers fall back to their defaults;
// then values outside their ranges are replaced (ReplaceOutOfRange).
void ReadFilterSettings(QSettings& store, FilterSettings& settings);
// Writes all the values, changed or not.
void WriteFilterSettings(QSettings& store, const FilterSettings& settings);

// Replaces every value outside its Preferences range (NaN included) by its
// default; a nonzero monochrome switch becomes 1.
void ReplaceOutOfRange(FilterSettings& settings);

// "View"/"FitLargePictures": open pictures larger than the view fitted; default on.
bool ReadFitLargePictures(QSettings& store);
void WriteFitLargePictures(QSettings& store, bool fit);

// "View"/"ColourManagement": pictures drawn through their colour profile; default on.
bool ReadColourManagement(QSettings& store);
void WriteColourManagement(QSettings& store, bool on);

// "View"/"Background", a colour word, default 0xDDF5FF; also for a stored
// word with bits in its top byte.
std::uint32_t ReadBackground(QSettings& store);
void WriteBackground(QSettings& store, std::uint32_t colorWord);

// "Save"/"JpegQuality": the quality JPEG pictures are written with, 1 to 100;
// absent or out of range reads as 95.
std::int32_t ReadJpegQuality(QSettings& store);
void WriteJpegQuality(QSettings& store, std::int32_t quality);

// "Brush"/"Radius", "Hardness", "Strength": the mask brush, as its dialog
// sets it (radius 1 to 1000 pixels, hardness 0 to 1, strength 0.01 to 1). A
// value absent or outside its range reads as the default; the brush's mode
// (paint or erase) is not kept.
void ReadBrushSettings(QSettings& store, BrushSettings& brush);
void WriteBrushSettings(QSettings& store, const BrushSettings& brush);
inline constexpr double kBrushRadiusMin = 1.0, kBrushRadiusMax = 1000.0;
inline constexpr double kBrushStrengthMin = 0.01;

// The files opened last, newest first, at most kMaxRecentFiles.
inline constexpr int kMaxRecentFiles = 6;
// "RecentFiles"/"File1".."File6"; empty and repeated entries are skipped.
QStringList ReadRecentFiles(QSettings& store);
// Replaces the whole section, so a shorter list leaves no stale entries.
void WriteRecentFiles(QSettings& store, const QStringList& files);
// `path` to the top of `files`, taking out an earlier entry of the same file
// and the oldest beyond kMaxRecentFiles.
void AddRecentFile(QStringList& files, const QString& path);

// The profile operations underneath. An integer value is any stored number
// that fits 32 bits, or binary data of at most 4 bytes (little-endian); a
// binary value is stored bytes, or the 4 little-endian bytes of an integer.
std::int32_t GetProfileInt(QSettings& store, const QString& section, const QString& entry, std::int32_t defaultValue);
void WriteProfileInt(QSettings& store, const QString& section, const QString& entry, std::int32_t value);
std::optional<QByteArray> GetProfileBinary(QSettings& store, const QString& section, const QString& entry);
void WriteProfileBinary(QSettings& store, const QString& section, const QString& entry, const QByteArray& bytes);

QByteArray FloatToBytes(float value);
// The float whose little-endian bytes these are; empty unless exactly 4 bytes.
std::optional<float> FloatFromBytes(const QByteArray& bytes);

} // namespace sorvane
