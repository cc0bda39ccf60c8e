/*
 * Runs the real noxdisk-cli binary end to end against a phone peer process and checks the results
 * from outside: exit status, standard error and output, the files in the peer's storage and in
 * local folders, the peer's journal of requests, and the transfer list shown by `transfers
 * --json`. The peer is started once for the whole case with a storage folder under a temporary
 * directory. Before each test, init() resets the peer, clears its journal, and rebuilds both the
 * phone-side and local fixtures. Each test then either runs the CLI to completion through cli(),
 * or starts it in the background through startCli() so it can be killed, terminated or run beside
 * a lock. Background processes are collected in m_running and deleted in cleanup().
 */
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include "NoxFileDownloadInfo.h"
#include "NoxPeerProcess.h"
#include "NoxSharedMemory.h"
#include "NoxTestFiles.h"
#include "NoxTestHome.h"
#include "NoxTransferListFile.h"

namespace {

// The result of one CLI run. The defaults of -1 and CrashExit stay in place when the run did not
// end in time, so a timed-out run fails every exit-code check.
struct CliRun
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

// A file that cannot be opened yields a fixed marker instead of empty bytes. An absent file
// therefore differs from an empty one, and it never matches real content in a comparison.
QByteArray fileContent(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

using NoxTestFiles::randomBytes;
using NoxTestFiles::writeFile;

} // namespace

// noxdisk-cli as users and scripts run it: the real program against the phone peer, with a
// home of its own (the test's), checked on its exit status, its words and what the phone's
// storage, the local folders and the phone's journal show afterwards.
class TestNoxCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void commandsChangeThePhone_data();
    void commandsChangeThePhone();
    void failuresAreReported_data();
    void failuresAreReported();
    void listingsAsJsonAndText();
    void transfersRefuseWhileTheProgramRuns_data();
    void transfersRefuseWhileTheProgramRuns();
    void listingBesideTheProgramKeepsItsConnection();
    void downloadKeepsOrOverwrites_data();
    void downloadKeepsOrOverwrites();
    void failedTransfersAreNamed_data();
    void failedTransfersAreNamed();
    void killedDownloadResumes_data();
    void killedDownloadResumes();
    void killedUploadResumes_data();
    void killedUploadResumes();
    void programRefusesToStartDuringATransfer();

private:
    // Runs the CLI to the end with the test home's environment. Unless withPhone is false, it puts
    // "--phone <peer address>" in front of the arguments. It waits up to timeoutMs, 60 s by
    // default.
    CliRun cli(const QStringList& arguments, bool withPhone = true, int timeoutMs = 60000);
    // Starts the CLI in the background against the peer and returns at once. The caller waits,
    // kills or terminates it. The process is owned by m_running.
    QProcess* startCli(const QStringList& arguments);
    // Builds a loopback address from the port the peer reports for "http".
    QString phoneAddress() const { return QStringLiteral("127.0.0.1:%1").arg(m_phone.port(QStringLiteral("http"))); }
    QString expand(QString text) const;
    QString resolve(const QString& place) const;
    // True only when the peer's answer has a code of 0. A missing or non-integer code reads as -1
    // and counts as failure.
    bool control(const QString& command, const QJsonObject& args = {});
    QList<QJsonObject> journalFor(const QString& path);
    // Polls the size of a file until it reaches atLeast bytes, or returns false after timeoutMs.
    bool waitForPartial(const QString& path, qint64 atLeast, int timeoutMs);

    // Holds both the phone storage ("phone") and the per-test local folders ("local"), so
    // everything is removed with the directory.
    QTemporaryDir m_dir;
    // Started once in initTestCase() and shared by every test. Per-test state is reset through
    // control() and clearJournal().
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    // Root of the peer's storage. Each category is a subfolder named by its number, such as "9" or
    // "11".
    QString m_storage;
    // The current test function's local folder, rebuilt in init().
    QString m_local;
    // Background CLI processes from startCli(), deleted in cleanup().
    QList<QProcess*> m_running;
};

void TestNoxCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Checks for the CLI binary before starting the peer, so a missing build fails here and not in
    // every test.
    QVERIFY(QFileInfo::exists(NoxTestHome::binary(QStringLiteral("noxdisk-cli"))));
    m_storage = m_dir.path() + QStringLiteral("/phone");
    // On failure, the peer's errorString is shown.
    QVERIFY2(m_phone.start({QStringLiteral("--storage"), m_storage}), qPrintable(m_phone.errorString()));
}

