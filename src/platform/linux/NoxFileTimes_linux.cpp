#include "NoxFileTimes.h"

#include <QFile>

bool NoxFileTimes::setFileTime(const QString& path, const QDateTime& time)
{
    // Linux has no settable birth time; access and modification are set.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QDateTime utc = time.toUTC();
    const bool ok = file.setFileTime(utc, QFileDevice::FileModificationTime) &&
                    file.setFileTime(utc, QFileDevice::FileAccessTime);
    file.close();
    return ok;
}
