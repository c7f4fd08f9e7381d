#pragma once

// Paths between Qt's strings and the system's bytes, as the file system names them.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>

namespace sorvane {

inline std::string LocalName(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

inline QString FromLocalName(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

} // namespace sorvane
