#pragma once

#include <QString>
#include <QStringList>

// One album of a phone with the ids of its photos.
struct NoxBackupAlbumInfo
{
    int type = 1;
    QString title;
    QString id; // AID
    QStringList photoIds;
};
