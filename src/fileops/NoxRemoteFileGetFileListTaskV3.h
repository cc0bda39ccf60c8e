#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Lists one folder (or, in the album category, the albums or one album).
class NoxRemoteFileGetFileListTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileGetFileListTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId, int category,
                                   const QString& path, QObject* parent = nullptr);

    void execute() override;

    int category() const { return m_category; }
    QString path() const { return m_path; }

private:
    // In the album category a folder path below the top names an album.
    QString collectionId() const;

    int m_category;
    QString m_path;
};