void TestNoxCli::init()
{
    // Resets the peer and empties its journal before every test. This keeps journal checks such as
    // journalFor() and waitForJournal() to this test's own requests.
    QVERIFY(control(QStringLiteral("reset")));
    QVERIFY(m_phone.clearJournal());
    // Wipes and recreates categories 9 and 11 empty, so renames, moves and deletions from the
    // previous test do not carry over.
    for (const QString& category : {QStringLiteral("9"), QStringLiteral("11")}) {
        QDir dir(m_storage + QLatin1Char('/') + category);
        QVERIFY(dir.removeRecursively());
        QVERIFY(QDir().mkpath(dir.path()));
    }
    // a.txt is 6 bytes ("hello\n"). The listing test expects exactly that size.
    QVERIFY(writeFile(m_storage + QStringLiteral("/9/Docs/a.txt"), "hello\n"));
    QVERIFY(writeFile(m_storage + QStringLiteral("/9/Docs/sub/b.txt"), "below\n"));
    // big.bin is 200000 bytes from randomBytes, large enough to be a real transfer.
    QVERIFY(writeFile(m_storage + QStringLiteral("/9/big.bin"), randomBytes(200000, 7)));
    // The folder is named after the test function, so all data rows of one test share a path. It
    // is removed and recreated for each row.
    m_local = m_dir.path() + QStringLiteral("/local/") + QString::fromLatin1(QTest::currentTestFunction());
    QVERIFY(QDir(m_local).removeRecursively());
    QVERIFY(QDir().mkpath(m_local));
    QVERIFY(writeFile(m_local + QStringLiteral("/up.txt"), "from the PC\n"));
    QVERIFY(writeFile(m_local + QStringLiteral("/tree/x/y.txt"), "deep\n"));
    QVERIFY(writeFile(m_local + QStringLiteral("/tree/top.txt"), "top\n"));
    QVERIFY(QDir().mkpath(m_local + QStringLiteral("/into")));
    // Removes the transfer list so that `transfers` only shows records made by this test. The
    // result is ignored because the file may not exist.
    QFile::remove(NoxTransferListFile::defaultPath());
}

void TestNoxCli::cleanup()
{
    // A transfer still running is killed.
    qDeleteAll(m_running);
    m_running.clear();
}

CliRun TestNoxCli::cli(const QStringList& arguments, bool withPhone, int timeoutMs)
{
    QProcess process;
    QProcessEnvironment env = NoxTestHome::current().environment();
    // NOXDISK_PHONE is removed so the phone comes only from --phone. Without --phone the run has
    // no phone at all, which is the "no phone given" case.
    env.remove(QStringLiteral("NOXDISK_PHONE"));
    process.setProcessEnvironment(env);
    QStringList all = arguments;
    // The --phone option goes before the command and its arguments.
    if (withPhone)
        all = QStringList{QStringLiteral("--phone"), phoneAddress()} + all;
    process.start(NoxTestHome::binary(QStringLiteral("noxdisk-cli")), all);
    CliRun run;
    // On timeout the process is killed and reaped. err gets a marker that QVERIFY2 messages print,
    // while exitCode stays -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = "<did not end>";
        return run;
    }
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    // Both channels are read only after the process has finished, and they are kept apart, so
    // stdout and stderr can be checked separately.
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QProcess* TestNoxCli::startCli(const QStringList& arguments)
{
    // Allocated on the heap so it outlives this call. The test and cleanup() decide when it ends.
    auto* process = new QProcess;
    m_running << process;
    // The CLI's stderr goes straight to the test's own stderr. stdout is still captured by the
    // QProcess.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(NoxTestHome::binary(QStringLiteral("noxdisk-cli")),
                   QStringList{QStringLiteral("--phone"), phoneAddress()} + arguments);
    return process;
}

QString TestNoxCli::expand(QString text) const
{
    // Replaces every "@L" with the local folder. For example, "@L/up.txt" becomes
    // "<m_local>/up.txt".
    return text.replace(QStringLiteral("@L"), m_local);
}

// "P:<category>/<path>" on the phone, "L:<path>" below the test's local folder.
QString TestNoxCli::resolve(const QString& place) const
{
    // Any prefix other than "P:" is treated as local. Either way the first two characters are
    // dropped. For example, "P:9/Docs/c.txt" becomes "<m_storage>/9/Docs/c.txt" and "L:up.txt"
    // becomes "<m_local>/up.txt".
    if (place.startsWith(QLatin1String("P:")))
        return m_storage + QLatin1Char('/') + place.mid(2);
    return m_local + QLatin1Char('/') + place.mid(2);
}

bool TestNoxCli::control(const QString& command, const QJsonObject& args)
{
    return m_phone.control(command, args).value(QStringLiteral("code")).toInt(-1) == 0;
}

QList<QJsonObject> TestNoxCli::journalFor(const QString& path)
{
    QList<QJsonObject> found;
    // Keeps only entries whose "path" matches exactly, in journal order.
    for (const QJsonObject& entry : m_phone.journal()) {
        if (entry.value(QStringLiteral("path")).toString() == path)
            found << entry;
    }
    return found;
}

