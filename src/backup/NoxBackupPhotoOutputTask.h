#pragma once

#include <QList>
#include <QMutex>
#include <QPair>
#include <QRunnable>
#include <QWaitCondition>

#include "NoxBackupTask.h"

// Copies backed-up photos to the folder the user chose, on a thread of the global pool.
// Reports one progress signal per file and, at the end (also after a cancel), code 0 with
// the number of files whose copy failed as data.
class NoxBackupPhotoOutputTask : public NoxBackupTask, public QRunnable
{
    Q_OBJECT
public:
    // (source path, target path)
    using Pairs = QList<QPair<QString, QString>>;

    NoxBackupPhotoOutputTask(int taskId, const Pairs& pairs, QObject* backupOperator);
    // Waits for a run in progress: the pool thread must not outlive its task.
    ~NoxBackupPhotoOutputTask() override;

    void execute() override;
    void run() override;
    // The file being copied is finished first.
    void cancel();
    bool isCancelled();
    int pairCount() const { return m_pairs.size(); }

signals:
    // wait: files not yet finished, this one included (total for the first, 1 for the last).
    void updateOutputProgress(int taskId, int wait, int total, QString fileName);

private:
    const Pairs m_pairs;
    QMutex m_mutex;
    bool m_cancel = false;
    bool m_running = false;
    QWaitCondition m_ended;
};
