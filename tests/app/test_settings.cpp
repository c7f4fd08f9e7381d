// The settings record against a scratch settings file.

#include "MaskBrush.h"
#include "Settings.h"
#include "ViewMath.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace sorvane {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// no stored values. The INI format keeps the settings in that file on every platform.
class SettingsStore : public testing::Test {
protected:
    QSettings& Store() { return store_; }
    // dir_ must be declared before store_: the file's path comes from it, and in the reverse order
    // of destruction the store writes its last changes and closes before the directory is removed.
    QTemporaryDir dir_;
    QSettings store_{dir_.filePath(QStringLiteral("Sorvane.conf")), QSettings::IniFormat};
};

// With nothing stored, reading leaves a default-constructed record at its defaults.
TEST_F(SettingsStore, FirstRunGivesTheDefaultsAndExitWritesAllEight)
{
    FilterSettings settings;
    ReadFilterSettings(Store(), settings);
    EXPECT_EQ(settings.timeStep, 2.0f);
    EXPECT_EQ(settings.sensitivity, 0.9f);
    EXPECT_EQ(settings.isotropy, 2.0f);
    EXPECT_EQ(settings.threshold, 30.0f);
    EXPECT_TRUE(settings.spaceControl);
    EXPECT_EQ(settings.monochrome, 0);
    EXPECT_EQ(settings.iterations, 1);
    EXPECT_EQ(ReadBackground(Store()), kDefaultBackground);

    WriteFilterSettings(Store(), settings);
    WriteBackground(Store(), kDefaultBackground);
    Store().sync();
    QSettings reread(Store().fileName(), QSettings::IniFormat);
    // Seven filter values and the background make eight. A new setting written by either function
    // changes this count.
    EXPECT_EQ(reread.allKeys().size(), 8);
    for (const char* key : {"Filter/Isotropy", "Filter/TimeStep", "Filter/Sensitivity", "Filter/Threshold"}) {
        const QVariant value = reread.value(QLatin1String(key));
        // The type is checked as well as the length: floats are stored as their raw bytes, not as
        // decimal text.
        EXPECT_EQ(value.metaType().id(), QMetaType::QByteArray) << key;
        EXPECT_EQ(value.toByteArray().size(), 4) << key;
    }
    EXPECT_EQ(reread.value(QStringLiteral("Filter/SpaceControl")).toInt(), 1);
    EXPECT_EQ(reread.value(QStringLiteral("View/Background")).toInt(), 0xDDF5FF);
}

// Monochrome and the space control differ here: the first is a number and comes back as the 7 that
// was stored, the second is a plain on or off.
TEST_F(SettingsStore, RoundTripKeepsEveryValueInRangeExactly)
{
    FilterSettings written;
    written.isotropy = 1234.5678f;
    written.timeStep = 0.123456789f;
    written.sensitivity = 0.01f; // the bounds themselves are in range
    written.threshold = 255.0f;
    written.monochrome = 7;
    written.iterations = 1000;
    written.spaceControl = false;
    WriteFilterSettings(Store(), written);
    WriteBackground(Store(), 0x00123456);
    Store().sync();

    QSettings reread(Store().fileName(), QSettings::IniFormat);
    FilterSettings read;
    ReadFilterSettings(reread, read);
    // Comparing the bits shows that no digit was lost on the way. The literals were already
    // rounded to the nearest float before they were written.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read.isotropy), std::bit_cast<std::uint32_t>(written.isotropy));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read.timeStep), std::bit_cast<std::uint32_t>(written.timeStep));
    EXPECT_EQ(read.sensitivity, 0.01f);
    EXPECT_EQ(read.threshold, 255.0f);
    EXPECT_EQ(read.monochrome, 7) << "any nonzero number means monochrome";
    EXPECT_EQ(read.iterations, 1000);
    EXPECT_FALSE(read.spaceControl);
    EXPECT_EQ(ReadBackground(reread), 0x00123456u);
}