bool TestNoxCli::waitForPartial(const QString& path, qint64 atLeast, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // A file that does not exist yet has size 0, so polling simply goes on. qWait keeps events
    // flowing between checks.
    while (clock.elapsed() < timeoutMs) {
        if (QFileInfo(path).size() >= atLeast)
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Each row gives the CLI arguments (which may contain "@L") and lists of places in resolve()
// syntax: places that must exist, places that must be gone, and pairs that must hold equal bytes.
void TestNoxCli::commandsChangeThePhone_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("gone");
    // "<place>=<place>": the two hold the same bytes afterwards.
    QTest::addColumn<QStringList>("same");

    // "9" names the category by number. The next row names it as "phone" and expects the folder to
    // appear in category 9.
    QTest::newRow("mkdir") << QStringList{"mkdir", "9", "/Docs/New"} << QStringList{"P:9/Docs/New"} << QStringList{}
                           << QStringList{};
    QTest::newRow("mkdir, category by name") << QStringList{"mkdir", "phone", "/ByName"} << QStringList{"P:9/ByName"}
                                             << QStringList{} << QStringList{};
    QTest::newRow("rename") << QStringList{"rename", "9", "/Docs/a.txt", "c.txt"} << QStringList{"P:9/Docs/c.txt"}
                            << QStringList{"P:9/Docs/a.txt"} << QStringList{};
    // a.txt is listed as present to show that only the named entries go: removing /Docs/sub must
    // leave its sibling in place.
    QTest::newRow("rm, two entries") << QStringList{"rm", "9", "/Docs/sub", "/big.bin"} << QStringList{"P:9/Docs/a.txt"}
                                     << QStringList{"P:9/Docs/sub", "P:9/big.bin"} << QStringList{};
    QTest::newRow("mv, two entries") << QStringList{"mv", "9", "/Docs/a.txt", "/big.bin", "/Docs/sub"}
                                     << QStringList{"P:9/Docs/sub/a.txt", "P:9/Docs/sub/big.bin"}
                                     << QStringList{"P:9/Docs/a.txt", "P:9/big.bin"} << QStringList{};
    // Moves /Docs from category 9 to the root of category 11. The whole tree, down to sub/b.txt,
    // must arrive in category 11.
    QTest::newRow("mv into another category")
        << QStringList{"mv", "--to-category", "11", "9", "/Docs", "/"} << QStringList{"P:11/Docs/sub/b.txt"}
        << QStringList{"P:9/Docs"} << QStringList{};
    QTest::newRow("upload file") << QStringList{"upload", "@L/up.txt", "9", "/Docs"} << QStringList{}
                                 << QStringList{} << QStringList{"P:9/Docs/up.txt=L:up.txt"};
    QTest::newRow("upload folder and file")
        << QStringList{"upload", "@L/tree", "@L/up.txt", "9", "/"} << QStringList{} << QStringList{}
        << QStringList{"P:9/tree/x/y.txt=L:tree/x/y.txt", "P:9/tree/top.txt=L:tree/top.txt", "P:9/up.txt=L:up.txt"};
    // A downloaded folder is recreated under the destination with its own name, and a file lands
    // directly in it: /Docs becomes into/Docs and /big.bin becomes into/big.bin.
    QTest::newRow("download folder and file")
        << QStringList{"download", "9", "/Docs", "/big.bin", "@L/into"} << QStringList{} << QStringList{}
        << QStringList{"P:9/Docs/a.txt=L:into/Docs/a.txt", "P:9/Docs/sub/b.txt=L:into/Docs/sub/b.txt",
                       "P:9/big.bin=L:into/big.bin"};
}

void TestNoxCli::commandsChangeThePhone()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, present);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, same);
    // "@L" in the arguments is expanded only now, because m_local is set in init(), after the data
    // rows are built.
    for (QString& a : arguments)
        a = expand(a);
    const CliRun run = cli(arguments);
    // Both a normal exit and code 0 are required. A crash with code 0 would not pass.
    QVERIFY2(run.exitStatus == QProcess::NormalExit && run.exitCode == 0, run.err.constData());
    // A successful run must not print any "noxdisk-cli:" line, which is the prefix the failure
    // tests expect on errors.
    QVERIFY2(!run.err.contains("noxdisk-cli:"), run.err.constData());
    for (const QString& place : present)
        QVERIFY2(QFileInfo::exists(resolve(place)), qPrintable(place));
    for (const QString& place : gone)
        QVERIFY2(!QFileInfo::exists(resolve(place)), qPrintable(place));
    for (const QString& pair : same) {
        // The left side of "=" is checked against the right side. The right side is the local side
        // in download rows, so the partial-file check below looks beside it.
        const QStringList sides = pair.split(QLatin1Char('='));
        QCOMPARE(fileContent(resolve(sides.at(0))), fileContent(resolve(sides.at(1))));
    }
    // No temporary file is left beside a download.
    for (const QString& pair : same)
        QVERIFY(!QFileInfo::exists(resolve(pair.section(QLatin1Char('='), 1)) +
                                   QLatin1String(NoxFileDownloadInfo::kPartialSuffix)));
    // The PC said good-bye: no program runs here to keep the connection for.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/msg/disconnDisk")), 3000));
}

