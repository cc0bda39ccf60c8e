/*
 * Keeps a push queue for each PC, keyed by uid and lower-cased device id, and hands pushes to
 * long-poll fetches. queue gives a push to every fetch held for that PC, or otherwise appends it
 * to the waiting list and drops the oldest beyond kMaxWaiting. fetch takes all waiting pushes, or
 * parks a Waiter for up to m_holdMs until queue, reset or shutdown marks it done. One mutex guards
 * all state and one condition variable wakes held fetches, delayed pushes and silent fetches, with
 * m_generation letting reset and set-relay free the silent ones. Control commands queue pushes,
 * tune hold and relay behaviour, and report status, and journal events record queued, dropped and
 * delivered pushes.
 */
#include "SimCloudPushQueue.h"

#include <algorithm>
#include <chrono>

#include <QRandomGenerator>

#include "SimControlChannel.h"
#include "SimJournal.h"
#include "SimJson.h"

namespace {

// Collects each push's pushId in delivery order for the journal events.
QJsonArray pushIdsOf(const QJsonArray& pushes)
{
    QJsonArray ids;
    for (const QJsonValue& push : pushes)
        ids.append(push.toObject().value(QStringLiteral("pushId")));
    return ids;
}

// "uid" and "deviceId" of a control command; false (with the reason) when one is missing.
bool readPc(const QJsonObject& args, int* uid, QString* deviceId, QString* error)
{
    const std::optional<int> id = SimJson::intValue(args.value(QStringLiteral("uid")));
    const std::optional<QString> device = SimJson::stringValue(args.value(QStringLiteral("deviceId")));
    // An empty deviceId is refused too, since queueOf treats an empty deviceId as a queue whose
    // identity is not yet filled in.
    if (!id || !device || device->isEmpty()) {
        *error = QStringLiteral("needs the PC's \"uid\" (int) and \"deviceId\" (string)");
        return false;
    }
    *uid = *id;
    *deviceId = *device;
    return true;
}

} // namespace

// The id prefix is a random 32-bit number written as 8 zero-padded hex digits, so push ids from
// separate runs differ. holdMs is kept twice: once as the value reset restores, and once as the
// current hold.
SimCloudPushQueue::SimCloudPushQueue(SimJournal* journal, int holdMs)
    : m_journal(journal), m_startHoldMs(holdMs),
      m_idPrefix(QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))),
      m_holdMs(holdMs)
{
}

// shutdown marks held fetches done and wakes delayed pushes, which then return without queueing.
// The threads are swapped out under the lock but joined after it is released, because each thread
// needs m_mutex to finish.
SimCloudPushQueue::~SimCloudPushQueue()
{
    shutdown();
    std::vector<std::thread> later;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        later.swap(m_later);
    }
    for (std::thread& thread : later)
        thread.join();
}

SimCloudPushQueue::RelayBehaviour SimCloudPushQueue::relayBehaviour() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relay;
}

// A delay of 0 or less queues at once on the caller's thread. Otherwise one thread per push waits
// out the delay and records "phone" as the source. These threads are only joined by the
// destructor, and reset does not cancel them.
void SimCloudPushQueue::queueLater(int uid, const QString& deviceId, const QJsonObject& push, int delayMs)
{
    if (delayMs <= 0) {
        queue(uid, deviceId, push, true, QStringLiteral("phone"));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_later.emplace_back([this, uid, deviceId, push, delayMs] {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            // The predicate is rechecked after the notify_all of queue or reset, so only shutdown
            // ends the wait early. Returning true here means stopping, and the push is never
            // queued.
            if (m_wake.wait_until(lock, deadline, [this] { return m_stopping; }))
                return;
        }
        queue(uid, deviceId, push, true, QStringLiteral("phone"));
    });
}

// Lower-casing makes "AB12" and "ab12" share a queue.
SimCloudPushQueue::Key SimCloudPushQueue::keyOf(int uid, const QString& deviceId)
{
    return {uid, deviceId.toLower()};
}

// Must be called with m_mutex held. operator[] creates the queue on first use, and only then is
// the caller's spelling of deviceId recorded for status and the journal.
SimCloudPushQueue::Queue& SimCloudPushQueue::queueOf(int uid, const QString& deviceId)
{
    Queue& queue = m_queues[keyOf(uid, deviceId)];
    if (queue.deviceId.isEmpty()) {
        queue.uid = uid;
        queue.deviceId = deviceId;
    }
    return queue;
}

QString SimCloudPushQueue::nextPushId()
{
    // With m_nextId at 7 this gives "<prefix>-000007". The counter is padded to six digits and
    // simply grows wider past 999999.
    return QStringLiteral("%1-%2").arg(m_idPrefix).arg(m_nextId++, 6, 10, QLatin1Char('0'));
}