// A float that can be decoded but is out of range, infinite or NaN is replaced by its default.
// That differs from a value that cannot be decoded at all, which leaves the field as it was.
TEST_F(SettingsStore, ValuesOutsideTheirRangesAreReplacedByDefaultsAndWrittenBackSo)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* entry;
        QVariant stored;
    } cases[] = {
        {"TimeStep", FloatToBytes(0.09f)},
        {"TimeStep", FloatToBytes(10.5f)},
        {"TimeStep", FloatToBytes(nan)},
        {"Isotropy", FloatToBytes(0.5f)},
        {"Isotropy", FloatToBytes(inf)},
        {"Sensitivity", FloatToBytes(nan)},
        {"Sensitivity", FloatToBytes(-1.0f)},
        {"Threshold", FloatToBytes(1e30f)},
        {"Threshold", FloatToBytes(0.0f)},
        {"Iterations", 99999},
        {"Iterations", 0},
        {"Iterations", -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + (" " + c.stored.toString().toStdString()));
        // Clearing first leaves one entry in the store, so the other fields show what absent
        // entries do.
        Store().clear();
        Store().setValue(QStringLiteral("Filter/") + QLatin1String(c.entry), c.stored);
        Store().sync();
        QSettings reread(Store().fileName(), QSettings::IniFormat);
        FilterSettings read;
        // The start value 3.5 is neither the default nor a stored value. A bad TimeStep entry must
        // turn it into the default 2.0; in the other cases no TimeStep is stored and 3.5 must
        // survive.
        read.timeStep = 3.5f; // the workspace's value before the read does not matter
        ReadFilterSettings(reread, read);
        const FilterSettings defaults;
        const std::string entry = c.entry;
        if (entry == "TimeStep") {
            EXPECT_EQ(read.timeStep, defaults.timeStep);
        } else {
            EXPECT_EQ(read.timeStep, 3.5f);
        }
        EXPECT_EQ(read.isotropy, defaults.isotropy);
        EXPECT_EQ(read.sensitivity, defaults.sensitivity);
        EXPECT_EQ(read.threshold, defaults.threshold);
        EXPECT_EQ(read.iterations, 1);
        // Writing back replaces the bad entry, so the next start finds a valid one.
        WriteFilterSettings(reread, read);
        // For Iterations the variant holds an integer, and toByteArray gives its decimal text, so
        // toInt below reads "1" back as 1.
        const QByteArray written = reread.value(QStringLiteral("Filter/") + QLatin1String(c.entry)).toByteArray();
        if (entry == "Iterations") {
            EXPECT_EQ(written.toInt(), 1);
        } else {
            const float expected = entry == "TimeStep"      ? defaults.timeStep
                                   : entry == "Isotropy"    ? defaults.isotropy
                                   : entry == "Sensitivity" ? defaults.sensitivity
                                                            : defaults.threshold;
            // FloatFromBytes returns an optional, so bytes of the wrong length also fail this
            // comparison.
            EXPECT_EQ(FloatFromBytes(written), expected);
        }
    }
}

