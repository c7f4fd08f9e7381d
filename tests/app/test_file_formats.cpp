// The names and file types the Save dialog proposes and accepts.

#include "FileFormats.h"

#include "io/PictureFile.h"
#include "../IoResults.h"

#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <set>

namespace sorvane {
namespace {

// The set rejects an extension listed under two filters, and the final size comparison then shows
// whether one is missing. The order matters too, so the first four entries are checked by index.
TEST(FileFormats, SaveFiltersCoverEveryWritableExtensionOnceWithTheCommonOnesFirst)
{
    const std::vector<SaveFilter>& filters = SaveFilters();
    // An assertion that ends the test, because the lines below index up to filters[3].
    ASSERT_GE(filters.size(), 4u);
    EXPECT_EQ(filters[0].text, QStringLiteral("Bitmap Images (*.bmp)"));
    EXPECT_EQ(filters[1].format, "png");
    // Only the text up to the parenthesis is compared, which leaves the list of JPEG extensions
    // open; the next line fixes just the first of them.
    EXPECT_EQ(filters[2].text.left(6), QStringLiteral("JPEG ("));
    EXPECT_EQ(filters[2].extensions.first(), QStringLiteral("jpg"));
    EXPECT_EQ(filters[3].extensions.first(), QStringLiteral("tif"));
    std::set<QString> seen;
    for (const SaveFilter& filter : filters)
        for (const QString& extension : filter.extensions) {
            EXPECT_TRUE(seen.insert(extension).second) << extension.toStdString();
            // The second argument is not a format name, so an answer that merely handed it back
            // would not match the filter's format.
            EXPECT_EQ(OutputFormatForPath("x." + extension.toStdString(), "?"), filter.format);
        }
    EXPECT_EQ(seen.size(), WritableExtensions().size());
}

TEST(FileFormats, ProposedExtensionIsTheLoadedFilesWhenItWritesTheSameFormat)
{
    // Each row gives the loaded path, the format found in the file and the extension to propose.
    // The path's extension is kept, case included, only if it writes that same format: "IMG_1.JPG"
    // with jpeg keeps "JPG", while "wrong.jpg" with png gives "png".
    const struct {
        const char* loaded;
        const char* format;
        const char* proposed;
    } rows[] = {
        {"/p/photo.png", "png", "png"},   {"/p/IMG_1.JPG", "jpeg", "JPG"}, // the user's own spelling
        {"/p/scan.tiff", "tiff", "tiff"}, {"/p/old.bmp", "bmp", "bmp"},
        {"/p/picture", "bmp", "bmp"},   // recognised by its content
        {"/p/wrong.jpg", "png", "png"}, // a PNG named .jpg stays a PNG
        {"/p/raw.cr2", "raw", "tif"},   // a format that cannot be written
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProposedSaveExtension(QLatin1String(row.loaded), row.format), QLatin1String(row.proposed))
            << row.loaded;
}

TEST(FileFormats, SaveNamesGetTheChosenExtensionUnlessTheyEndInAKnownOne)
{
    // The same typed name goes through both functions. With "/d/out.png" and "jpg", completing
    // keeps the typed .png while switching replaces it. Where the name has no known extension both
    // append, so "my.photo_diffused" keeps its dotted part, and the dot in the directory "/d.x"
    // does not count as one.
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
        EXPECT_EQ(SwitchExtension(QLatin1String(row.typed), QLatin1String(row.extension)), QLatin1String(row.switched))
            << row.typed;
    }
}

// The patterns the dialog matches for a filter: those in its last parentheses.
QStringList MatchedPatterns(const QString& filter)
{
    // For "Bitmap Images (*.bmp)" open is 14 and the size 21, so mid(15, 5) yields "*.bmp". The 2
    // takes off both parentheses, which requires the filter to end with the closing one.
    const qsizetype open = filter.lastIndexOf(QLatin1Char('('));
    return filter.mid(open + 1, filter.size() - open - 2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(FileFormats, LoadFiltersArePicturesThenOnePerFormatThenAllFiles)
{
    const QStringList filters = LoadNameFilters();
    ASSERT_GE(filters.size(), 3);
    EXPECT_EQ(ShownFilterText(filters.first()).left(10), QStringLiteral("Pictures ("));
    EXPECT_EQ(ShownFilterText(filters[1]), QStringLiteral("Bitmap Images (*.bmp)"));
    EXPECT_EQ(ShownFilterText(filters.last()), QStringLiteral("All files (*)"));
    EXPECT_EQ(MatchedPatterns(filters.last()), QStringList{QStringLiteral("*")});

    // Built with the "*." prefix so that it compares directly with the patterns cut from the
    // filters.
    std::set<QString> readable;
    for (const std::string& ext : ReadableExtensions())
        readable.insert(QStringLiteral("*.") + QString::fromStdString(ext));
    const QStringList all = MatchedPatterns(filters.first());
    // Compared as sets, so neither the order nor a repeated pattern matters here.
    EXPECT_EQ(std::set<QString>(all.begin(), all.end()), readable) << "Pictures matches every readable extension";
    // Every extension in exactly one format's entry.
    std::set<QString> inFamilies;
    // Holds the names in front of the parenthesis, such as "Bitmap Images ", so two entries for
    // one format are caught even if their extensions differ.
    std::set<QString> shown;
    // Skips the first entry, Pictures, and the last, All files; both would repeat patterns that
    // belong to the formats.
    for (qsizetype i = 1; i + 1 < filters.size(); ++i) {
        const QString text = ShownFilterText(filters[i]);
        EXPECT_TRUE(shown.insert(text.left(text.indexOf(QLatin1Char('(')))).second)
            << "one entry per format: " << text.toStdString();
        for (const QString& pattern : MatchedPatterns(filters[i])) {
            EXPECT_TRUE(inFamilies.insert(pattern).second) << pattern.toStdString();
            EXPECT_TRUE(readable.count(pattern)) << pattern.toStdString();
        }
    }
    // Together with the failed inserts caught above, equality here means that each readable
    // extension has one entry and no entry adds an unreadable one.
    EXPECT_EQ(inFamilies, readable);
    // Short enough for the dialog's list, however many formats the library reads.
    for (const QString& filter : filters)
        EXPECT_LE(ShownFilterText(filter).size(), 60) << filter.toStdString();
}

TEST(FileFormats, LoadErrorsSayWhatTheFileIsWithoutRepeatingItsPath)
{
    // The same message is explained or left alone depending on the path: "Not bmp file" gains the
    // second line for a .png name or no extension, but not for .bmp. Other messages pass through
    // unchanged.
    const struct {
        const char* path;
        const char* message;
        const char* text;
    } rows[] = {
        {"/p/noise.png", "Not bmp file", "Not bmp file\nThe file is not a picture in any format Sorvane Filter reads."},
        {"/p/noise", "Not bmp file", "Not bmp file\nThe file is not a picture in any format Sorvane Filter reads."},
        {"/p/broken.bmp", "Not bmp file", "Not bmp file"}, // a BMP's own answer says it all
        {"/p/broken.png", "Cannot read file header", "Cannot read file header"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LoadErrorText(QLatin1String(row.path), row.message), QLatin1String(row.text)) << row.path;
}

// Broken files of each kind, read for real: the text names the file once.
TEST(FileFormats, LoadErrorsOfRealFilesNameThePathOnce)
{
    // Removes the directory and the files in it when the test ends.
    QTemporaryDir dir;
    const auto path = [&dir](const char* name) {
        return std::filesystem::path(dir.filePath(QLatin1String(name)).toStdString());
    };
    const auto write = [](const std::filesystem::path& to, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before anything reads the file. Binary mode keeps them unaltered.
        std::ofstream(to, std::ios::binary) << bytes;
    };
    std::string noise(4000, '\0');
    // A fixed formula instead of random numbers, so each run reads the same bytes; they begin 13,
    // 151.
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919u + 13u) % 251u);
    write(path("noise.png"), noise);
    write(path("noise.jpg"), noise);
    // A JPEG's first marker, then noise.
    write(path("header only.jpg"), std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + noise);
    // Without a JPEG writer there is no whole picture to cut, and the loop below skips the file
    // that was not made.
    if (OutputFormatForPath("x.jpg", "") == "jpeg") {
        // Only the three colour planes get a size; the alpha plane is passed as it was
        // constructed.
        FloatPlane r, g, b, a;
        for (FloatPlane* p : {&r, &g, &b})
            p->Resize(64, 64);
        for (std::size_t i = 0; i < r.count(); ++i)
            r.data[i] = g.data[i] = b.data[i] = float(i % 256);
        PictureFormat format;
        format.format = "jpeg";
        FileError error;
        // Ends the test on failure, since the truncated file is made from this one.
        ASSERT_TRUE(test::Succeeded(WritePicture(path("whole.jpg"), "jpeg", r, g, b, a, format, {}, {}), &error))
            << error.reason;
        std::ifstream in(path("whole.jpg"), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeping the first third leaves the start of the JPEG intact, so the file is still
        // recognisable but its data ends early.
        write(path("cut short.jpg"), whole.substr(0, whole.size() / 3));
    }
    for (const char* name : {"noise.png", "noise.jpg", "header only.jpg", "cut short.jpg"}) {
        SCOPED_TRACE(name);
        if (!std::filesystem::exists(path(name)))
            continue;
        const Result<Picture> loaded = LoadPicture(path(name));
        if (loaded)
            continue; // a decoder that makes do with what is there
        const QString file = QString::fromStdString(path(name).string());
        const std::string shown = PictureErrorMessage(loaded.error(), file);
        const std::string p = path(name).string();
        const std::size_t first = shown.find(p);
        // Searches again from one character past the first hit, so a second mention fails. With no
        // hit the search starts at 0 and finds nothing either; that the path is present is shown
        // by the exact text below.
        EXPECT_EQ(shown.find(p, first == std::string::npos ? 0 : first + 1), std::string::npos) << shown;
        // True for names that start with "noise". Only their text is fixed; the other files get
        // whatever message the decoder gives.
        if (std::string(name).rfind("noise", 0) == 0) {
            EXPECT_EQ(shown, "Not bmp file\nThe file is not a picture in any format Sorvane Filter reads.\n" + p);
        }
    }
}

TEST(FileFormats, RepeatedPathsAreTakenOutOfCodecMessages)
{
    // The path is put in front of the reason, so a reason that already starts with it must not
    // double it. A quoted path inside the reason becomes "the file", and an empty reason leaves no
    // colon behind the path.
    const struct {
        const char* status;
        const char* reason;
        const char* text;
    } files[] = {
        {"Cannot read file", "Premature end of JPEG file", "Cannot read file\n/p/a b.jpg: Premature end of JPEG file"},
        {"Cannot read file", "/p/a b.jpg: Not a JPEG file", "Cannot read file\n/p/a b.jpg: Not a JPEG file"},
        {"Cannot read file", "Could not open \"/p/a b.jpg\" (truncated)",
         "Cannot read file\n/p/a b.jpg: Could not open the file (truncated)"},
        {"Cannot read file", "", "Cannot read file\n/p/a b.jpg"},
    };
    for (const auto& row : files) {
        FileError error;
        error.file = "/p/a b.jpg";
        error.reason = row.reason;
        EXPECT_EQ(FileErrorMessage(row.status, error), row.text) << row.reason;
    }
    // Here the path is already part of a one-line message. The first mention stays; a repeated
    // prefix is dropped, a quoted mention becomes "the file", and one in parentheses goes together
    // with them, so `file ("/p/a b.jpg");Bad` turns into `file;Bad`. The last row shows that a
    // message without repeats is untouched.
    const struct {
        const char* message;
        const char* text;
    } messages[] = {
        {"Cannot read /p/a b.jpg: /p/a b.jpg: Not a JPEG file", "Cannot read /p/a b.jpg: Not a JPEG file"},
        {"Cannot read /p/a b.jpg: Invalid JPEG file structure in \"/p/a b.jpg\"",
         "Cannot read /p/a b.jpg: Invalid JPEG file structure in the file"},
        {"Cannot read /p/a b.jpg: JPEG error: Premature end of JPEG file (\"/p/a b.jpg\");Bad JPEG header for \"/p/a b.jpg\"",
         "Cannot read /p/a b.jpg: JPEG error: Premature end of JPEG file;Bad JPEG header for the file"},
        {"Cannot read /p/a b.jpg: fine", "Cannot read /p/a b.jpg: fine"},
    };
    for (const auto& row : messages)
        EXPECT_EQ(LoadErrorText(QStringLiteral("/p/a b.jpg"), row.message), QLatin1String(row.text)) << row.message;
}

} // namespace
} // namespace sorvane
