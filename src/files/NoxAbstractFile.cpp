#include "NoxAbstractFile.h"

NoxAbstractFile::NoxAbstractFile(QObject* parent) : QObject(parent) {}

QString NoxAbstractFile::fileName() const
{
    if (m_suffix.isEmpty())
        return m_name;
    return m_name + QLatin1Char('.') + m_suffix;
}
