/*
 * Wraps a single-shot precise timer that emits timeout with the device id given at construction
 * once kTimeoutMs has passed. start restarts a running window and stop cancels it.
 */
#include "ConnectTimer.h"

#include <QTimer>

ConnectTimer::ConnectTimer(const QString& deviceId, QObject* parent)
    : QObject(parent)
    , m_deviceId(deviceId)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer); // a user-visible deadline, not a poll
    m_timer->setInterval(kTimeoutMs);
    connect(m_timer, &QTimer::timeout, this, [this] { emit timeout(m_deviceId); });
}

void ConnectTimer::start()
{
    m_timer->start();
}

void ConnectTimer::stop()
{
    m_timer->stop();
}
