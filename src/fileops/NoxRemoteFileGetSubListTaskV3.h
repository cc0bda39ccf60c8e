/*
 * Declares the relayed folder-tree listing. Its getters let the operator read back which group the
 * listing belongs to and which remote folder maps onto which local one.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Lists a folder tree for a group download.
class NoxRemoteFileGetSubListTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileGetSubListTaskV3(int taskId, int groupId, int toUid, int toDeviceType, const QString& deviceId,
                                  int category, const QString& remotePath, const QString& localPath,
                                  QObject* parent = nullptr);

    void execute() override;

    int groupId() const { return m_groupId; }
    int category() const { return m_category; }
    QString remotePath() const { return m_remotePath; }
    QString localPath() const { return m_localPath; }

private:
    int m_groupId; // the group download this listing feeds
    int m_category;
    QString m_remotePath;
    // Local counterpart of m_remotePath: listed paths below the remote folder are placed beneath
    // it.
    QString m_localPath;
};
