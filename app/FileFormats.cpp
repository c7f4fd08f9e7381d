// The file dialogs' filters and the names Save proposes.

#include "FileFormats.h"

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
    static const std::map<std::string, const char*> labels{
        {"bmp", "Bitmap Images"}, {"png", "PNG"},         {"jpeg", "JPEG"},         {"tiff", "TIFF"},
        {"openexr", "OpenEXR"},   {"webp", "WebP"},       {"heif", "HEIF"},         {"jpeg2000", "JPEG 2000"},
        {"pnm", "PNM"},           {"targa", "Targa"},     {"psd", "Photoshop"},     {"hdr", "Radiance HDR"},
        {"dpx", "DPX"},           {"gif", "GIF"},         {"ico", "Windows Icon"},  {"sgi", "SGI"},
        {"fits", "FITS"},         {"cineon", "Cineon"},   {"dds", "DirectDraw Surface"}};
    const auto it = labels.find(format);
    return it != labels.end() ? QString::fromLatin1(it->second) : QString::fromStdString(format).toUpper();
}

} // namespace

QStringList LoadNameFilters()
{
    QStringList patterns;
    for (const std::string& ext : ReadableExtensions())
        patterns << QStringLiteral("*.") + QString::fromStdString(ext);
    return {QStringLiteral("Pictures (%1)").arg(patterns.join(QLatin1Char(' '))), QStringLiteral("All files (*)")};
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