// Exit codes expected by the rows: 1 when an operation fails on the phone or locally, 2 for usage
// errors and missing settings, and 3 when the phone cannot be reached or the hand-shake fails.
// Messages are matched as substrings, with "@L" and "@P" expanded.
void TestNoxCli::failuresAreReported_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("phone"); // "peer", "none" or "closed" (a port nothing listens on)
    QTest::addColumn<QJsonObject>("phoneSwitch"); // set-endpoint arguments, when not empty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QJsonObject none;
    // "none" as phoneSwitch leaves the peer's endpoints as init() left them.
    QTest::newRow("ls missing folder") << QStringList{"ls", "9", "/nope"} << "peer" << none << 1
                                       << "no such file or folder: /nope (category 9)";
    QTest::newRow("download missing file") << QStringList{"download", "9", "/Docs/nope.txt", "@L"} << "peer" << none << 1
                                           << "no such file or folder: /Docs/nope.txt (category 9)";
    QTest::newRow("download missing folder") << QStringList{"download", "9", "/nope/x", "@L"} << "peer" << none << 1
                                             << "no such file or folder: /nope/x (category 9)";
    QTest::newRow("download into missing local folder")
        << QStringList{"download", "9", "/big.bin", "@L/nope"} << "peer" << none << 1
        << "no such file or folder: @L/nope";
    QTest::newRow("upload missing local file") << QStringList{"upload", "@L/nope.txt", "9", "/"} << "peer" << none << 1
                                               << "no such file or folder: @L/nope.txt";
    QTest::newRow("upload into missing folder") << QStringList{"upload", "@L/up.txt", "9", "/nope"} << "peer" << none
                                                << 1 << "no such folder: /nope (category 9)";
    QTest::newRow("mkdir below missing folder") << QStringList{"mkdir", "9", "/nope/new"} << "peer" << none << 1
                                                << "no such file or folder: /nope (category 9)";
    QTest::newRow("mkdir existing") << QStringList{"mkdir", "9", "/Docs"} << "peer" << none << 1
                                    << "already exists: /Docs (category 9)";
    QTest::newRow("rename missing") << QStringList{"rename", "9", "/nope", "x"} << "peer" << none << 1
                                    << "no such file or folder: /nope (category 9)";
    QTest::newRow("rm one missing of two") << QStringList{"rm", "9", "/big.bin", "/nope"} << "peer" << none << 1
                                           << "no such file or folder: /nope (category 9)";
    QTest::newRow("mv missing source") << QStringList{"mv", "9", "/nope", "/Docs"} << "peer" << none << 1
                                       << "no such file or folder: /nope (category 9)";
    QTest::newRow("mv into missing folder") << QStringList{"mv", "9", "/big.bin", "/nope"} << "peer" << none << 1
                                            << "no such folder: /nope (category 9)";
    // The peer refuses the hand-shake with code 100. The CLI must exit with 3 and name the
    // refusal.
    QTest::newRow("phone refuses the hand-shake")
        << QStringList{"ls", "9"} << "peer"
        << QJsonObject{{"path", "/msg/desktopStartConnect"}, {"mode", "refuse"}, {"code", 100}} << 3
        << "refused the hand-shake: permission refused on the phone";
    QTest::newRow("app too old for the hand-shake")
        << QStringList{"categories"} << "peer" << QJsonObject{{"path", "/msg/desktopStartConnect"}, {"mode", "missing"}}
        << 3 << "is too old";
    // The peer answers only after 25 s, within cli()'s 60 s wait. The expected "timed out" text
    // requires the program to give up before the late answer arrives.
    QTest::newRow("hand-shake timed out")
        << QStringList{"categories"} << "peer"
        << QJsonObject{{"path", "/msg/desktopStartConnect"}, {"mode", "normal"}, {"delayMs", 25000}} << 3
        << "did not answer the hand-shake (timed out)";
    // The delay is on the listing, after a normal hand-shake, so it counts as a failed operation
    // (exit 1), not a connection failure (exit 3).
    QTest::newRow("listing timed out") << QStringList{"ls", "9", "/Docs"} << "peer"
                                       << QJsonObject{{"path", "/file/v2/getDirectory"}, {"mode", "normal"},
                                                      {"delayMs", 25000}}
                                       << 1 << "cannot list /Docs (category 9): no answer in time";
    // "closed" gets its port at run time in failuresAreReported(), and "@P" in the message becomes
    // that address.
    QTest::newRow("phone unreachable") << QStringList{"ls", "9"} << "closed" << none << 3
                                       << "cannot reach the phone at @P: connection refused";
    // With "none", cli() adds no --phone and NOXDISK_PHONE has been removed, so the program has no
    // address.
    QTest::newRow("no phone given") << QStringList{"ls", "9"} << "none" << none << 2 << "no phone given";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << "peer" << none << 2 << "unknown command: frobnicate";
    QTest::newRow("unknown option") << QStringList{"--bogus", "ls", "9"} << "peer" << none << 2
                                    << "unknown option: --bogus";
    QTest::newRow("option of another command") << QStringList{"rm", "--overwrite", "9", "/x"} << "peer" << none << 2
                                               << "rm does not take --overwrite";
    QTest::newRow("too few arguments") << QStringList{"rename", "9", "/x"} << "peer" << none << 2
                                       << "wrong number of arguments for rename";
    QTest::newRow("unknown category") << QStringList{"ls", "attic"} << "peer" << none << 2 << "unknown category: attic";
    QTest::newRow("name with a slash") << QStringList{"rename", "9", "/big.bin", "a/b"} << "peer" << none << 2
                                       << "not a plain name";
}

void TestNoxCli::failuresAreReported()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, phone);
    QFETCH(QJsonObject, phoneSwitch);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    for (QString& a : arguments)
        a = expand(a);
    // The switch must be set before the run, because the hand-shake or listing it alters happens
    // during the run.
    if (!phoneSwitch.isEmpty())
        QVERIFY(control(QStringLiteral("set-endpoint"), phoneSwitch));
    QString closed;
    // Listening on port 0 lets the system pick a free loopback port. Closing it right away leaves
    // an address where a connection is refused.
    if (phone == QLatin1String("closed")) {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        closed = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
        server.close();
        // The address is added here because cli() only adds --phone for "peer".
        arguments = QStringList{QStringLiteral("--phone"), closed} + arguments;
    }
    // For rows other than "closed", "@P" becomes empty. None of those messages contain it.
    message.replace(QStringLiteral("@P"), closed);
    // Only "peer" rows get the peer's address from cli().
    const CliRun run = cli(arguments, phone == QLatin1String("peer"));
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    // Every failure starts stderr with the program prefix, and nothing goes to stdout.
    QVERIFY2(run.err.startsWith("noxdisk-cli: "), run.err.constData());
    QVERIFY2(run.err.contains(expand(message).toUtf8()), run.err.constData());
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    // Nothing changed on the phone.
    QCOMPARE(fileContent(m_storage + QStringLiteral("/9/Docs/a.txt")), QByteArray("hello\n"));
    QVERIFY(QFileInfo::exists(m_storage + QStringLiteral("/9/big.bin")));
}

