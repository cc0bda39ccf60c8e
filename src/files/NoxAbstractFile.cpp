/*
 * Builds the shown file name from name and suffix, and tells whether a saved type number is one of
 * the FileType values.
 */
#include "NoxAbstractFile.h"

NoxAbstractFile::NoxAbstractFile(QObject* parent) : QObject(parent) {}

QString NoxAbstractFile::fileName() const
{
    // An empty suffix gives no trailing dot.
    if (m_suffix.isEmpty())
        return m_name;
    return m_name + QLatin1Char('.') + m_suffix;
}

bool NoxAbstractFile::isKnownFileType(int type)
{
    switch (type) {
    case Folder:
    case UnknownFile:
    case Image:
    case Audio:
    case Video:
    case Word:
    case PowerPoint:
    case Excel:
    case Pdf:
    case PlainText:
    case Archive:
    case AndroidPackage:
    case Other:
        return true;
    default:
        return false;
    }
}
