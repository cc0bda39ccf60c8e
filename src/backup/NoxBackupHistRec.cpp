/*
 * Stores the backup history as a QDataStream file: a version and a record count come first, then
 * each record's fields in a fixed order. Integers are written as 32-bit values, except the last
 * time, which is 64-bit. writeFile goes through QSaveFile, so the previous file stays in place
 * until a complete write is committed.
 */
#include "NoxBackupHistRec.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include "NoxUtils.h"

QList<NoxBackupHistRec> NoxBackupHistRec::readFile(const QString& path)
{
    QList<NoxBackupHistRec> records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    QDataStream in(&file);
    qint32 version = 0;
    qint32 count = 0;
    in >> version >> count;
    // The count is only checked for sign; records are read until the stream ends, not count times.
    if (in.status() != QDataStream::Ok || version <= 0 || count < 0)
        return records;
    while (!in.atEnd()) {
        NoxBackupHistRec rec;
        qint32 userId = 0, deviceType = 0, kind = 0, total = 0, notBackedUp = 0;
        qint64 lastTime = 0;
        in >> userId >> rec.deviceId >> deviceType >> rec.deviceName >> kind >> lastTime >> rec.photoFolder >> total >>
            notBackedUp;
        // A truncated or malformed record stops reading, and the records before it are kept.
        if (in.status() != QDataStream::Ok || notBackedUp < 0)
            break;
        rec.userId = userId;
        rec.deviceType = deviceType;
        rec.kind = kind;
        rec.lastTime = lastTime;
        rec.total = total;
        rec.notBackedUp = notBackedUp;
        records.append(rec);
    }
    return records;
}

bool NoxBackupHistRec::writeFile(const QString& path, const QList<NoxBackupHistRec>& records)
{
    NoxUtils::makeParentPath(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out << kFileVersion << qint32(records.size());
    for (const NoxBackupHistRec& rec : records)
        out << qint32(rec.userId) << rec.deviceId << qint32(rec.deviceType) << rec.deviceName << qint32(rec.kind)
            << qint64(rec.lastTime) << rec.photoFolder << qint32(rec.total) << qint32(rec.notBackedUp);
    // On a stream error the temporary file is discarded and the old history is left untouched.
    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
