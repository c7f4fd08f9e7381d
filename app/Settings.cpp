// The settings kept between sessions: filter values, view options, recent files.

#include "Settings.h"

#include "MaskBrush.h"
#include "PreferencesDlg.h"
#include "ViewMath.h"
#include "state/ImageState.h"

#include <QSettings>
#include <QVariant>

#include <bit>
#include <limits>

namespace sorvane {
namespace {

// Turns the program's settings into QSettings entries and back. The integers, switches and filter
// floats go through the profile functions, which accept a native number, its text or raw bytes;
// the brush numbers and recent paths use the store directly. Readers fall back to a default, or
// leave the member alone, where a stored value cannot be used, and report no error. Range checks
// sit on the reading side, while writers store what they are given. The section names below are
// part of the stored format: changing one makes the values kept under it unreachable.
const QString kFilter = QStringLiteral("Filter");
const QString kView = QStringLiteral("View");
const QString kSave = QStringLiteral("Save");
const QString kRecent = QStringLiteral("RecentFiles");
const QString kBrush = QStringLiteral("Brush");

// The slash makes the section a QSettings group, so removing the section name takes every entry
// under it along, which WriteRecentFiles relies on.
QString Key(const QString& section, const QString& entry)
{
    return section + QLatin1Char('/') + entry;
}

// Shifting the bytes out lowest first fixes the stored order whatever the machine's own:
// 0x3F800000, the bits of 1.0f, becomes 00 00 80 3F.
QByteArray Uint32Bytes(std::uint32_t bits)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
    return bytes;
}

// A stored number as a 32-bit word, when it has one. Text-based stores (the
// INI file on Linux) hand integers back as strings.
std::optional<std::uint32_t> IntegerWord(const QVariant& value)
{
    bool ok = false;
    qlonglong number = 0;
    // Going by the stored type keeps out a bool or a double, which QVariant would otherwise
    // convert to an integer.
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort: number = value.toLongLong(&ok); break;
    // Tested while still unsigned: 18446744073709551615 would become -1 in the cast below and then
    // pass the range test at the end.
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong(&ok);
        if (!ok || u > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        number = qlonglong(u);
        break;
    }
    case QMetaType::QString: number = value.toString().trimmed().toLongLong(&ok, 10); break;
    default: return std::nullopt;
    }
    // Signed and unsigned readings of 32 bits are both accepted, so -1 and 4294967295 give the
    // same word, 0xFFFFFFFF.
    if (!ok || number < std::numeric_limits<std::int32_t>::min() ||
        number > qlonglong(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt; // more than 4 bytes of data
    return static_cast<std::uint32_t>(number);
}

} // namespace

// Tries stored bytes first, then a number or its text, and ends at the default for the rest. The
// word is reinterpreted, not converted, so the text 4294967295 reads as -1.
std::int32_t GetProfileInt(QSettings& store, const QString& section, const QString& entry, std::int32_t defaultValue)
{
    const QVariant value = store.value(Key(section, entry));
    if (!value.isValid())
        return defaultValue;
    if (value.metaType().id() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        // Missing high bytes count as zero: 01 02 reads as 0x0201, which is 513, and an empty
        // array reads as 0, not as the default.
        if (bytes.size() > 4)
            return defaultValue;
        std::uint32_t word = 0;
        // Goes through unsigned char because a plain char of 0x80 or more may be negative, and its
        // sign bits would then spill into the higher bytes.
        for (qsizetype i = 0; i < bytes.size(); ++i)
            word |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
        return std::bit_cast<std::int32_t>(word);
    }
    if (const auto word = IntegerWord(value))
        return std::bit_cast<std::int32_t>(*word);
    return defaultValue;
}

void WriteProfileInt(QSettings& store, const QString& section, const QString& entry, std::int32_t value)
{
    store.setValue(Key(section, entry), int(value));
}

// Stored bytes come back at whatever length they have, so the caller checks it, as FloatFromBytes
// does. An integer 5 comes back as 05 00 00 00.
std::optional<QByteArray> GetProfileBinary(QSettings& store, const QString& section, const QString& entry)
{
    const QVariant value = store.value(Key(section, entry));
    if (!value.isValid())
        return std::nullopt;
    if (value.metaType().id() == QMetaType::QByteArray)
        return value.toByteArray();
    if (const auto word = IntegerWord(value))
        return Uint32Bytes(*word);
    return std::nullopt;
}

void WriteProfileBinary(QSettings& store, const QString& section, const QString& entry, const QByteArray& bytes)
{
    store.setValue(Key(section, entry), bytes);
}

// Keeps the exact bits, so nothing is lost to rounding on the way through the store.
QByteArray FloatToBytes(float value)
{
    return Uint32Bytes(std::bit_cast<std::uint32_t>(value));
}

// Checks the length only. Four bytes can also spell NaN or infinity, so a reader has to test the
// value afterwards.
std::optional<float> FloatFromBytes(const QByteArray& bytes)
{
    if (bytes.size() != 4)
        return std::nullopt;
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
        word |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return std::bit_cast<float>(word);
}

FilterSettings CaptureFilterSettings(const ImageState& image)
{
    FilterSettings settings;
    // Assigns just the FilterParameters part; monochrome and iterations belong to the derived
    // struct and are copied one by one below.
    static_cast<FilterParameters&>(settings) = image.parameters();
    settings.monochrome = image.monochrome();
    settings.iterations = image.iterations();
    return settings;
}

void RestoreFilterSettings(const FilterSettings& settings, ImageState& image)
{
    image.SetParameters(settings);
    image.SetMonochrome(settings.monochrome);
    image.SetIterations(settings.iterations);
}

void ReadFilterSettings(QSettings& store, FilterSettings& settings)
{
    const auto readFloat = [&store](const FloatParameter& parameter, float& member) {
        const QString entry = QLatin1String(parameter.settingsName);
        // A hand-edited file holds numbers as text ("TimeStep=5"): taken as
        // written when they are in range. Other integer texts are what an
        // integer stored where the float belongs looks like in a text file,
        // and give their 4 bytes as below.
        const QVariant stored = store.value(Key(kFilter, entry));
        // The text "5" becomes 5.0 when the range allows it. The text "1065353216", when above the
        // parameter's limit, falls through to the byte form: its word is 0x3F800000, which is
        // 1.0f.
        if (stored.metaType().id() == QMetaType::QString) {
            bool ok = false;
            const float value = stored.toString().trimmed().toFloat(&ok);
            if (ok && value >= parameter.low && value <= parameter.high) {
                member = value;
                return;
            }
        }
        if (const auto bytes = GetProfileBinary(store, kFilter, entry))
            if (const auto value = FloatFromBytes(*bytes))
                member = *value;
    };
    // Walks the same table as WriteFilterSettings and ReplaceOutOfRange, so a float field added to
    // it is read, written and checked without a change here.
    for (const FloatField& field : kFloatFields)
        readFloat(*field.parameter, settings.*field.member);
    settings.monochrome = GetProfileInt(store, kFilter, QStringLiteral("Monochrome"), kDefaultMonochrome);
    settings.iterations = GetProfileInt(store, kFilter, QStringLiteral("Iterations"), kDefaultIterations);
    settings.spaceControl =
        GetProfileInt(store, kFilter, QStringLiteral("SpaceControl"), kDefaultSpaceControl ? 1 : 0) != 0;
    // Has to come last: floats taken from bytes and the iteration count have not been compared
    // with their limits yet.
    ReplaceOutOfRange(settings);
}

void ReplaceOutOfRange(FilterSettings& settings)
{
    // A hand-edited or damaged value would turn the picture black or run
    // for hours; the dialog would refuse it anyway.
    for (const FloatField& field : kFloatFields) {
        float& value = settings.*field.member;
        // Written as a negated in-range test because NaN fails both comparisons; testing for below
        // or above the limits would let it through.
        if (!(value >= field.parameter->low && value <= field.parameter->high))
            value = field.parameter->defaultValue;
    }
    if (settings.iterations < kIterationsMin || settings.iterations > kIterationsMax)
        settings.iterations = kDefaultIterations;
}

// An absent or unreadable entry counts as 1, and a stored number other than 0 also reads as on.
bool ReadFitLargePictures(QSettings& store)
{
    return GetProfileInt(store, kView, QStringLiteral("FitLargePictures"), 1) != 0;
}

void WriteFitLargePictures(QSettings& store, bool fit)
{
    WriteProfileInt(store, kView, QStringLiteral("FitLargePictures"), fit ? 1 : 0);
}

bool ReadColourManagement(QSettings& store)
{
    return GetProfileInt(store, kView, QStringLiteral("ColourManagement"), 1) != 0;
}

void WriteColourManagement(QSettings& store, bool on)
{
    WriteProfileInt(store, kView, QStringLiteral("ColourManagement"), on ? 1 : 0);
}

// The floats go out as raw bytes, which ReadFilterSettings turns back into the same bits.
void WriteFilterSettings(QSettings& store, const FilterSettings& settings)
{
    for (const FloatField& field : kFloatFields)
        WriteProfileBinary(store, kFilter, QLatin1String(field.parameter->settingsName),
                           FloatToBytes(settings.*field.member));
    WriteProfileInt(store, kFilter, QStringLiteral("Monochrome"), settings.monochrome);
    WriteProfileInt(store, kFilter, QStringLiteral("Iterations"), settings.iterations);
    WriteProfileInt(store, kFilter, QStringLiteral("SpaceControl"), settings.spaceControl ? 1 : 0);
}

std::int32_t ReadJpegQuality(QSettings& store)
{
    const std::int32_t quality = GetProfileInt(store, kSave, QStringLiteral("JpegQuality"), kDefaultJpegQuality);
    // Falls back to the default and does not clamp: a stored 150 gives kDefaultJpegQuality, not
    // the upper limit.
    return quality >= kJpegQualityMin && quality <= kJpegQualityMax ? quality : kDefaultJpegQuality;
}

void WriteJpegQuality(QSettings& store, std::int32_t quality)
{
    WriteProfileInt(store, kSave, QStringLiteral("JpegQuality"), quality);
}

void ReadBrushSettings(QSettings& store, BrushSettings& brush)
{
    // The fallbacks come from a fresh BrushSettings, so the radius, hardness and strength that
    // `brush` held before the call have no influence.
    const BrushSettings defaults;
    const auto read = [&store](const char* entry, double low, double high, double fallback) {
        bool ok = false;
        const double value = store.value(Key(kBrush, QLatin1String(entry))).toString().trimmed().toDouble(&ok);
        // NaN fails both comparisons.
        return ok && value >= low && value <= high ? value : fallback;
    };
    brush.radius = read("Radius", kBrushRadiusMin, kBrushRadiusMax, defaults.radius);
    brush.hardness = read("Hardness", 0.0, 1.0, defaults.hardness);
    brush.strength = read("Strength", kBrushStrengthMin, 1.0, defaults.strength);
}

void WriteBrushSettings(QSettings& store, const BrushSettings& brush)
{
    // As text, so that the file stays readable and editable by hand.
    store.setValue(Key(kBrush, QStringLiteral("Radius")), QString::number(brush.radius, 'g', 17));
    store.setValue(Key(kBrush, QStringLiteral("Hardness")), QString::number(brush.hardness, 'g', 17));
    store.setValue(Key(kBrush, QStringLiteral("Strength")), QString::number(brush.strength, 'g', 17));
}

QStringList ReadRecentFiles(QSettings& store)
{
    QStringList files;
    for (int i = 1; i <= kMaxRecentFiles; ++i) {
        const QVariant value = store.value(Key(kRecent, QStringLiteral("File%1").arg(i)));
        // A gap does not end the list: with File2 missing, File3 moves up to second place.
        if (value.metaType().id() != QMetaType::QString)
            continue;
        const QString path = value.toString();
        // The first of two equal paths stays, which keeps the newer position.
        if (!path.isEmpty() && !files.contains(path))
            files.append(path);
    }
    return files;
}

void WriteRecentFiles(QSettings& store, const QStringList& files)
{
    store.remove(kRecent);
    for (int i = 0; i < files.size() && i < kMaxRecentFiles; ++i)
        store.setValue(Key(kRecent, QStringLiteral("File%1").arg(i + 1)), files[i]);
}

void AddRecentFile(QStringList& files, const QString& path)
{
    // Paths are compared as plain strings, so two spellings of one file count as two entries.
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kMaxRecentFiles)
        files.removeLast();
}

std::uint32_t ReadBackground(QSettings& store)
{
    // The default passes through the signed profile integer and back by bit pattern, so no bit of
    // the colour word changes.
    const auto word = std::bit_cast<std::uint32_t>(
        GetProfileInt(store, kView, QStringLiteral("Background"), std::bit_cast<std::int32_t>(kDefaultBackground)));
    // A colour word has nothing in its top byte; -1 and the like are damage,
    // not white.
    return (word & 0xFF000000u) == 0 ? word : kDefaultBackground;
}

// A word from ColorWordFromRgb has a zero top byte and so passes the test in ReadBackground.
void WriteBackground(QSettings& store, std::uint32_t colorWord)
{
    WriteProfileInt(store, kView, QStringLiteral("Background"), std::bit_cast<std::int32_t>(colorWord));
}

} // namespace sorvane