void TestNoxCli::listingsAsJsonAndText()
{
    // --help runs without a phone and must include the examples and exit-status sections.
    const CliRun help = cli({QStringLiteral("--help")}, false);
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("Examples:"));
    QVERIFY(help.out.contains("Exit status"));

    // Here --json comes before the command. Further down, `ls` takes it after the path, so both
    // positions are covered.
    const CliRun categories = cli({QStringLiteral("--json"), QStringLiteral("categories")});
    QVERIFY2(categories.exitCode == 0, categories.err.constData());
    const QJsonDocument categoriesDoc = QJsonDocument::fromJson(categories.out);
    QVERIFY2(categoriesDoc.isArray(), categories.out.constData());
    QStringList numbers;
    // Category numbers are gathered as strings so the failure message can print them joined.
    for (const QJsonValue& c : categoriesDoc.array())
        numbers << QString::number(c.toObject().value(QStringLiteral("category")).toInt());
    QVERIFY2(numbers.contains(QStringLiteral("9")) && numbers.contains(QStringLiteral("11")),
             qPrintable(numbers.join(',')));

    const CliRun ls = cli({QStringLiteral("ls"), QStringLiteral("9"), QStringLiteral("/Docs"), QStringLiteral("--json")});
    QVERIFY2(ls.exitCode == 0, ls.err.constData());
    const QJsonObject listing = QJsonDocument::fromJson(ls.out).object();
    QCOMPARE(listing.value(QStringLiteral("path")).toString(), QStringLiteral("/Docs"));
    QCOMPARE(listing.value(QStringLiteral("category")).toInt(), 9);
    const QJsonArray entries = listing.value(QStringLiteral("entries")).toArray();
    // /Docs holds one folder and one file. The expected order puts the folder sub ahead of a.txt.
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("sub"));
    QVERIFY(entries.at(0).toObject().value(QStringLiteral("folder")).toBool());
    QCOMPARE(entries.at(1).toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/Docs/a.txt"));
    // 6 is the length of "hello\n" written in init().
    QCOMPARE(entries.at(1).toObject().value(QStringLiteral("size")).toInt(), 6);
    QVERIFY(!entries.at(1).toObject().value(QStringLiteral("folder")).toBool());

    const CliRun table = cli({QStringLiteral("ls"), QStringLiteral("9"), QStringLiteral("/Docs")});
    QVERIFY2(table.exitCode == 0, table.err.constData());
    // The text table marks folders with a trailing "/" and shows the size as " 6 ".
    QVERIFY2(table.out.contains("sub/") && table.out.contains("a.txt") && table.out.contains(" 6 "),
             table.out.constData());

    // One finished download, so the list then holds exactly one record.
    QCOMPARE(cli({QStringLiteral("download"), QStringLiteral("9"), QStringLiteral("/big.bin"), m_local}).exitCode, 0);
    // `transfers` runs without a phone: it only reads the transfer list.
    const CliRun transfers = cli({QStringLiteral("transfers"), QStringLiteral("--json")}, false);
    QVERIFY2(transfers.exitCode == 0, transfers.err.constData());
    const QJsonArray records = QJsonDocument::fromJson(transfers.out).array();
    QCOMPARE(records.size(), 1);
    const QJsonObject record = records.at(0).toObject();
    QCOMPARE(record.value(QStringLiteral("kind")).toString(), QStringLiteral("download"));
    QCOMPARE(record.value(QStringLiteral("state")).toString(), QStringLiteral("finished"));
    QCOMPARE(record.value(QStringLiteral("remotePath")).toString(), QStringLiteral("/big.bin"));
    QCOMPARE(record.value(QStringLiteral("localPath")).toString(), m_local + QStringLiteral("/big.bin"));
    QCOMPARE(record.value(QStringLiteral("deviceId")).toString(), QStringLiteral("SIMPHONE0001"));
    const CliRun transferTable = cli({QStringLiteral("transfers")}, false);
    QVERIFY2(transferTable.out.contains("finished") && transferTable.out.contains("/big.bin"),
             transferTable.out.constData());
}

void TestNoxCli::transfersRefuseWhileTheProgramRuns_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each row is a command that would touch the transfer list, which the running program owns.
    QTest::newRow("download") << QStringList{"download", "9", "/big.bin", "@L"};
    QTest::newRow("upload") << QStringList{"upload", "@L/up.txt", "9", "/"};
    QTest::newRow("resume") << QStringList{"resume"};
}

