/*
 * Declares the relayed move task. Its getters let the operator read the sources and the
 * destination back when the answer arrives.
 */
#pragma once

#include <QString>
#include <QStringList>

#include "NoxRemoteFileTask.h"

// Moves files into a folder on the phone.
class NoxRemoteFileMoveTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileMoveTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId, int srcCategory,
                            const QStringList& srcPaths, int dstCategory, const QString& dstPath,
                            QObject* parent = nullptr);

    void execute() override;

    int srcCategory() const { return m_srcCategory; }
    int dstCategory() const { return m_dstCategory; }
    QStringList srcPaths() const { return m_srcPaths; }
    QString dstPath() const { return m_dstPath; }

private:
    int m_srcCategory;
    int m_dstCategory;
    // Source paths. After a successful move, the operator drops cached thumbnails and temporary
    // copies for each of them.
    QStringList m_srcPaths;
    QString m_dstPath;
};