// A settings file edited by hand, as its lines stand in the file.
TEST_F(SettingsStore, HandEditedNumbersAreReadAndStoredValuesCleaned)
{
    // Floats may be written as decimal text or as bytes. In the Isotropy row the bytes are 0, 0,
    // 0x40, 0x40, since "@" is 0x40; read from the lowest byte up they are 0x40400000, the float
    // 3.0. The last two Background rows mark the limit: 16777215 is 0xFFFFFF and is kept, one more
    // needs a 25th bit and gives the default.
    const struct {
        const char* line;
        const char* key;
        double read;      // the float, integer or colour word that comes back
        QVariant written; // what exit writes for it; invalid: the float's 4 bytes
    } rows[] = {
        {"TimeStep=5", "Filter/TimeStep", 5.0, {}},
        {"TimeStep=7.25", "Filter/TimeStep", 7.25, {}},
        {"Isotropy=3.5", "Filter/Isotropy", 3.5, {}},
        {"Sensitivity=0.5", "Filter/Sensitivity", 0.5, {}},
        {"Sensitivity= 1e-1 ", "Filter/Sensitivity", 0.1f, {}},
        {"Threshold=20", "Filter/Threshold", 20.0, {}},
        {"Threshold=300", "Filter/Threshold", 30.0, {}}, // out of range: the default
        {"Threshold=-20", "Filter/Threshold", 30.0, {}},
        {"TimeStep=nan", "Filter/TimeStep", 2.0, {}},
        {"TimeStep=2,5", "Filter/TimeStep", 2.0, {}},              // no decimal comma
        {"Sensitivity=1056964608", "Filter/Sensitivity", 0.5, {}}, // an integer's 4 bytes: 0x3F000000
        {"Isotropy=@ByteArray(\\0\\0@@)", "Filter/Isotropy", 3.0, {}},
        {"Monochrome=3", "Filter/Monochrome", 3, 3}, // any nonzero number is on, kept as stored
        {"Monochrome=7", "Filter/Monochrome", 7, 7},
        {"Monochrome=0", "Filter/Monochrome", 0, 0},
        {"SpaceControl=7", "Filter/SpaceControl", 1, 1},
        {"Iterations=1001", "Filter/Iterations", 1, 1},
        {"Background=-1", "View/Background", double(kDefaultBackground), int(kDefaultBackground)},
        {"Background=4294967295", "View/Background", double(kDefaultBackground), int(kDefaultBackground)},
        {"Background=16777216", "View/Background", double(kDefaultBackground), int(kDefaultBackground)},
        {"Background=16777215", "View/Background", double(0xFFFFFF), 0xFFFFFF}, // white, chosen
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const QString file = dir_.filePath(QStringLiteral("edited.conf"));
        {
            // The block ends the life of the QFile, which closes it and flushes the line to disk
            // before QSettings opens the same path. Truncate removes the previous row's text.
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            const QByteArray key = row.key;
            // The part before the slash becomes the INI section: "Filter/TimeStep" with the line
            // "TimeStep=5" is written as [Filter] and then TimeStep=5.
            const QByteArray section = key.left(key.indexOf('/'));
            out.write("[" + section + "]\n" + QByteArray(row.line) + "\n");
        }
        QSettings edited(file, QSettings::IniFormat);
        FilterSettings read;
        ReadFilterSettings(edited, read);
        const std::uint32_t background = ReadBackground(edited);
        const QString key = QLatin1String(row.key);
        // All kinds are widened to double for one comparison, which is exact. That is why the
        // table says 0.1f and not 0.1: the widened float is not equal to the double 0.1.
        const double got = key == "Filter/TimeStep"       ? read.timeStep
                           : key == "Filter/Isotropy"     ? read.isotropy
                           : key == "Filter/Sensitivity"  ? read.sensitivity
                           : key == "Filter/Threshold"    ? read.threshold
                           : key == "Filter/Monochrome"   ? read.monochrome
                           : key == "Filter/SpaceControl" ? (read.spaceControl ? 1 : 0)
                           : key == "Filter/Iterations"   ? read.iterations
                                                          : background;
        EXPECT_EQ(got, row.read);

        WriteFilterSettings(edited, read);
        WriteBackground(edited, background);
        edited.sync();
        QSettings reread(file, QSettings::IniFormat);
        const QVariant written = reread.value(key);
        // An empty variant in the table marks a float row; integer rows name the number expected
        // in the file.
        if (row.written.isValid()) {
            EXPECT_EQ(written.toInt(), row.written.toInt());
        } else {
            // Floats go back as their 4 little-endian bytes, whatever form they came in.
            ASSERT_EQ(written.metaType().id(), QMetaType::QByteArray);
            EXPECT_EQ(FloatFromBytes(written.toByteArray()), static_cast<float>(row.read));
        }
    }
}

// The byte order is part of the file format. 2.0f is 0x40000000, so 40 comes last; 0.9f is
// 0x3F666666 and 30.0f is 0x41F00000.
TEST_F(SettingsStore, FloatsAreLittleEndianBytes)
{
    EXPECT_EQ(FloatToBytes(2.0f), QByteArray::fromHex("00000040"));
    EXPECT_EQ(FloatToBytes(0.9f), QByteArray::fromHex("6666663f"));
    EXPECT_EQ(FloatFromBytes(QByteArray::fromHex("0000f041")), 30.0f);
    // Only exactly four bytes make a float; three bytes, or the eight of a double, give no value.
    EXPECT_EQ(FloatFromBytes(QByteArray::fromHex("000000")), std::nullopt);
    EXPECT_EQ(FloatFromBytes(QByteArray::fromHex("0000000000000040")), std::nullopt);
}

