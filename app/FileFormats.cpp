// The file dialogs' filters, the names Save proposes, and the wording of a picture file's error in a message box.

#include "FileFormats.h"

#include "io/FormatModule.h"
#include "state/ImageState.h"

#include <QFileInfo>

#include <algorithm>
#include <map>

namespace sorvane {
namespace {

// The format a writable extension stands for, or "" for any other.
std::string WrittenFormat(const QString& extension)
{
    static const std::map<QString, std::string> byExtension = [] {
        std::map<QString, std::string> map;
        for (const std::string& ext : WritableExtensions())
            map.emplace(QString::fromStdString(ext), OutputFormatForPath("x." + ext, std::string()));
        return map;
    }();
    const auto it = byExtension.find(extension.toLower());
    return it == byExtension.end() ? std::string() : it->second;
}

QString FormatLabel(const std::string& format)
{
    static const std::map<std::string, const char*> labels{{"bmp", "Bitmap Images"},
                                                           {"png", "PNG"},
                                                           {"jpeg", "JPEG"},
                                                           {"tiff", "TIFF"},
                                                           {"openexr", "OpenEXR"},
                                                           {"webp", "WebP"},
                                                           {"heif", "HEIF"},
                                                           {"jpeg2000", "JPEG 2000"},
                                                           {"pnm", "PNM"},
                                                           {"targa", "Targa"},
                                                           {"psd", "Photoshop"},
                                                           {"hdr", "Radiance HDR"},
                                                           {"dpx", "DPX"},
                                                           {"gif", "GIF"},
                                                           {"ico", "Windows Icon"},
                                                           {"sgi", "SGI"},
                                                           {"fits", "FITS"},
                                                           {"cineon", "Cineon"},
                                                           {"dds", "DirectDraw Surface"}};
    const auto it = labels.find(format);
    return it != labels.end() ? QString::fromLatin1(it->second) : QString::fromStdString(format).toUpper();
}

} // namespace

namespace {

// Patterns the dialog's list shows of one entry; the rest is "...".
constexpr int kShownPatterns = 4;

// "text (first patterns ...) (all patterns)": the dialog matches the last
// parentheses and, with HideNameFilterDetails, shows what comes before them.
QString FilterEntry(const QString& text, const QStringList& patterns)
{
    QStringList shown = patterns.mid(0, kShownPatterns);
    if (patterns.size() > kShownPatterns)
        shown << QStringLiteral("...");
    return QStringLiteral("%1 (%2) (%3)").arg(text, shown.join(QLatin1Char(' ')), patterns.join(QLatin1Char(' ')));
}

QStringList Patterns(const QStringList& extensions)
{
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension;
    return patterns;
}

} // namespace

QStringList LoadNameFilters()
{
    QStringList all;
    for (const std::string& ext : ReadableExtensions())
        all << QString::fromStdString(ext);
    // Each readable extension under the format that reads it, in the order
    // the library lists them (BMP first); every one of them is in `all`.
    std::vector<std::pair<std::string, QStringList>> families{{"bmp", {QStringLiteral("bmp")}}};
    if (const formats::Interface* module = formats::Module()) {
        QStringList claimed{QStringLiteral("bmp")};
        for (const formats::FormatEntry& format : module->listFormats()) {
            if (!format.reads)
                continue;
            QStringList extensions;
            for (const std::string& ext : format.extensions) {
                const QString extension = QString::fromStdString(ext);
                if (!claimed.contains(extension) && all.contains(extension)) {
                    claimed << extension;
                    // "jpg" rather than "jpe", "tif" rather than "tiff": the names people use.
                    if (extension == QLatin1String("jpg") || extension == QLatin1String("tif"))
                        extensions.prepend(extension);
                    else
                        extensions << extension;
                }
            }
            if (extensions.isEmpty())
                continue;
            auto it = std::find_if(families.begin(), families.end(),
                                   [&](const auto& family) { return family.first == format.name; });
            if (it == families.end())
                families.emplace_back(format.name, extensions);
            else
                it->second << extensions;
        }
    }
    QStringList filters{FilterEntry(QStringLiteral("Pictures"), Patterns(all))};
    for (const auto& [format, extensions] : families)
        filters << FilterEntry(FormatLabel(format), Patterns(extensions));
    filters << QStringLiteral("All files (*) (*)");
    return filters;
}

QString ShownFilterText(const QString& filter)
{
    const qsizetype open = filter.lastIndexOf(QLatin1Char('('));
    return open <= 0 ? filter : filter.left(open).trimmed();
}

void SetLoadNameFilters(QFileDialog& dialog)
{
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(LoadNameFilters());
}

namespace {

// `text` with every mention of `file` from offset `from` on taken out: an
// aside "(file)" and "file: " go, a name within a sentence becomes "the file".
std::string WithoutPath(std::string text, const std::string& file, std::size_t from)
{
    if (file.empty())
        return text;
    // An aside naming the file goes altogether.
    for (const std::string& aside : {" (\"" + file + "\")", " ('" + file + "')", " (" + file + ")"})
        for (std::size_t at = text.find(aside, from); at != std::string::npos; at = text.find(aside, from))
            text.erase(at, aside.size());
    for (const std::string& mention : {"\"" + file + "\"", "'" + file + "'", file}) {
        for (std::size_t at = text.find(mention, from); at != std::string::npos; at = text.find(mention, from)) {
            const std::size_t end = at + mention.size();
            if (text.compare(end, 2, ": ") == 0)
                text.erase(at, end + 2 - at);
            else
                text.replace(at, mention.size(), "the file");
        }
    }
    return text;
}

} // namespace

namespace {

bool NamedBmp(const std::filesystem::path& path)
{
    return QFileInfo(QString::fromStdString(path.string())).suffix().toLower() == QLatin1String("bmp");
}

// "<status>\n<file>: <reason>", or "<status>\n<file>" without a reason.
std::string TwoLines(const std::string& status, const FileError& error)
{
    std::string text = status + "\n" + error.file.string();
    if (!error.reason.empty())
        text += ": " + error.reason;
    return text;
}

const char* const kNoPicture = "The file is not a picture in any format Sorvane Filter reads.";

} // namespace

QString LoadErrorText(const QString& path, const std::string& message)
{
    // Codecs name the file in their own messages, after the one that says it cannot be read.
    const std::string file = QFileInfo(path).filePath().toStdString();
    const std::size_t first = message.find(file);
    QString text =
        QString::fromStdString(first == std::string::npos ? message : WithoutPath(message, file, first + file.size()));
    if (message == BmpStatusMessage(bmp::NotBmp) && !NamedBmp(path.toStdString()))
        text += QLatin1Char('\n') + QLatin1String(kNoPicture);
    return text;
}

std::string FileErrorMessage(const std::string& status, const FileError& error)
{
    // The file is on the second line already.
    FileError shown = error;
    shown.reason = WithoutPath(error.reason, error.file.string(), 0);
    // A file no reader took: what that means comes before where it is.
    if (status == BmpStatusMessage(bmp::NotBmp) && !NamedBmp(error.file))
        return TwoLines(status + "\n" + kNoPicture, shown);
    return TwoLines(status, shown);
}

std::string PictureErrorMessage(const PictureError& error, const QString& loadingPath)
{
    if (error.HasFixedText() && !error.file.empty())
        return FileErrorMessage(PictureStatusText(error), error);
    const std::string message = PictureStatusText(error);
    return loadingPath.isEmpty() ? message : LoadErrorText(loadingPath, message).toStdString();
}

const std::vector<SaveFilter>& SaveFilters()
{
    static const std::vector<SaveFilter> filters = [] {
        std::vector<SaveFilter> list;
        for (const std::string& ext : WritableExtensions()) {
            const QString extension = QString::fromStdString(ext);
            const std::string format = WrittenFormat(extension);
            auto it = std::find_if(list.begin(), list.end(), [&](const SaveFilter& f) { return f.format == format; });
            if (it == list.end())
                it = list.insert(list.end(), SaveFilter{format, {}, {}});
            // "jpg" rather than "jpe", "tif" rather than "tiff": the names people use.
            if ((extension == QLatin1String("jpg") || extension == QLatin1String("tif")) && !it->extensions.isEmpty())
                it->extensions.prepend(extension);
            else
                it->extensions.append(extension);
        }
        // The formats a photographer saves to most, in this order, then the rest.
        static const std::vector<std::string> first{"bmp", "png", "jpeg", "tiff", "openexr", "webp"};
        const auto rank = [](const std::string& format) {
            return std::find(first.begin(), first.end(), format) - first.begin();
        };
        std::stable_sort(list.begin(), list.end(),
                         [&](const SaveFilter& a, const SaveFilter& b) { return rank(a.format) < rank(b.format); });
        for (SaveFilter& filter : list) {
            QStringList patterns;
            for (const QString& extension : filter.extensions)
                patterns << QStringLiteral("*.") + extension;
            filter.text = QStringLiteral("%1 (%2)").arg(FormatLabel(filter.format), patterns.join(QLatin1Char(' ')));
        }
        return list;
    }();
    return filters;
}

const SaveFilter* SaveFilterFor(const std::string& format)
{
    for (const SaveFilter& filter : SaveFilters())
        if (filter.format == format)
            return &filter;
    return nullptr;
}

QString ProposedSaveExtension(const QString& loadedPath, const std::string& loaded)
{
    const QString own = QFileInfo(loadedPath).suffix();
    if (!own.isEmpty() && WrittenFormat(own) == loaded)
        return own;
    if (const SaveFilter* filter = SaveFilterFor(loaded))
        return filter->extensions.constFirst();
    return QStringLiteral("tif");
}

QString CompleteSavePath(const QString& typed, const QString& extension)
{
    if (!WrittenFormat(QFileInfo(typed).suffix()).empty())
        return typed;
    return typed + QLatin1Char('.') + extension;
}

QString SwitchExtension(const QString& fileName, const QString& extension)
{
    const QString suffix = QFileInfo(fileName).suffix();
    if (!suffix.isEmpty() && !WrittenFormat(suffix).empty())
        return fileName.left(fileName.size() - suffix.size()) + extension;
    return fileName + QLatin1Char('.') + extension;
}

} // namespace sorvane