// When any fetch is held, the push goes straight to all held waiters and nothing is added to
// waiting. Journal writes happen after the lock is released. The push is returned with the id it
// was given.
QJsonObject SimCloudPushQueue::queue(int uid, const QString& deviceId, QJsonObject push, bool addPushId,
                                     const QString& source)
{
    QJsonArray dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A pushId that is already present is kept, so callers can choose their own.
        if (addPushId && !push.contains(QStringLiteral("pushId")))
            push.insert(QStringLiteral("pushId"), nextPushId());
        Queue& queue = queueOf(uid, deviceId);
        if (!queue.held.empty()) {
            for (const std::shared_ptr<Waiter>& waiter : queue.held) {
                waiter->pushes.append(push);
                waiter->done = true;
            }
            queue.held.clear();
            m_wake.notify_all();
        } else {
            queue.waiting.append(push);
            while (queue.waiting.size() > kMaxWaiting)
                dropped.append(queue.waiting.takeFirst().value(QStringLiteral("pushId")));
        }
    }
    journalEvent(QStringLiteral("pushQueued"), uid, deviceId,
                 QJsonObject{{QStringLiteral("source"), source}, {QStringLiteral("push"), push}});
    if (!dropped.isEmpty())
        journalEvent(QStringLiteral("pushDropped"), uid, deviceId, QJsonObject{{QStringLiteral("pushIds"), dropped}});
    return push;
}

QJsonArray SimCloudPushQueue::fetch(int uid, const QString& deviceId)
{
    QJsonArray pushes;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Queue& queue = queueOf(uid, deviceId);
        // A silent fetch returns nothing until reset, set-relay turning silence off, or shutdown.
        // It leaves waiting pushes in place, although queueOf has already created the queue.
        if (m_relay.silentFetches && !m_stopping) {
            // Taken and never answered: the PC must give up on its own.
            const std::uint64_t generation = m_generation;
            m_wake.wait(lock, [&] { return m_stopping || m_generation != generation; });
            return QJsonArray();
        }
        if (!queue.waiting.isEmpty()) {
            for (const QJsonObject& push : queue.waiting)
                pushes.append(push);
            queue.waiting.clear();
            queue.delivered += pushes.size();
        } else if (!m_stopping && m_holdMs > 0) {
            const auto waiter = std::make_shared<Waiter>();
            queue.held.push_back(waiter);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_holdMs);
            // The wait ends on timeout or when done is set. After a timeout, waiter->pushes is
            // empty.
            m_wake.wait_until(lock, deadline, [&waiter] { return waiter->done; });
            // A reset may have dropped the queue meanwhile: look it up again.
            const auto found = m_queues.find(keyOf(uid, deviceId));
            if (found != m_queues.end()) {
                // Removing the waiter matters after a timeout: left in held, it would swallow a
                // later push that no fetch reads. If a reset dropped the queue, nothing is counted
                // as delivered.
                found->second.held.remove(waiter);
                found->second.delivered += waiter->pushes.size();
            }
            pushes = waiter->pushes;
        }
    }
    if (!pushes.isEmpty())
        journalEvent(QStringLiteral("pushDelivered"), uid, deviceId,
                     QJsonObject{{QStringLiteral("pushIds"), pushIdsOf(pushes)}});
    return pushes;
}

int SimCloudPushQueue::holdMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holdMs;
}

// Out-of-range values are clamped, so -5 becomes 0. This only affects fetches that start later,
// since held ones keep their deadline.
void SimCloudPushQueue::setHoldMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdMs = std::clamp(ms, 0, kMaxHoldMs);
}

QJsonObject SimCloudPushQueue::status(std::optional<int> uid, const QString& deviceId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray queues;
    for (const auto& [key, queue] : m_queues) {
        // With no uid, every queue is listed. A deviceId filter applies only together with a uid
        // and is compared lower-cased.
        if (uid && (key.first != *uid || (!deviceId.isEmpty() && key.second != deviceId.toLower())))
            continue;
        QJsonArray waiting;
        for (const QJsonObject& push : queue.waiting)
            waiting.append(push);
        queues.append(QJsonObject{{QStringLiteral("uid"), queue.uid},
                                  {QStringLiteral("deviceId"), queue.deviceId},
                                  {QStringLiteral("waiting"), waiting},
                                  {QStringLiteral("held"), int(queue.held.size())},
                                  {QStringLiteral("delivered"), queue.delivered}});
    }
    return QJsonObject{{QStringLiteral("holdMs"), m_holdMs}, {QStringLiteral("queues"), queues}};
}

// Caller must hold m_mutex. Waiters are marked done with no pushes, so their fetches return empty.
void SimCloudPushQueue::releaseAll()
{
    for (auto& entry : m_queues) {
        for (const std::shared_ptr<Waiter>& waiter : entry.second.held)
            waiter->done = true;
        entry.second.held.clear();
    }
    m_wake.notify_all();
}

void SimCloudPushQueue::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Held fetches are released before the queues are cleared. When they look their queue up again
    // they find none, so nothing is counted for them.
    releaseAll();
    m_queues.clear();
    m_holdMs = m_startHoldMs;
    m_relay = RelayBehaviour();
    // Bumping the generation frees any silent fetches.
    ++m_generation;
    m_wake.notify_all();
}

