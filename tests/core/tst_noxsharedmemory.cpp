#include <csignal>

#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

#include "NoxSharedMemory.h"
#include "NoxTestHome.h"
#include "NoxUtils.h"

// Single instance across real processes of the program.
class TestNoxSharedMemory : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void secondStartHandsOver();
    void quickStartsAreCoalesced();
    void crashedOwnerDoesNotBlockLaterStarts();
    void startsWithoutWindowSystem();
    void lockInTheDataFolderDoesNotBlock();
    void unreachableRunningCopyIsReported();

private:
    static int runSecondCopy();
    static bool waitForOutput(QProcess& process, const QByteArray& text, int timeoutMs);
};

namespace {
const QByteArray kHandOverLine = "anotherClient";
const QByteArray kFirstCopyLine = "running as the first copy";
}

int TestNoxSharedMemory::runSecondCopy()
{
    QProcess second;
    second.start(NoxTestHome::binary("noxdisk"), QStringList());
    if (!second.waitForFinished(15000)) {
        second.kill();
        second.waitForFinished();
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -2;
}

bool TestNoxSharedMemory::waitForOutput(QProcess& process, const QByteArray& text, int timeoutMs)
{
    QByteArray seen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        process.waitForReadyRead(100);
        seen += process.readAllStandardError();
        if (seen.contains(text))
            return true;
    }
    return false;
}

void TestNoxSharedMemory::cleanup()
{
    NoxSharedMemory::destroyInstance();
}

void TestNoxSharedMemory::secondStartHandsOver()
{
    NoxSharedMemory* first = NoxSharedMemory::instance();
    QVERIFY(!first->checkAnotherInstance());
    first->startCheckTimer();
    QSignalSpy spy(first, &NoxSharedMemory::anotherClient);

    QCOMPARE(runSecondCopy(), 0);
    QElapsedTimer sinceExit;
    sinceExit.start();
    QVERIFY(spy.wait(3000));
    QVERIFY2(sinceExit.elapsed() < 1500, qPrintable(QString::number(sinceExit.elapsed())));
    QCOMPARE(spy.count(), 1);
    // The flag was consumed: no second signal without a new start.
    QVERIFY(!spy.wait(1500));
}

void TestNoxSharedMemory::quickStartsAreCoalesced()
{
    NoxSharedMemory* first = NoxSharedMemory::instance();
    QVERIFY(!first->checkAnotherInstance());
    first->startCheckTimer();
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    connect(first, &NoxSharedMemory::anotherClient, this, [&] { times << clock.elapsed(); });

    for (int i = 0; i < 3; ++i)
        QCOMPARE(runSecondCopy(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!times.isEmpty(), 3000);
    QTest::qWait(1500);
    // Once or more, but never two signals within one check period.
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 1] >= 900, qPrintable(QString::number(times[i] - times[i - 1])));
    QVERIFY(times.size() <= 1 + clock.elapsed() / NoxSharedMemory::kCheckIntervalMs);
}

void TestNoxSharedMemory::crashedOwnerDoesNotBlockLaterStarts()
{
    const QString program = NoxTestHome::binary("noxdisk");
    QProcess owner;
    owner.start(program, QStringList());
    QVERIFY(owner.waitForStarted());
    QVERIFY2(waitForOutput(owner, kFirstCopyLine, 15000), "the first copy did not come up");
    // It is the running copy once a second start hands over to it.
    QCOMPARE(runSecondCopy(), 0);
    QVERIFY2(waitForOutput(owner, kHandOverLine, 5000), "the first copy never saw the hand-over");

    ::kill(pid_t(owner.processId()), SIGKILL);
    QVERIFY(owner.waitForFinished(5000));

    // The segment survives its killed owner; a new start must still run as the first copy.
    QProcess next;
    next.start(program, QStringList());
    QVERIFY(next.waitForStarted());
    QVERIFY2(waitForOutput(next, kFirstCopyLine, 15000), "a start after a crashed owner did not run as the first copy");
    QCOMPARE(runSecondCopy(), 0);
    QVERIFY2(waitForOutput(next, kHandOverLine, 5000), "the new first copy did not receive the hand-over");
    // A request to end from outside quits the event loop: a normal exit with code 0.
    next.terminate();
    QVERIFY2(next.waitForFinished(10000), "SIGTERM did not end the program");
    QCOMPARE(next.exitStatus(), QProcess::NormalExit);
    QCOMPARE(next.exitCode(), 0);
}

void TestNoxSharedMemory::startsWithoutWindowSystem()
{
    // A server without a desktop: the program must come up, not abort in the Qt platform.
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    program.setProcessEnvironment(env);
    program.start(NoxTestHome::binary("noxdisk"), QStringList());
    QVERIFY(program.waitForStarted());
    QVERIFY2(waitForOutput(program, kFirstCopyLine, 15000), "the program did not come up without a display");
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TestNoxSharedMemory::lockInTheDataFolderDoesNotBlock()
{
    // The data folder may be synced or on a network home: there another machine's running
    // copy leaves its lock, which looks alive from here for good.
    const QString dataDir = NoxUtils::dataDir();
    QVERIFY(QDir().mkpath(dataDir));
    for (const QString& name : {QStringLiteral(".noxdisk-instance.lock"), QStringLiteral("noxdisk-instance.lock")}) {
        QFile lock(dataDir + QLatin1Char('/') + name);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write("1\nnoxdisk\nanother-machine.example\n");
    }
    QProcess program;
    program.start(NoxTestHome::binary("noxdisk"), QStringList());
    QVERIFY(program.waitForStarted());
    QVERIFY2(waitForOutput(program, kFirstCopyLine, 15000), "a lock of another machine kept the program from starting");
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
}

void TestNoxSharedMemory::unreachableRunningCopyIsReported()
{
    // A live copy holds the lock, but its hand-over segment is gone: the start cannot bring
    // it to the front, and must say so instead of ending as if it had.
    const QString lockPath = NoxSharedMemory::ownerLockPath();
    QVERIFY(!lockPath.isEmpty());
    QVERIFY2(lockPath.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")), qPrintable(lockPath));
    QLockFile held(lockPath);
    QVERIFY(held.tryLock(0));

    QProcess second;
    second.start(NoxTestHome::binary("noxdisk"), QStringList());
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QByteArray said = second.readAllStandardError();
    QVERIFY2(said.contains("does not respond"), said.constData());
    QVERIFY(!said.contains(kFirstCopyLine));
}

NOX_TEST_GUILESS_MAIN(TestNoxSharedMemory)
#include "tst_noxsharedmemory.moc"
