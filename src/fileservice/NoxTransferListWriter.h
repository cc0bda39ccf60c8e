#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

#include "NoxTransferListFile.h"

// Keeps the transfer list on disk close behind the lists in memory, so a crash or a kill
// loses at most the last moments: a change of state is written soon after it happens (a
// burst of changes as one write), progress alone at most every few seconds.
class NoxTransferListWriter : public QObject
{
    Q_OBJECT
public:
    static constexpr int kStateDelayMs = 250;
    static constexpr int kProgressDelayMs = 3000;

    // lists is asked for the records at the moment of writing.
    NoxTransferListWriter(const QString& path, std::function<NoxTransferListFile::Lists()> lists,
                          QObject* parent = nullptr);

    QString path() const { return m_path; }

    // A record was added, removed or changed its state.
    void stateChanged();
    // A record's transferred bytes moved on.
    void progressed();
    // Writes now if a write is pending; true when the file is current.
    bool flush();
    // Writes now whatever is pending or not.
    bool writeNow();

signals:
    // A write failed; the previous file is kept and the next change tries again.
    void writeFailed(const QString& path);

private:
    void schedule(int delayMs);

    QString m_path;
    std::function<NoxTransferListFile::Lists()> m_lists;
    QTimer m_timer;
    bool m_pending = false;
};
