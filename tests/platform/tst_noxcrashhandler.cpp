#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QtTest>

#include "NoxCrashHandler.h"
#include "NoxTestHome.h"

class TestNoxCrashHandler : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void messageText_data();
    void messageText();
    void messageTruncatesSafely();
    void crashWritesOneDump_data();
    void crashWritesOneDump();
    void secondFaultWaitsForTheDump();

private:
    static QProcessEnvironment victimEnvironment();
    // What thread tid of process pid is blocked in, as the number of the system call; -1
    // when it is not blocked in one (or is gone).
    static long blockedIn(qint64 pid, long tid);
    QDir dumpDir() const { return QDir(NoxTestHome::current().dataDir() + QStringLiteral("/dump")); }
};

void TestNoxCrashHandler::init()
{
    // Each crash starts without the data folder, so the handler has to create it.
    QDir(NoxTestHome::current().dataDir()).removeRecursively();
}

void TestNoxCrashHandler::messageText_data()
{
    QTest::addColumn<quint64>("code");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<QString>("text");
    QTest::newRow("segv") << quint64(11) << quint64(0x7ffd1234abcdULL)
                          << QStringLiteral("程序发生异常错误\n错误代码: b, 错误地址: 7ffd1234abcd");
    QTest::newRow("zero address") << quint64(6) << quint64(0) << QStringLiteral("程序发生异常错误\n错误代码: 6, 错误地址: 0");
    QTest::newRow("windows-like code") << quint64(0xC0000005ULL) << quint64(0xDEADBEEFULL)
                                       << QStringLiteral("程序发生异常错误\n错误代码: c0000005, 错误地址: deadbeef");
    QTest::newRow("largest") << ~quint64(0) << ~quint64(0)
                             << QStringLiteral("程序发生异常错误\n错误代码: ffffffffffffffff, 错误地址: ffffffffffffffff");
}

void TestNoxCrashHandler::messageText()
{
    QFETCH(quint64, code);
    QFETCH(quint64, address);
    QFETCH(QString, text);
    QCOMPARE(NoxCrashHandler::messageText(code, address), text);
    QCOMPARE(NoxCrashHandler::messageTitle(), QStringLiteral("程序崩溃"));
}

void TestNoxCrashHandler::messageTruncatesSafely()
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    const std::size_t n = NoxCrashHandler::formatMessage(buf, sizeof buf, 11, 0x1234);
    QCOMPARE(n, std::size_t(7));
    QCOMPARE(buf[7], '\0');
    QCOMPARE(NoxCrashHandler::formatMessage(buf, 0, 11, 0x1234), std::size_t(0));
}

void TestNoxCrashHandler::crashWritesOneDump_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("bad write") << "segv" << int(SIGSEGV) << QByteArray("fault address: 0x10\n");
    QTest::newRow("abort") << "abort" << int(SIGABRT) << QByteArray("fault address: 0x");
    QTest::newRow("SIGSEGV from outside") << "wait" << int(SIGSEGV) << QByteArray("fault address: 0x");
    QTest::newRow("SIGBUS from outside") << "wait" << int(SIGBUS) << QByteArray("fault address: 0x");
    // A new thread has no alternate stack unless the handler gives it one.
    QTest::newRow("stack overflow on a worker thread")
        << "thread-overflow" << int(SIGSEGV) << QByteArray("fault address: 0x");
}

