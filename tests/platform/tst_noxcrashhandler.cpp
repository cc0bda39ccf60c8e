#include <csignal>
#include <cstring>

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

private:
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
}

void TestNoxCrashHandler::crashWritesOneDump()
{
    QFETCH(QString, how);
    QFETCH(int, signal);
    QFETCH(QByteArray, address);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QProcess victim;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The sanitizer runtime would otherwise take these signals itself.
    env.insert("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_abort=0:allow_user_segv_handler=1");
    victim.setProcessEnvironment(env);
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
}

NOX_TEST_GUILESS_MAIN(TestNoxCrashHandler)
#include "tst_noxcrashhandler.moc"