TEST_F(SettingsStore, UnusableFloatsKeepTheCurrentValueAndIntegersFallBack)
{
    // 8 bytes of a double: ignored. 3 bytes: ignored. A text: ignored.
    Store().setValue(QStringLiteral("Filter/TimeStep"), QByteArray::fromHex("0000000000000840"));
    Store().setValue(QStringLiteral("Filter/Isotropy"), QByteArray::fromHex("000080"));
    Store().setValue(QStringLiteral("Filter/Threshold"), QStringLiteral("abc"));
    // A 32-bit integer where a float belongs: its 4 bytes are the float's.
    Store().setValue(QStringLiteral("Filter/Sensitivity"), int(0x3F000000));                  // 0.5f
    Store().setValue(QStringLiteral("Filter/Monochrome"), QByteArray::fromHex("0102030405")); // > 4 bytes
    Store().setValue(QStringLiteral("Filter/Iterations"), QStringLiteral("many"));
    Store().setValue(QStringLiteral("Filter/SpaceControl"), 7);
    Store().sync();

    QSettings reread(Store().fileName(), QSettings::IniFormat);
    FilterSettings read;
    // These values differ from the defaults 2.0, 2.0 and 30.0, so a field wrongly reset to its
    // default would be noticed.
    read.timeStep = 3.5f; // what the workspace held before the read
    read.isotropy = 4.5f;
    read.threshold = 40.0f;
    ReadFilterSettings(reread, read);
    // The eight stored bytes are the double 3.0, but they are neither converted nor cut down to
    // four, and the earlier value stays.
    EXPECT_EQ(read.timeStep, 3.5f);
    EXPECT_EQ(read.isotropy, 4.5f);
    EXPECT_EQ(read.threshold, 40.0f);
    EXPECT_EQ(read.sensitivity, 0.5f);
    EXPECT_EQ(read.monochrome, 0);
    EXPECT_EQ(read.iterations, 1);
    EXPECT_TRUE(read.spaceControl) << "any nonzero number means on";

    WriteFilterSettings(reread, read);
    // The stored 7 was read as a bool, so its number is lost and on is written as 1.
    EXPECT_EQ(reread.value(QStringLiteral("Filter/SpaceControl")).toInt(), 1) << "written back as 1";
}

// The fallback 99 matches none of the stored values, so a result of 99 can only mean that the
// entry was refused or absent.
TEST_F(SettingsStore, IntegersReadFromTheirStoredKinds)
{
    // Up to four bytes are read as a little-endian word, with missing high bytes taken as zero: 07
    // 00 gives 7. The text 4294967295 fits 32 bits and becomes -1 as a signed number; one more
    // does not fit. 2.5 is refused, not rounded.
    const struct {
        QVariant stored;
        std::int32_t expected;
    } cases[] = {
        {QVariant(), 99}, // absent: default
        {QVariant(-5), -5},
        {QVariant(QStringLiteral("12")), 12},           // INI text
        {QVariant(QStringLiteral("4294967295")), -1},   // an unsigned 32-bit word
        {QVariant(QStringLiteral("4294967296")), 99},   // more than 4 bytes
        {QVariant(QByteArray::fromHex("07000000")), 7}, // 4 binary bytes
        {QVariant(QByteArray::fromHex("0700")), 7},
        {QVariant(QByteArray::fromHex("0700000000")), 99}, // 5 bytes
        {QVariant(2.5), 99},                               // no integer kind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        // The key is removed each time, and an invalid variant is not stored, so the first row
        // really tests an absent entry.
        Store().remove(QStringLiteral("Filter/Value"));
        if (c.stored.isValid())
            Store().setValue(QStringLiteral("Filter/Value"), c.stored);
        Store().sync();
        QSettings reread(Store().fileName(), QSettings::IniFormat);
        EXPECT_EQ(GetProfileInt(reread, QStringLiteral("Filter"), QStringLiteral("Value"), 99), c.expected);
    }
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// A quality outside the range is not moved to the nearest bound: 101 reads as 95, not 100, and 0
// as 95, not 1. Text that is no number is treated likewise.
TEST_F(SettingsStore, JpegQualityOutsideOneToHundredReadsAsNinetyFive)
{
    const struct {
        QVariant stored; // invalid: absent
        std::int32_t read;
    } rows[] = {{QVariant(), 95}, {1, 1},    {100, 100}, {40, 40},
                {0, 95},          {101, 95}, {-5, 95},   {QStringLiteral("high"), 95}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored.toString().toStdString());
        Store().clear();
        if (row.stored.isValid())
            Store().setValue(QStringLiteral("Save/JpegQuality"), row.stored);
        Store().sync();
        QSettings reread(Store().fileName(), QSettings::IniFormat);
        EXPECT_EQ(ReadJpegQuality(reread), row.read);
    }
    // The store still holds the last row's "high", so this also shows a valid number replacing an
    // unusable entry.
    WriteJpegQuality(Store(), 12);
    Store().sync();
    QSettings reread(Store().fileName(), QSettings::IniFormat);
    EXPECT_EQ(ReadJpegQuality(reread), 12);
}

