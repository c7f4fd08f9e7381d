// The file dialogs' filters and the names Save proposes.
#pragma once

#include "io/PictureFile.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace sorvane {

// The file dialogs' filters, built from the formats the library reads and
// writes, and the names Save proposes and accepts.

// "Pictures (*.bmp *.png ...)" with every readable extension, then "All files (*)".
QStringList LoadNameFilters();

// One entry of the Save dialog's file-type list: a format with its extensions.
struct SaveFilter {
    std::string format;    // as OutputFormatForPath names it: "bmp", "png", "jpeg", ...
    QStringList extensions; // lower case, the usual one first
    QString text;           // "PNG (*.png)", "Bitmap Images (*.bmp)"
};

// One filter per writable format, BMP first, then the common photo formats.
const std::vector<SaveFilter>& SaveFilters();
// The filter of `format`; null when it cannot be written.
const SaveFilter* SaveFilterFor(const std::string& format);

// The extension Save proposes for a picture loaded from `loadedPath` in
// `loaded` format: the file's own when it writes that format again, else the
// format's usual one, else "tif" for a format that cannot be written (it
// holds every depth and the metadata).
QString ProposedSaveExtension(const QString& loadedPath, const std::string& loaded);

// The name a save goes to: `typed` as it stands when it ends in a writable
// extension, else with `.<extension>` added (a name without one, or with a
// dot that starts no extension, such as "my.photo_diffused").
QString CompleteSavePath(const QString& typed, const QString& extension);

// `fileName` with its writable extension, if any, replaced by `extension`
// (or `extension` added); for switching the file type in the Save dialog.
QString SwitchExtension(const QString& fileName, const QString& extension);

} // namespace sorvane
