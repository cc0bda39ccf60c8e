/*
 * Keeps a per-requester count of wrong keys in a bounded hash. check() first decays the
 * requester's count. It then either blocks, accepts, recognises a repeat or counts a miss. When a
 * new requester arrives at a full table, makeRoom() evicts entries first.
 */
#include "NoxQrGuessLimiter.h"

void NoxQrGuessLimiter::decay(Entry* entry, qint64 now)
{
    // Returns when there is nothing to forgive, or when the clock has not passed the start of the
    // period (which also covers time going backwards).
    if (entry->wrong <= 0 || now <= entry->decayFrom)
        return;
    // Only whole periods count. With decayFrom at 0 and now at 150000, periods is 2 and decayFrom
    // moves to 120000, so the remaining 30000 ms carry over.
    const qint64 periods = (now - entry->decayFrom) / kDecayMs;
    if (periods <= 0)
        return;
    // Clamped at zero, so more elapsed periods than wrong tries cannot push the count negative.
    entry->wrong = periods >= entry->wrong ? 0 : entry->wrong - int(periods);
    entry->decayFrom += periods * kDecayMs;
}

int NoxQrGuessLimiter::wrongCount(const QString& requester, qint64 now) const
{
    auto it = m_entries.constFind(requester);
    if (it == m_entries.constEnd())
        return 0;
    // Decays a copy, so this const query leaves the stored entry as it was.
    Entry entry = it.value();
    decay(&entry, now);
    return entry.wrong;
}

void NoxQrGuessLimiter::makeRoom(qint64 now)
{
    // First whoever has nothing left to remember, then the one seen longest ago.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        decay(&it.value(), now);
        // An entry with no count, no running block and no accepted key (lastAccepted below zero)
        // holds nothing worth keeping. An entry that has connected keeps its Repeated answer.
        if (it->wrong == 0 && it->blockedUntil <= now && it->lastAccepted < 0)
            it = m_entries.erase(it);
        else
            ++it;
    }
    // Runs only if the first pass freed too little. Each linear scan removes the least recently
    // seen entry, until there is room for one more.
    while (m_entries.size() >= kMaxTracked) {
        auto stalest = m_entries.begin();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->lastSeen < stalest->lastSeen)
                stalest = it;
        }
        m_entries.erase(stalest);
    }
}

NoxQrGuessLimiter::Verdict NoxQrGuessLimiter::check(const QString& requester, int key, int currentKey, qint64 now)
{
    if (!m_entries.contains(requester) && m_entries.size() >= kMaxTracked)
        makeRoom(now);
    // operator[] inserts a default entry for a new requester, and the eviction above keeps the
    // table under kMaxTracked.
    Entry& entry = m_entries[requester];
    entry.lastSeen = now;
    decay(&entry, now);
    // While a block runs, even the right key is refused.
    if (entry.blockedUntil > now)
        return Verdict::Blocked;
    if (key == currentKey) {
        entry.wrong = 0;
        entry.lastAccepted = key;
        return Verdict::Accepted;
    }
    // Once an accepted key is renewed, a retransmission of it no longer equals currentKey. Without
    // this check it would count as wrong.
    if (key == entry.lastAccepted)
        return Verdict::Repeated;
    // The first miss starts the forgiveness clock; later misses do not push it back.
    if (entry.wrong == 0)
        entry.decayFrom = now;
    // The kMaxWrong-th miss (the fifth) resets the count and blocks the requester for kBlockMs,
    // ten minutes.
    if (++entry.wrong >= kMaxWrong) {
        entry.wrong = 0;
        entry.blockedUntil = now + kBlockMs;
    }
    return Verdict::Wrong;
}
