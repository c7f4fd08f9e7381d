// The names and file types the Save dialog proposes and accepts.

#include "FileFormats.h"

#include <QString>

#include <gtest/gtest.h>

#include <set>

namespace sorvane {
namespace {

TEST(FileFormats, SaveFiltersCoverEveryWritableExtensionOnceWithTheCommonOnesFirst)
{
    const std::vector<SaveFilter>& filters = SaveFilters();
    ASSERT_GE(filters.size(), 4u);
    EXPECT_EQ(filters[0].text, QStringLiteral("Bitmap Images (*.bmp)"));
    EXPECT_EQ(filters[1].format, "png");
    EXPECT_EQ(filters[2].text.left(6), QStringLiteral("JPEG ("));
    EXPECT_EQ(filters[2].extensions.first(), QStringLiteral("jpg"));
    EXPECT_EQ(filters[3].extensions.first(), QStringLiteral("tif"));
    std::set<QString> seen;
    for (const SaveFilter& filter : filters)
        for (const QString& extension : filter.extensions) {
            EXPECT_TRUE(seen.insert(extension).second) << extension.toStdString();
            EXPECT_EQ(OutputFormatForPath("x." + extension.toStdString(), "?"), filter.format);
        }
    EXPECT_EQ(seen.size(), WritableExtensions().size());
}

TEST(FileFormats, ProposedExtensionIsTheLoadedFilesWhenItWritesTheSameFormat)
{
    const struct {
        const char* loaded;
        const char* format;
        const char* proposed;
    } rows[] = {
        {"/p/photo.png", "png", "png"},
        {"/p/IMG_1.JPG", "jpeg", "JPG"},   // the user's own spelling
        {"/p/scan.tiff", "tiff", "tiff"},
        {"/p/old.bmp", "bmp", "bmp"},
        {"/p/picture", "bmp", "bmp"},       // recognised by its content
        {"/p/wrong.jpg", "png", "png"},     // a PNG named .jpg stays a PNG
        {"/p/raw.cr2", "raw", "tif"},       // a format that cannot be written
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProposedSaveExtension(QLatin1String(row.loaded), row.format), QLatin1String(row.proposed))
            << row.loaded;
}

TEST(FileFormats, SaveNamesGetTheChosenExtensionUnlessTheyEndInAKnownOne)
{
    const struct {
        const char* typed;
        const char* extension;
        const char* completed;
        const char* switched;
    } rows[] = {
        {"/d/out.png", "jpg", "/d/out.png", "/d/out.jpg"},
        {"/d/out.PNG", "bmp", "/d/out.PNG", "/d/out.bmp"},
        {"/d/out", "bmp", "/d/out.bmp", "/d/out.bmp"},
        {"/d/my.photo_diffused", "bmp", "/d/my.photo_diffused.bmp", "/d/my.photo_diffused.bmp"},
        {"/d.x/out", "tif", "/d.x/out.tif", "/d.x/out.tif"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CompleteSavePath(QLatin1String(row.typed), QLatin1String(row.extension)),
                  QLatin1String(row.completed))
            << row.typed;
        EXPECT_EQ(SwitchExtension(QLatin1String(row.typed), QLatin1String(row.extension)),
                  QLatin1String(row.switched))
            << row.typed;
    }
}

TEST(FileFormats, LoadFiltersListEveryReadableExtensionThenAllFiles)
{
    const QStringList filters = LoadNameFilters();
    ASSERT_EQ(filters.size(), 2);
    for (const std::string& ext : ReadableExtensions())
        EXPECT_TRUE(filters[0].contains(QStringLiteral(" *.%1").arg(QString::fromStdString(ext))) ||
                    filters[0].contains(QStringLiteral("(*.%1").arg(QString::fromStdString(ext))))
            << ext;
    EXPECT_EQ(filters[1], QStringLiteral("All files (*)"));
}

} // namespace
} // namespace sorvane
