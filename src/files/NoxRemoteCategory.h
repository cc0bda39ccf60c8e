#pragma once

#include <QString>

#include "NoxAbstractFile.h"

// One storage area of a phone (its U-disk area, phone storage, SD card, albums ...), shown
// like a folder at the top of the phone.
class NoxRemoteCategory : public NoxAbstractFile
{
    Q_OBJECT
public:
    // Category numbers the phone reports.
    enum Category
    {
        MyUDisk = 1,
        Album = 2, // holds albums (collections) instead of folders
        PhoneAlbum = 3,
        PhoneStorage = 9,
        SdCard = 11,
        UDisk = 12,
    };

    // The name is the display name of a known number, otherwise the name received.
    explicit NoxRemoteCategory(int category, const QString& receivedName = QString(), QObject* parent = nullptr);

    static QString displayName(int category, const QString& receivedName = QString());

    int category() const { return m_category; }
    QString path() const { return QStringLiteral("/"); }
    qint64 usedSize() const { return m_usedSize; }
    void setUsedSize(qint64 bytes) { m_usedSize = bytes; }
    qint64 availableSize() const { return m_availableSize; }
    void setAvailableSize(qint64 bytes) { m_availableSize = bytes; }

private:
    int m_category;
    qint64 m_usedSize = 0;
    qint64 m_availableSize = 0;
};
