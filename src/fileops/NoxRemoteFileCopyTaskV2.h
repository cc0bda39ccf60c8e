#pragma once

#include <QString>
#include <QStringList>

#include "NoxRemoteFileTask.h"

// Starts a copy job on the phone; the job is named by this task's id.
class NoxRemoteFileCopyTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileCopyTaskV2(int taskId, const QString& url, int srcCategory, const QStringList& srcPaths,
                            int dstCategory, const QString& dstPath, QObject* parent = nullptr);

    void execute() override;

    int srcCategory() const { return m_srcCategory; }
    int dstCategory() const { return m_dstCategory; }
    QString dstPath() const { return m_dstPath; }
    QStringList srcPaths() const { return m_srcPaths; }

private:
    int m_srcCategory;
    int m_dstCategory;
    QString m_dstPath;
    QStringList m_srcPaths;
};