void SimCloudPushQueue::shutdown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // After this, fetches neither hold nor go silent, and only return what is already waiting.
    m_stopping = true;
    releaseAll();
}

void SimCloudPushQueue::journalEvent(const QString& event, int uid, const QString& deviceId,
                                     const QJsonObject& extra) const
{
    // With no journal, events are skipped.
    if (!m_journal)
        return;
    QJsonObject entry{{QStringLiteral("transport"), QStringLiteral("event")},
                      {QStringLiteral("event"), event},
                      {QStringLiteral("uid"), uid},
                      {QStringLiteral("deviceId"), deviceId}};
    // Extra keys are inserted last, so they overwrite a base key with the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        entry.insert(it.key(), it.value());
    m_journal->append(entry);
}

void SimCloudPushQueue::addControlCommands(SimControlChannel& control)
{
    control.add(QStringLiteral("queue-push"), [this](const QJsonObject& args, QString* error) {
        int uid = 0;
        QString deviceId;
        if (!readPc(args, &uid, &deviceId, error))
            return QJsonObject();
        const QJsonValue push = args.value(QStringLiteral("push"));
        const QJsonValue addPushId = args.value(QStringLiteral("addPushId"));
        // "addPushId" is optional and defaults to true.
        if (!push.isObject() || (!addPushId.isUndefined() && !addPushId.isBool())) {
            *error = QStringLiteral("needs \"push\" (object); \"addPushId\" is a bool");
            return QJsonObject();
        }
        const QJsonObject queued =
            queue(uid, deviceId, push.toObject(), addPushId.toBool(true), QStringLiteral("control"));
        return QJsonObject{{QStringLiteral("push"), queued}};
    });
    control.add(QStringLiteral("set-push-hold"), [this](const QJsonObject& args, QString* error) {
        const std::optional<int> ms = SimJson::intValue(args.value(QStringLiteral("ms")));
        // Out-of-range values are refused here, whereas setHoldMs itself would clamp them.
        if (!ms || *ms < 0 || *ms > kMaxHoldMs) {
            *error = QStringLiteral("\"ms\" must be 0..%1").arg(kMaxHoldMs);
            return QJsonObject();
        }
        setHoldMs(*ms);
        return QJsonObject{{QStringLiteral("holdMs"), *ms}};
    });
    control.add(QStringLiteral("set-relay"), [this](const QJsonObject& args, QString* error) {
        const QJsonValue silent = args.value(QStringLiteral("silentFetches"));
        const QJsonValue delay = args.value(QStringLiteral("openedDelayMs"));
        const QJsonValue refused = args.value(QStringLiteral("refused"));
        const std::optional<int> delayMs = SimJson::intValue(delay);
        bool ok = (silent.isUndefined() || silent.isBool()) &&
                  (delay.isUndefined() || (delayMs && *delayMs >= 0 && *delayMs <= kMaxHoldMs)) &&
                  (refused.isUndefined() || refused.isObject());
        // An absent "refused" gives an empty object, so this loop is skipped. Otherwise every
        // value must be a non-zero int.
        for (const QJsonValue& code : refused.toObject())
            ok = ok && SimJson::intValue(code) && *SimJson::intValue(code) != 0;
        if (!ok) {
            *error = QStringLiteral("\"silentFetches\" is a bool, \"openedDelayMs\" 0..%1, \"refused\" an object of "
                                    "\"cmd\" → non-zero code")
                         .arg(kMaxHoldMs);
            return QJsonObject();
        }
        // Fields that were not given keep their current values, and the reply reports the whole
        // behaviour.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (silent.isBool()) {
            m_relay.silentFetches = silent.toBool();
            if (!m_relay.silentFetches) {
                ++m_generation; // the silent ones stay dead for the PC, but free their workers
                m_wake.notify_all();
            }
        }
        if (delayMs)
            m_relay.openedDelayMs = *delayMs;
        // The given object replaces the previous refused map entirely.
        if (refused.isObject())
            m_relay.refused = refused.toObject();
        return QJsonObject{{QStringLiteral("silentFetches"), m_relay.silentFetches},
                           {QStringLiteral("openedDelayMs"), m_relay.openedDelayMs},
                           {QStringLiteral("refused"), m_relay.refused}};
    });
    control.add(QStringLiteral("pushes"), [this](const QJsonObject& args, QString* error) {
        const QJsonValue uid = args.value(QStringLiteral("uid"));
        const QJsonValue deviceId = args.value(QStringLiteral("deviceId"));
        // A deviceId without a uid is refused. With neither given, status lists every queue.
        if ((!uid.isUndefined() && !SimJson::intValue(uid)) || (!deviceId.isUndefined() && !deviceId.isString()) ||
            (uid.isUndefined() && !deviceId.isUndefined())) {
            *error = QStringLiteral("\"uid\" is an int, \"deviceId\" a string that needs \"uid\"");
            return QJsonObject();
        }
        return status(SimJson::intValue(uid), deviceId.toString());
    });
}