void TestNoxCli::transfersRefuseWhileTheProgramRuns()
{
    QFETCH(QStringList, arguments);
    for (QString& a : arguments)
        a = expand(a);
    // The running program holds this lock for its whole life, and with it the transfer list.
    QLockFile program(NoxSharedMemory::ownerLockPath());
    // tryLock(0) takes the lock at once without waiting. This test process now plays the running
    // program, so its pid is the one the message must name.
    QVERIFY(program.tryLock(0));
    const QByteArray listBefore = fileContent(NoxTransferListFile::defaultPath());
    const CliRun run = cli(arguments);
    // 4 is the exit code for refusing because the program is running.
    QCOMPARE(run.exitCode, 4);
    const QByteArray expected = "noxdisk-cli: NoxDisk (pid " + QByteArray::number(QCoreApplication::applicationPid()) +
                                ") is running and owns the transfer list; close it or transfer from it";
    QVERIFY2(run.err.startsWith(expected), run.err.constData());
    // Nothing was asked of the phone, and the program's list is as it was.
    QVERIFY(journalFor(QStringLiteral("/msg/desktopStartConnect")).isEmpty());
    // The list file is compared byte for byte, and "<missing>" matches "<missing>" when no list
    // exists.
    QCOMPARE(fileContent(NoxTransferListFile::defaultPath()), listBefore);
    // The download row must not have written anything locally.
    QVERIFY(!QFileInfo::exists(m_local + QStringLiteral("/big.bin")));
}

void TestNoxCli::listingBesideTheProgramKeepsItsConnection()
{
    // The phone knows a PC by its device id, the same for the program and noxdisk-cli: a
    // good-bye from noxdisk-cli would end the running program's connection too.
    {
        // The lock only lasts until the closing brace, when QLockFile releases it. The run after
        // the block therefore sees no program.
        QLockFile program(NoxSharedMemory::ownerLockPath());
        QVERIFY(program.tryLock(0));
        for (const QStringList& arguments :
             {QStringList{"ls", "9"}, QStringList{"mkdir", "9", "/Beside"}, QStringList{"categories"}}) {
            const CliRun run = cli(arguments);
            QVERIFY2(run.exitCode == 0, run.err.constData());
        }
        QVERIFY(QFileInfo::exists(m_storage + QStringLiteral("/9/Beside")));
        // One hand-shake per run (three runs), with no good-bye among them while the lock is held.
        QCOMPARE(journalFor(QStringLiteral("/msg/desktopStartConnect")).size(), 3);
        QVERIFY(journalFor(QStringLiteral("/msg/disconnDisk")).isEmpty());
        // Listing, mkdir and categories do not create a transfer list.
        QVERIFY(!QFileInfo::exists(NoxTransferListFile::defaultPath()));
    }
    // With the lock released, an ordinary listing says good-bye again.
    const CliRun alone = cli({QStringLiteral("ls"), QStringLiteral("9")});
    QCOMPARE(alone.exitCode, 0);
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/msg/disconnDisk")), 3000));
}

void TestNoxCli::downloadKeepsOrOverwrites_data()
{
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("keeps") << false;
    QTest::newRow("overwrites") << true;
}

void TestNoxCli::downloadKeepsOrOverwrites()
{
    QFETCH(bool, overwrite);
    const QString local = m_local + QStringLiteral("/into");
    // A local copy of a.txt that differs from the phone's. It decides between keeping and
    // overwriting.
    QVERIFY(writeFile(local + QStringLiteral("/Docs/a.txt"), "mine\n"));
    QStringList arguments{QStringLiteral("download"), QStringLiteral("9"), QStringLiteral("/Docs"), local};
    if (overwrite)
        arguments.prepend(QStringLiteral("--overwrite"));
    const CliRun run = cli(arguments);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(fileContent(local + QStringLiteral("/Docs/a.txt")), overwrite ? QByteArray("hello\n") : QByteArray("mine\n"));
    // b.txt was not there before, so it is downloaded in both rows.
    QCOMPARE(fileContent(local + QStringLiteral("/Docs/sub/b.txt")), QByteArray("below\n"));
    // The note about kept files appears on stderr only when --overwrite is not given.
    QCOMPARE(run.err.contains("1 file(s) already there are kept"), !overwrite);
}

void TestNoxCli::failedTransfersAreNamed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QJsonObject>("transferSwitch"); // set-transfer, when not empty
    QTest::addColumn<QJsonObject>("endpointSwitch"); // set-endpoint, when not empty
    QTest::addColumn<QString>("failure");

    // The reason after "-> @L/into/big.bin: " is left open, so only the prefix naming both paths
    // is matched.
    QTest::newRow("download") << QStringList{"download", "9", "/big.bin", "@L/into"}
                              << QJsonObject{{"status", 500}} << QJsonObject{}
                              << "download failed: /big.bin -> @L/into/big.bin: ";
    // The upload fails because the peer refuses the upload endpoint with code 500, and the CLI
    // must report that code.
    QTest::newRow("upload") << QStringList{"upload", "@L/up.txt", "9", "/Docs"} << QJsonObject{}
                            << QJsonObject{{"path", "/file/v2/uploadFile"}, {"mode", "refuse"}, {"code", 500}}
                            << "upload failed: @L/up.txt -> /Docs/up.txt: the phone could not write (code 500)";
}

void TestNoxCli::failedTransfersAreNamed()
{
    QFETCH(QStringList, arguments);
    QFETCH(QJsonObject, transferSwitch);
    QFETCH(QJsonObject, endpointSwitch);
    QFETCH(QString, failure);
    for (QString& a : arguments)
        a = expand(a);
    if (!transferSwitch.isEmpty())
        QVERIFY(control(QStringLiteral("set-transfer"), transferSwitch));
    if (!endpointSwitch.isEmpty())
        QVERIFY(control(QStringLiteral("set-endpoint"), endpointSwitch));
    const CliRun run = cli(arguments);
    // A failed transfer exits with 1, like other failed operations, and adds a count of failed
    // transfers.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("noxdisk-cli: " + expand(failure).toUtf8()), run.err.constData());
    QVERIFY2(run.err.contains("noxdisk-cli: 1 of 1 transfers failed"), run.err.constData());
    // The record stays in the list, failed, for a later run.
    const CliRun list = cli({QStringLiteral("transfers"), QStringLiteral("--json")}, false);
    const QJsonArray records = QJsonDocument::fromJson(list.out).array();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
}

