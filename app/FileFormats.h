// The file dialogs' filters, the names Save proposes, and the wording of a picture file's error.
#pragma once

#include "io/PictureFile.h"

#include <QString>
#include <QFileDialog>
#include <QStringList>

#include <vector>

namespace sorvane {

// The file dialogs' filters, built from the formats the library reads and
// writes, and the names Save proposes and accepts.

// The Open dialog's filters: "Pictures (...)" with every readable extension,
// one entry per format ("Bitmap Images (*.bmp)", "JPEG (*.jpg *.jpeg ...)"),
// then "All files (*)". Each entry is "shown text (patterns)": the text
// lists at most a few patterns, so no entry makes the dialog wide, and the
// patterns, which the dialog matches, are all of them.
QStringList LoadNameFilters();
// What the dialog shows of a filter: its text without the full pattern list.
QString ShownFilterText(const QString& filter);
// Puts the filters into an Open dialog, showing only their short texts.
void SetLoadNameFilters(QFileDialog& dialog);

// The texts a failed load shows. A file that no reader takes keeps the BMP
// reader's "Not bmp file" and, unless it is named .bmp, gets a second line
// saying it is no picture the program reads.
QString LoadErrorText(const QString& path, const std::string& message);
// "status\nfile: reason", without the file's path a codec repeated in its
// reason; for a file no reader takes, with the second line above before the file.
std::string FileErrorMessage(const std::string& status, const FileError& error);
// A picture file's error as the desktop program shows it: the status, the
// file and the reason through FileErrorMessage where the status has a fixed
// text and names a file, else the status text, through LoadErrorText while
// `loadingPath` is being loaded.
std::string PictureErrorMessage(const PictureError& error, const QString& loadingPath);

// One entry of the Save dialog's file-type list: a format with its extensions.
struct SaveFilter {
    std::string format;     // as OutputFormatForPath names it: "bmp", "png", "jpeg", ...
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
