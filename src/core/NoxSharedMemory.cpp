#include "NoxSharedMemory.h"

#include <QDebug>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {

const char kSegmentKey[] = "NOX_SHARED_MEMORY_NAME";
const char kOwnerLockName[] = "/noxdisk-instance.lock";
constexpr int kSegmentBytes = 1;
constexpr int kAttachTries = 20;
constexpr int kAttachRetryMs = 50;

} // namespace

NoxSharedMemory::NoxSharedMemory()
{
    m_memory.setKey(QLatin1String(kSegmentKey));
}

NoxSharedMemory::~NoxSharedMemory()
{
    if (m_memory.isAttached())
        m_memory.detach();
}

bool NoxSharedMemory::setFlag(char value, char* previous)
{
    if (!m_memory.isAttached() || !m_memory.lock())
        return false;
    char* data = static_cast<char*>(m_memory.data());
    if (previous)
        *previous = data[0];
    data[0] = value;
    m_memory.unlock();
    return true;
}

QString NoxSharedMemory::ownerLockPath()
{
    // The runtime folder belongs to this user on this machine. The data folder does not: it
    // may be synced or on a network home, where another machine's lock would look alive
    // here for good.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        return QString();
    return dir + QLatin1String(kOwnerLockName);
}

bool NoxSharedMemory::checkAnotherInstance()
{
    m_handedOver = false;
    const QString lockPath = ownerLockPath();
    if (!lockPath.isEmpty()) {
        m_ownerLock = std::make_unique<QLockFile>(lockPath);
        m_ownerLock->setStaleLockTime(0); // stale only when its owner is gone
    }
    if (m_ownerLock && !m_ownerLock->tryLock(0) && m_ownerLock->error() == QLockFile::LockFailedError) {
        // A live copy holds the lock: hand over and leave. It may be between taking the lock
        // and creating the segment, so give it a moment.
        m_ownerLock.reset();
        for (int i = 0; i < kAttachTries; ++i) {
            if (m_memory.attach(QSharedMemory::ReadWrite)) {
                m_handedOver = setFlag(1);
                break;
            }
            QThread::msleep(kAttachRetryMs);
        }
        if (!m_handedOver)
            qWarning() << "NoxSharedMemory: a running copy holds" << lockPath << "but cannot be reached";
        return true;
    }
    if (m_ownerLock && !m_ownerLock->isLocked())
        m_ownerLock.reset(); // the lock cannot be used here; fall back to the segment alone
    const bool owner = m_ownerLock != nullptr;

    if (m_memory.attach(QSharedMemory::ReadWrite)) {
        if (!owner) {
            m_handedOver = setFlag(1);
            return true;
        }
        // We hold the lock, so the segment was left behind by a copy that crashed: take it.
        qDebug() << "NoxSharedMemory: taking over a segment left by a copy that ended abnormally";
    } else if (!m_memory.create(kSegmentBytes, QSharedMemory::ReadWrite)) {
        qDebug() << "NoxSharedMemory: no hand-over segment:" << m_memory.errorString();
        return false;
    }
    setFlag(0);
    return false;
}

void NoxSharedMemory::startCheckTimer()
{
    if (!m_checkTimer) {
        m_checkTimer = new QTimer(this);
        connect(m_checkTimer, &QTimer::timeout, this, &NoxSharedMemory::onCheckMemoryTimer);
    }
    m_checkTimer->start(kCheckIntervalMs);
}

void NoxSharedMemory::onCheckMemoryTimer()
{
    char previous = 0;
    if (!setFlag(0, &previous))
        return;
    if (previous == 1)
        emit anotherClient();
}