void TestNoxCli::killedDownloadResumes_data()
{
    QTest::addColumn<bool>("sameCommand"); // else "resume"
    QTest::newRow("same command again") << true;
    QTest::newRow("resume") << false;
}

void TestNoxCli::killedDownloadResumes()
{
    QFETCH(bool, sameCommand);
    // 1000000 bytes at 200000 bytes per second take about 5 s, which leaves time to kill the run
    // partway through r.bin.
    const QByteArray content = randomBytes(1000000, 11);
    QVERIFY(writeFile(m_storage + QStringLiteral("/9/Docs/r.bin"), content));
    QVERIFY(control(QStringLiteral("set-transfer"), {{"bytesPerSecond", 200000}}));
    const QString target = m_local + QStringLiteral("/into/Docs/r.bin");
    QProcess* first = startCli({QStringLiteral("download"), QStringLiteral("9"), QStringLiteral("/Docs"),
                                m_local + QStringLiteral("/into")});
    // Waits until the partial file beside the target holds at least 150000 bytes, about 0.75 s of
    // throttled data.
    QVERIFY(waitForPartial(target + QLatin1String(NoxFileDownloadInfo::kPartialSuffix), 150000, 20000));
    // The record for r.bin must be in the list before the kill, or there would be nothing to
    // resume.
    QTRY_VERIFY_WITH_TIMEOUT(fileContent(NoxTransferListFile::defaultPath()).contains("r.bin"), 5000);
    // kill() gives the program no chance to tidy up. The partial file and the unfinished record
    // are all that remains.
    first->kill();
    QVERIFY(first->waitForFinished(5000));
    // The final name must not exist yet: only the partial file may.
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(control(QStringLiteral("set-transfer"), {}));

    const CliRun second =
        sameCommand ? cli({QStringLiteral("download"), QStringLiteral("9"), QStringLiteral("/Docs"),
                           m_local + QStringLiteral("/into")})
                    : cli({QStringLiteral("resume")});
    QVERIFY2(second.exitCode == 0, second.err.constData());
    // Only the repeated download is required to announce that it is resuming. `resume` is checked
    // only by its results.
    if (sameCommand)
        QVERIFY2(second.err.contains("resuming 1 unfinished download"), second.err.constData());
    QCOMPARE(fileContent(target), content);
    QCOMPARE(fileContent(m_local + QStringLiteral("/into/Docs/a.txt")), QByteArray("hello\n"));
    QVERIFY(!QFileInfo::exists(target + QLatin1String(NoxFileDownloadInfo::kPartialSuffix)));
    // The second run asked only for the rest, with what the phone said of the first part.
    QList<QJsonObject> asked;
    // getFile requests for r.bin are picked out by the "path" in their JSON body. Other files of
    // /Docs also appear under that endpoint.
    for (const QJsonObject& entry : journalFor(QStringLiteral("/file/v2/getFile"))) {
        if (entry.value(QStringLiteral("json")).toObject().value(QStringLiteral("path")).toString() ==
            QLatin1String("/Docs/r.bin"))
            asked << entry.value(QStringLiteral("json")).toObject();
    }
    // One request from the killed run and one from the second run.
    QCOMPARE(asked.size(), 2);
    // The first run starts from 0. The second starts from at least the 150000 bytes seen on disk
    // and sends a non-empty checksum with it.
    QCOMPARE(asked.at(0).value(QStringLiteral("haveRead")).toDouble(), 0.0);
    QVERIFY(asked.at(1).value(QStringLiteral("haveRead")).toDouble() >= 150000);
    QVERIFY(!asked.at(1).value(QStringLiteral("checksum")).toString().isEmpty());
    // Finished, the list says so; a.txt was not fetched twice.
    const CliRun list = cli({QStringLiteral("transfers"), QStringLiteral("--json")}, false);
    // Counts finished records. /Docs holds a.txt, sub/b.txt and r.bin, so three records means no
    // file got a second record.
    int finished = 0;
    for (const QJsonValue& r : QJsonDocument::fromJson(list.out).array())
        finished += r.toObject().value(QStringLiteral("state")).toString() == QLatin1String("finished") ? 1 : 0;
    QCOMPARE(finished, 3);
}

void TestNoxCli::killedUploadResumes_data()
{
    // Two kill points for an upload. In the first, a 16 MiB body at 2 MiB per second (about 8 s)
    // is killed after 1 s, so the phone holds only a part. In the second, 300000 bytes at 200000
    // bytes per second are killed after 0.5 s, once the client has handed the whole body over.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("bytesPerSecond");
    QTest::addColumn<bool>("wholeOnPhone"); // every byte reached the phone before the kill

    // Far more than the socket buffers hold: the phone keeps a part.
    QTest::newRow("part staged on the phone") << 16 * 1024 * 1024 << 2 * 1024 * 1024 << false;
    // The whole body was in the socket when the program died: the phone finished the file,
    // the answer went nowhere.
    QTest::newRow("answer lost") << 300000 << 200000 << true;
}