TEST_F(SettingsStore, RecentFilesKeepTheirOrderAndAtMostSix)
{
    QStringList files;
    // The newest file goes to the front, and a path already listed is moved, not repeated. After
    // three files the list is c, b, a; adding a again makes it a, c, b.
    for (const char* path : {"/a.png", "/b, with comma.jpg", "/c.bmp", "/a.png"})
        AddRecentFile(files, QString::fromUtf8(path));
    EXPECT_EQ(files, (QStringList{"/a.png", "/c.bmp", "/b, with comma.jpg"}));
    // Three listed files and six new ones would make nine; the three oldest drop off the end,
    // leaving n5 down to n0.
    for (int i = 0; i < 6; ++i)
        AddRecentFile(files, QStringLiteral("/n%1.tif").arg(i));
    ASSERT_EQ(files.size(), kMaxRecentFiles);
    EXPECT_EQ(files.first(), QStringLiteral("/n5.tif"));
    EXPECT_EQ(files.last(), QStringLiteral("/n0.tif"));

    // These names hold what an INI file could mangle: a letter outside ASCII, a comma, which
    // separates list items, and a leading "@", which QSettings uses to mark encoded values.
    const QStringList kept{"/x/é photo.jpg", "/b, with comma.jpg", "@weird.png"};
    WriteRecentFiles(Store(), files);
    WriteRecentFiles(Store(), kept); // a shorter list leaves nothing of the longer one
    // An empty entry in the last place must be skipped when reading, so that the menu list stays
    // at the three kept paths.
    Store().setValue(QStringLiteral("RecentFiles/File6"), QString());
    Store().sync();
    QSettings reread(Store().fileName(), QSettings::IniFormat);
    EXPECT_EQ(ReadRecentFiles(reread), kept);
}

TEST_F(SettingsStore, BrushSettingsRoundTripAndValuesOutOfRangeReadAsDefaults)
{
    const BrushSettings defaults;
    BrushSettings brush;
    // Nothing is stored yet, so the fields must come out at their defaults.
    ReadBrushSettings(Store(), brush);
    EXPECT_EQ(brush.radius, defaults.radius);
    EXPECT_EQ(brush.hardness, defaults.hardness);
    EXPECT_EQ(brush.strength, defaults.strength);

    BrushSettings written;
    written.radius = 1000.0; // the bounds are in range
    // As a double, 0.1 + 0.2 is 0.30000000000000004. The exact comparison below fails if the value
    // is stored with fewer digits than a double needs.
    written.hardness = 0.1 + 0.2;
    written.strength = 0.01;
    WriteBrushSettings(Store(), written);
    Store().sync();
    QSettings reread(Store().fileName(), QSettings::IniFormat);
    BrushSettings read;
    ReadBrushSettings(reread, read);
    EXPECT_EQ(read.radius, written.radius);
    EXPECT_EQ(read.hardness, written.hardness);
    EXPECT_EQ(read.strength, written.strength);

    // Each bad value falls back alone; the others are read.
    const struct {
        const char* key;
        QVariant value;
    } bad[] = {
        {"Brush/Radius", 0.5},
        {"Brush/Radius", 1000.5},
        {"Brush/Radius", QStringLiteral("nan")},
        {"Brush/Hardness", -0.01},
        {"Brush/Hardness", 1.5},
        {"Brush/Strength", 0.0},
        {"Brush/Strength", QStringLiteral("strong")},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(std::string(row.key) + " = " + row.value.toString().toStdString());
        // All three good values are written anew for each row before one is spoiled, so the bad
        // entry of the row before is gone.
        WriteBrushSettings(Store(), written);
        Store().setValue(QLatin1String(row.key), row.value);
        BrushSettings got;
        // This reads through the same QSettings object, which returns values just set without a
        // sync.
        ReadBrushSettings(Store(), got);
        const QString key = QLatin1String(row.key);
        // Only the field named by the row's key may fall back; the other two must still have the
        // written values. One bad entry must not discard the whole brush.
        EXPECT_EQ(got.radius, key.endsWith(QStringLiteral("Radius")) ? defaults.radius : written.radius);
        EXPECT_EQ(got.hardness, key.endsWith(QStringLiteral("Hardness")) ? defaults.hardness : written.hardness);
        EXPECT_EQ(got.strength, key.endsWith(QStringLiteral("Strength")) ? defaults.strength : written.strength);
    }
}

} // namespace
} // namespace sorvane
