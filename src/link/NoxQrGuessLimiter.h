#pragma once

#include <QHash>
#include <QString>

// Counts wrong QR keys per requester (a LAN address, or a phone asking through the relay)
// so that nobody can try the 10000 keys in turn. Wrong tries are forgiven one per decay
// period; a requester that reaches the limit is ignored for the block time. The table
// holds a bounded number of requesters: a flood of new ones pushes out the stalest.
// Not locked: the owner keeps it under the same lock as the key it guards.
class NoxQrGuessLimiter
{
public:
    static constexpr int kMaxWrong = 5;
    static constexpr qint64 kDecayMs = 60 * 1000;
    static constexpr qint64 kBlockMs = 10 * 60 * 1000;
    static constexpr int kMaxTracked = 512;

    enum class Verdict
    {
        Accepted, // the key is right: the caller renews it at once
        Wrong,    // counted against the requester
        Repeated, // the key this requester connected with last: a retransmission
        Blocked,  // the requester is ignored for now
    };

    // Decides one try of key against the key in force, at the time now (ms).
    Verdict check(const QString& requester, int key, int currentKey, qint64 now);

    int trackedCount() const { return m_entries.size(); }
    // Wrong tries still counted for the requester at the time now.
    int wrongCount(const QString& requester, qint64 now) const;

private:
    struct Entry
    {
        int wrong = 0;
        qint64 decayFrom = 0; // when the last forgiveness period started
        qint64 blockedUntil = 0;
        qint64 lastSeen = 0;
        int lastAccepted = -1;
    };
    static void decay(Entry* entry, qint64 now);
    void makeRoom(qint64 now);

    QHash<QString, Entry> m_entries;
};
