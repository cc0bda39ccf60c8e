#pragma once

#include <memory>

#include <QObject>
#include <QSharedMemory>
#include <QString>

#include "NoxSingleton.h"

class QLockFile;
class QTimer;

// Keeps NoxDisk to one copy per user. A second start sets the one-byte hand-over flag and
// exits; the running copy polls the flag every second and emits anotherClient().
class NoxSharedMemory : public QObject
{
    Q_OBJECT
public:
    static NoxSharedMemory* instance() { return NoxSingleton<NoxSharedMemory>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxSharedMemory>::destroyInstance(); }
    ~NoxSharedMemory() override;

    static constexpr int kCheckIntervalMs = 1000;

    // True if another copy runs; false if this copy is the first.
    bool checkAnotherInstance();
    // After checkAnotherInstance() returned true: whether the running copy was told. False
    // when a copy holds the lock but its hand-over segment cannot be reached.
    bool handedOver() const { return m_handedOver; }
    // The lock a running copy holds for its whole life, in the user's runtime folder of
    // this machine; empty when there is none.
    static QString ownerLockPath();
    void startCheckTimer();

signals:
    void anotherClient();

public slots:
    void onCheckMemoryTimer();

private:
    friend class NoxSingleton<NoxSharedMemory>;
    NoxSharedMemory();
    bool setFlag(char value, char* previous = nullptr);

    QSharedMemory m_memory;
    // Held by the running copy for its whole life. Unlike the segment, the lock is seen as
    // free once its owner has died, so a crashed copy never blocks later starts.
    std::unique_ptr<QLockFile> m_ownerLock;
    QTimer* m_checkTimer = nullptr;
    bool m_handedOver = false;
};