void TestNoxCli::killedUploadResumes()
{
    QFETCH(int, size);
    QFETCH(int, bytesPerSecond);
    QFETCH(bool, wholeOnPhone);
    const QByteArray content = randomBytes(size, 23);
    const QString local = m_local + QStringLiteral("/payload.bin");
    QVERIFY(writeFile(local, content));
    QVERIFY(control(QStringLiteral("set-transfer"), {{"bytesPerSecond", bytesPerSecond}}));
    QProcess* first = startCli({QStringLiteral("upload"), local, QStringLiteral("9"), QStringLiteral("/Docs")});
    // The upload request must have reached the peer, and the record must be in the list, before
    // the timed wait and the kill.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/uploadFile")), 20000));
    QTRY_VERIFY_WITH_TIMEOUT(fileContent(NoxTransferListFile::defaultPath()).contains("payload.bin"), 5000);
    // Long enough for the client to have handed the whole small body to the socket, well
    // before the throttled phone has read it.
    QTest::qWait(wholeOnPhone ? 500 : 1000);
    // Killed without warning, so the program can neither finish nor update its record.
    first->kill();
    QVERIFY(first->waitForFinished(5000));
    QVERIFY(control(QStringLiteral("set-transfer"), {}));
    // The phone has dealt with the first body (stored what arrived) before the second run asks.
    QJsonObject received;
    // Waits up to 60 s for the peer to report what it did with the first body. The matching entry
    // is copied into received.
    QVERIFY(m_phone.waitForJournal(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == QLatin1String("uploadReceived"); },
        60000, &received));
    // "complete" must match the row. Only in the partial case must "held" be strictly between 0
    // and the full size.
    QCOMPARE(received.value(QStringLiteral("complete")).toBool(), wholeOnPhone);
    const double held = received.value(QStringLiteral("held")).toDouble();
    if (!wholeOnPhone)
        QVERIFY2(held > 0 && held < size, qPrintable(QString::number(held)));
    // Cleared so that the uploadFile requests found below come only from the second run.
    QVERIFY(m_phone.clearJournal());

    // The same command is used again. The CLI must find the unfinished record by itself and say it
    // is resuming.
    const CliRun second = cli({QStringLiteral("upload"), local, QStringLiteral("9"), QStringLiteral("/Docs")});
    QVERIFY2(second.exitCode == 0, second.err.constData());
    QVERIFY2(second.err.contains("resuming 1 unfinished upload"), second.err.constData());
    // The phone's file must equal the local payload byte for byte, whichever way the upload was
    // completed.
    QCOMPARE(fileContent(m_storage + QStringLiteral("/9/Docs/payload.bin")), content);
    const QList<QJsonObject> uploads = journalFor(QStringLiteral("/file/v2/uploadFile"));
    if (wholeOnPhone) {
        // Nothing was left to send.
        QVERIFY(uploads.isEmpty());
    } else {
        // The first request of the second run goes on where the phone's part ends.
        QVERIFY(!uploads.isEmpty());
        // The first upload request of the second run must start at exactly the byte count the peer
        // reported holding, and carry the "valid" header as "1".
        QCOMPARE(NoxPeerProcess::header(uploads.at(0), QStringLiteral("offset")).toDouble(), held);
        QCOMPARE(NoxPeerProcess::header(uploads.at(0), QStringLiteral("valid")), QStringLiteral("1"));
    }
}

void TestNoxCli::programRefusesToStartDuringATransfer()
{
    // 1000000 bytes at 100000 bytes per second take about 10 s, which keeps the download in
    // progress while the program is started.
    QVERIFY(writeFile(m_storage + QStringLiteral("/9/slow.bin"), randomBytes(1000000, 5)));
    QVERIFY(control(QStringLiteral("set-transfer"), {{"bytesPerSecond", 100000}}));
    QProcess* transfer = startCli({QStringLiteral("download"), QStringLiteral("9"), QStringLiteral("/slow.bin"), m_local});
    // Waiting for the first getFile request ensures that the transfer is under way and not still
    // connecting.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/getFile")), 20000));

    QProcess program;
    // The program is started with no arguments and must exit with 1 within 20 s. Its stderr must
    // name the running CLI's pid.
    program.start(NoxTestHome::binary(QStringLiteral("noxdisk")), QStringList());
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 1);
    const QByteArray said = program.readAllStandardError();
    QVERIFY2(said.contains("a noxdisk-cli transfer (pid " + QByteArray::number(transfer->processId()) + ")"),
             said.constData());

    // Asked to stop, the transfer ends with a word and leaves its record paused for later.
    transfer->terminate();
    // terminate(), unlike kill(), lets the CLI end by itself. It must exit normally with code 1.
    QVERIFY(transfer->waitForFinished(10000));
    QCOMPARE(transfer->exitStatus(), QProcess::NormalExit);
    QCOMPARE(transfer->exitCode(), 1);
    const CliRun list = cli({QStringLiteral("transfers"), QStringLiteral("--json")}, false);
    const QJsonArray records = QJsonDocument::fromJson(list.out).array();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("state")).toString(), QStringLiteral("paused"));
    // The paused record keeps a non-zero count of bytes already read, for a later resume.
    QVERIFY(records.at(0).toObject().value(QStringLiteral("haveRead")).toDouble() > 0);
    // Even a stopped transfer says good-bye to the phone.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/msg/disconnDisk")), 3000));
}

NOX_TEST_GUILESS_MAIN(TestNoxCli)
#include "tst_noxcli.moc"