void TestNoxCrashHandler::crashWritesOneDump()
{
    QFETCH(QString, how);
    QFETCH(int, signal);
    QFETCH(QByteArray, address);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QProcess victim;
    victim.setProcessEnvironment(victimEnvironment());
    victim.start(NoxTestHome::binary("nox_crash_victim"), {how});
    QVERIFY(victim.waitForStarted());
    if (how == "wait") {
        QVERIFY(victim.waitForReadyRead(15000));
        ::kill(pid_t(victim.processId()), signal);
    }
    QVERIFY2(victim.waitForFinished(15000), "the crashed process hangs");
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    QCOMPARE(victim.exitStatus(), QProcess::CrashExit);

    const QStringList dumps = dumpDir().entryList({"*.dmp"}, QDir::Files);
    QCOMPARE(dumps.size(), 1);
    const QDateTime stamp = QDateTime::fromString(dumps.first().chopped(4), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QVERIFY2(stamp.isValid(), qPrintable(dumps.first()));
    QVERIFY2(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after,
             qPrintable(dumps.first() + " not in local time of the crash"));

    QFile dump(dumpDir().filePath(dumps.first()));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QByteArray content = dump.readAll();
    QVERIFY2(content.contains("signal: " + QByteArray::number(signal)), content.constData());
    QVERIFY2(content.contains(address), content.constData());
    QVERIFY(content.contains("backtrace:\n"));
    QVERIFY2(content.count('\n') > 8, "the backtrace is missing");
    QVERIFY2(content.endsWith("end of dump\n"), "the dump was cut short");
}

QProcessEnvironment TestNoxCrashHandler::victimEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The sanitizer runtime would otherwise take these signals itself, and give every thread
    // an alternate stack of its own.
    env.insert("ASAN_OPTIONS",
               "handle_segv=0:handle_sigbus=0:handle_abort=0:allow_user_segv_handler=1:use_sigaltstack=0");
    return env;
}

long TestNoxCrashHandler::blockedIn(qint64 pid, long tid)
{
    QFile file(QStringLiteral("/proc/%1/task/%2/syscall").arg(pid).arg(tid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long call = file.readAll().split(' ').value(0).trimmed().toLong(&ok);
    return ok ? call : -1;
}

void TestNoxCrashHandler::secondFaultWaitsForTheDump()
{
    // The dump goes into a pipe that nobody reads yet, so the first fault's handler is held
    // in the middle of its work while a second thread faults. Pipes wait for every name the
    // dump could get in the next seconds.
    QDir dir = dumpDir();
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    const QDateTime start = QDateTime::currentDateTime();
    QStringList pipes;
    for (int s = -2; s <= 30; ++s) {
        const QString path =
            dir.filePath(start.addSecs(s).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + QStringLiteral(".dmp"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        pipes << path;
    }

    QProcess victim;
    victim.setProcessEnvironment(victimEnvironment());
    victim.start(NoxTestHome::binary("nox_crash_victim"), {QStringLiteral("two-threads")});
    QVERIFY(victim.waitForStarted());
    // The victim says which thread faults second once the first one waits on the pipe.
    QVERIFY(victim.waitForReadyRead(15000));
    const QByteArray line = victim.readLine().trimmed();
    QVERIFY2(line.startsWith("second "), line.constData());
    const long second = line.mid(7).toLong();
    // That thread is handled now: it waits for the dump, or the process is already gone.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const long call = blockedIn(victim.processId(), second);
            return victim.state() == QProcess::NotRunning || call == SYS_clock_nanosleep || call == SYS_nanosleep;
        },
        10000));

    // Now let the first handler write.
    QList<int> readers;
    for (const QString& path : pipes)
        readers << ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (victim.state() != QProcess::NotRunning)
        QVERIFY2(victim.waitForFinished(45000), "the crashed process hangs");
    QCOMPARE(victim.exitStatus(), QProcess::CrashExit);
    QList<QByteArray> dumps;
    for (int fd : readers) {
        QByteArray content;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            content.append(buf, int(n));
        ::close(fd);
        if (!content.isEmpty())
            dumps << content;
    }
    for (const QString& path : pipes)
        QFile::remove(path);
    QCOMPARE(dumps.size(), 1);
    QVERIFY2(dumps.first().contains("fault address: 0x10\n"), dumps.first().constData());
    QVERIFY2(dumps.first().endsWith("end of dump\n"), dumps.first().constData());
    // Nothing else was written beside it.
    QCOMPARE(dir.entryList({QStringLiteral("*.dmp")}, QDir::Files).size(), 0);
}

NOX_TEST_GUILESS_MAIN(TestNoxCrashHandler)
#include "tst_noxcrashhandler.moc"
