#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// Suffix -> MIME type for files on the PC, after the system's public list of MIME types
// (shared-mime-info, which Qt reads), with the rows this program treats differently laid
// over it. One instance for the process; safe to use from any thread.
class NoxSuffixMimeTable
{
public:
    static NoxSuffixMimeTable& instance();

    // The MIME type for a suffix without its dot, looked up lower-cased; empty when the list
    // knows no type for it.
    QString mimeType(const QString& suffix);

    NoxSuffixMimeTable(const NoxSuffixMimeTable&) = delete;
    NoxSuffixMimeTable& operator=(const NoxSuffixMimeTable&) = delete;

private:
    NoxSuffixMimeTable();

    QMutex m_mutex;
    // Each suffix is asked of the system's list once; the answer, empty ones included, is kept.
    QHash<QString, QString> m_types;
};
