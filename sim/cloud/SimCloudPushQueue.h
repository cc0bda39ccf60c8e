#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class SimControlChannel;
class SimJournal;

// Pushes waiting on the relay, one queue per PC (user id and device id, the id compared
// without case). A PC's fetch takes everything waiting; with nothing waiting it is held
// until a push arrives or the hold time passes. Fetches run on the listener's worker
// threads, so holding one blocks only its own connection.
class SimCloudPushQueue
{
public:
    static constexpr int kDefaultHoldMs = 20000;
    static constexpr int kMaxHoldMs = 120000;
    // Oldest pushes are dropped beyond this, so a PC that never fetches cannot grow a queue
    // without bound.
    static constexpr int kMaxWaiting = 256;

    explicit SimCloudPushQueue(SimJournal* journal, int holdMs = kDefaultHoldMs);
    ~SimCloudPushQueue();
    SimCloudPushQueue(const SimCloudPushQueue&) = delete;
    SimCloudPushQueue& operator=(const SimCloudPushQueue&) = delete;

    // Queues push for the PC and wakes its held fetches. A missing "pushId" is added unless
    // addPushId is false. source says who sent it ("phone", "control"), for the journal.
    // Returns the push as queued.
    QJsonObject queue(int uid, const QString& deviceId, QJsonObject push, bool addPushId, const QString& source);

    // What waits for the PC, waiting up to the hold time when nothing does; empty when the
    // time passes or the peer stops. A push that arrives while several fetches of the PC are
    // held goes to each of them: one of them may be a connection the PC has given up, and
    // the PC drops the copies by "pushId".
    QJsonArray fetch(int uid, const QString& deviceId);

    // How the relay misbehaves the way real networks do (control command set-relay):
    // silentFetches: fetches are taken and never answered, as over a connection that died
    // without a reset (they end only at reset or stop; pushes stay waiting for a later
    // fetch); openedDelayMs: the phone's answer to an "OPEN" reaches the PC's queue that
    // much later; refused: "cmd" of msg/connect → the code the relay answers instead of
    // passing the message on.
    struct RelayBehaviour
    {
        bool silentFetches = false;
        int openedDelayMs = 0;
        QJsonObject refused;
    };
    RelayBehaviour relayBehaviour() const;
    // Queues push after delayMs on a thread of its own (at once when 0).
    void queueLater(int uid, const QString& deviceId, const QJsonObject& push, int delayMs);

    int holdMs() const;
    void setHoldMs(int ms);

    // "queues": per PC "uid", "deviceId", "waiting" (the pushes), "held" (fetches waiting)
    // and "delivered" (pushes handed out); only the PC's when uid (and deviceId) are given.
    QJsonObject status(std::optional<int> uid, const QString& deviceId) const;

    // Queues emptied, the hold time back to the start value; held fetches end with [].
    void reset();
    // Held fetches end with [] at once, later ones are not held: the peer is stopping.
    void shutdown();

    // queue-push, set-push-hold, pushes and set-relay.
    void addControlCommands(SimControlChannel& control);

private:
    struct Waiter
    {
        QJsonArray pushes;
        bool done = false;
    };
    struct Queue
    {
        int uid = 0;
        QString deviceId; // as the PC first sent it
        QList<QJsonObject> waiting;
        std::list<std::shared_ptr<Waiter>> held;
        qint64 delivered = 0;
    };
    using Key = std::pair<int, QString>;

    static Key keyOf(int uid, const QString& deviceId);
    Queue& queueOf(int uid, const QString& deviceId);
    QString nextPushId();
    void releaseAll();
    void journalEvent(const QString& event, int uid, const QString& deviceId, const QJsonObject& extra) const;

    SimJournal* m_journal;
    const int m_startHoldMs;
    const QString m_idPrefix; // differs between runs, so ids of an earlier run are not reused

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<Key, Queue> m_queues;
    int m_holdMs;
    std::uint64_t m_nextId = 1;
    bool m_stopping = false;
    RelayBehaviour m_relay;
    std::uint64_t m_generation = 0; // counts resets: silent fetches end at the next one
    std::vector<std::thread> m_later;
};
