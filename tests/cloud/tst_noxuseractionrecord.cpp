/*
 * Exercises the user action record against a local cloud peer process. Each record call appends
 * one compact JSON line with a timestamp to a .uar file that starts with a system header. The
 * settings keep that file's path and the last upload time. initTestCase starts the peer, points
 * the account URL at it and stores a device identity and user id. init deletes the singleton, both
 * folders and the stored path and time, then resets the peer and its journal, so every test starts
 * empty. Upload tests call uploadRecords or uploadDumps, wait in settled until no request is
 * pending, then check the peer's journal and which files remain on disk.
 */
#include <csignal>
#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QDeadlineTimer>
#include <QSettings>
#include <QSysInfo>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include "NoxPeerProcess.h"
#include "NoxSettings.h"
#include "NoxTestHome.h"
#include "NoxUARecordInfo.h"
#include "NoxUser.h"
#include "NoxUserActionRecord.h"

using Action = std::function<void(NoxUserActionRecord*)>;
// Registers the callable type so data rows can carry a record method or lambda, which
// oneLinePerAction calls with the singleton.
Q_DECLARE_METATYPE(Action)

namespace {

// Stored as user/id in initTestCase and expected back as UserId in the EnterApp and UserLogin
// lines.
constexpr int kUserId = 4242;
// The device name stored in settings; the upload tests expect it back as the noxMac header of
// every request.
const QString kDeviceName = QStringLiteral("Win_AA:BB:CC:DD:EE:01");
// The file name prefix: kDeviceName with each colon turned into a hyphen, as the fileName rows
// show, then an underscore. A timestamp in kTimeFormat and .uar follow it.
const QString kFilePrefix = QStringLiteral("Win_AA-BB-CC-DD-EE-01_");
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd-HH-mm-ss");
// One day in milliseconds (24 × 60 × 60 × 1000); the dailyUpload rows sit just either side of it.
constexpr qint64 kDayMs = 86400000;

QByteArray expectedHeader()
{
    // The header every new record file must begin with: a version line, the kernel type and
    // version, the product type and version, then a blank line that ends the header.
    return QStringLiteral("UAR Version: 1\nSystem: %1 %2\nModel: %3 %4\n\n")
        .arg(QSysInfo::kernelType(), QSysInfo::kernelVersion(), QSysInfo::productType(), QSysInfo::productVersion())
        .toUtf8();
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // Returns an empty array when the file cannot be opened, so a missing file compares as empty
    // instead of aborting the check.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    // Creates the parent folders first; the result is true only if every byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The record lines of a file (after the header), each as its JSON object; an empty
// object stands for a line that is not one.
QList<QJsonObject> recordLines(const QByteArray& content)
{
    QList<QJsonObject> lines;
    // The first blank line ends the header; content without one yields no lines at all.
    const int body = content.indexOf("\n\n");
    if (body < 0)
        return lines;
    // Skips both newlines so the split starts at the first record line.
    const QByteArray rest = content.mid(body + 2);
    for (const QByteArray& line : rest.split('\n')) {
        // Empty pieces, such as the one after the final newline, are skipped; a line that is not a
        // JSON object parses to an empty object.
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    // When the body does not end in a newline, one more empty object is appended, so an unfinished
    // last line changes the count the tests compare.
    if (!rest.isEmpty() && !rest.endsWith('\n'))
        lines << QJsonObject(); // a torn last line
    return lines;
}

QStringList recordFiles()
{
    // Lists only regular .uar files, excluding symbolic links, sorted by name.
    return QDir(NoxUserActionRecord::recordDir()).entryList({"*.uar"}, QDir::Files | QDir::NoSymLinks, QDir::Name);
}

} // namespace

class TestNoxUserActionRecord : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileName_data();
    void fileName();
    void newFileStartsWithHeader();
    void oneLinePerAction_data();
    void oneLinePerAction();
    void linesAccumulateAndDeletedFileStartsAfresh();
    void existingFileIsNeverTruncated();
    void failedWriteKeepsEarlierLines();

    void dailyUpload_data();
    void dailyUpload();
    void actionDuringUploadIsKept();
    void dumpsUploadedWithHeaders();
    void failedUploadKeepsFile_data();
    void failedUploadKeepsFile();

private:
    // Waits up to ten seconds, polling every 20 ms, for the record to have no pending requests;
    // true once none remain.
    bool settled(NoxUserActionRecord* record);
    // Filters the peer's journal down to event entries for one endpoint path, keeping journal
    // order.
    QList<QJsonObject> uploadEvents(const QString& path);

    // The local cloud peer. Its journal logs each request and event it sees, and control() changes
    // how an endpoint answers.
    NoxPeerProcess m_cloud{NoxPeerProcess::kCloud};
};

void TestNoxUserActionRecord::initTestCase()
{
    // Must come first: the account URL set below is taken from the running peer.
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    // Points the account URL at the peer through the environment, so the record's uploads reach
    // it.
    qputenv("NOXDISK_ACCOUNT_URL", m_cloud.url("https", "https").toUtf8());
    // Writes the identity straight into the test home settings file; kDeviceName and kUserId are
    // what later lines and headers must carry.
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    settings.setValue("LOCAL_DEVICE/MAC_ADDRESS", "AA:BB:CC:DD:EE:01");
    settings.setValue("LOCAL_DEVICE/DEVICE_NAME", kDeviceName);
    settings.setValue("user/id", kUserId);
    settings.sync();
}

void TestNoxUserActionRecord::init()
{
    // Drops the singleton first, so no instance holds an open file or a pending request while its
    // folders are removed.
    NoxUserActionRecord::destroyInstance();
    QDir(NoxUserActionRecord::recordDir()).removeRecursively();
    QDir(NoxUserActionRecord::dumpDir()).removeRecursively();
    // An empty path and a zero time mean there is no current file and no upload yet, so each test
    // starts a new file and may upload at once.
    NoxSettings::instance()->setUarPath(QString());
    NoxSettings::instance()->setUarLastTime(0);
    // A reset answer with code 0 confirms the peer is back to default endpoint behaviour. Clearing
    // the journal then leaves only this test's entries.
    QCOMPARE(m_cloud.control("reset").value("code").toInt(), 0);
    QVERIFY(m_cloud.clearJournal());
}

void TestNoxUserActionRecord::cleanup()
{
    NoxUserActionRecord::destroyInstance();
}

bool TestNoxUserActionRecord::settled(NoxUserActionRecord* record)
{
    QDeadlineTimer deadline(10000);
    // QTest::qWait keeps the event loop running, which the network replies need in order to
    // finish.
    while (record->hasRequests() && !deadline.hasExpired())
        QTest::qWait(20);
    // Checked again, so a timeout with a request still pending returns false.
    return !record->hasRequests();
}

QList<QJsonObject> TestNoxUserActionRecord::uploadEvents(const QString& path)
{
    QList<QJsonObject> events;
    for (const QJsonObject& entry : m_cloud.journal()) {
        // Events are the peer's own reports, such as uploadStored, as opposed to the https entries
        // logged for raw requests.
        if (entry.value("transport") == "event" && entry.value("path") == path)
            events << entry;
    }
    return events;
}

void TestNoxUserActionRecord::fileName_data()
{
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<QString>("expected");
    // The name is the device name with colons replaced, an underscore, the time in kTimeFormat and
    // .uar. The time 9:05:07 becomes 09-05-07.
    QTest::newRow("colons become hyphens") << kDeviceName << "Win_AA-BB-CC-DD-EE-01_2026-01-31-09-05-07.uar";
    // An empty MAC part still gets the separating underscore, hence two in a row.
    QTest::newRow("no MAC") << "Win_" << "Win__2026-01-31-09-05-07.uar";
    QTest::newRow("hyphens stay") << "Win_aa-bb" << "Win_aa-bb_2026-01-31-09-05-07.uar";
}

void TestNoxUserActionRecord::fileName()
{
    QFETCH(QString, deviceName);
    QFETCH(QString, expected);
    // A fixed local time, so the expected names can be written as literals.
    const QDateTime time(QDate(2026, 1, 31), QTime(9, 5, 7));
    QCOMPARE(NoxUserActionRecord::recordFileName(deviceName, time), expected);
}

void TestNoxUserActionRecord::newFileStartsWithHeader()
{
    // One second earlier, because the name holds whole seconds and can truncate below the current
    // milliseconds.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    NoxUserActionRecord::instance()->recordEnterApp();
    const QDateTime after = QDateTime::currentDateTime();

    // The first action creates the file and stores its path in settings.
    const QString path = NoxSettings::instance()->uarPath();
    const QFileInfo info(path);
    // recordDir() ends with a slash; this comparison and the concatenations elsewhere rely on it.
    QCOMPARE(info.absolutePath() + "/", QFileInfo(NoxUserActionRecord::recordDir()).absoluteFilePath());
    QCOMPARE(recordFiles(), QStringList{info.fileName()});
    QVERIFY2(info.fileName().startsWith(kFilePrefix) && info.fileName().endsWith(".uar"), qPrintable(path));
    // Cuts off the prefix and the four characters of .uar to leave the timestamp.
    const QDateTime stamp =
        QDateTime::fromString(info.fileName().mid(kFilePrefix.size()).chopped(4), kTimeFormat);
    QVERIFY2(stamp.isValid() && stamp >= before && stamp <= after, qPrintable(info.fileName()));

    const QByteArray content = readAll(path);
    QVERIFY2(content.startsWith(expectedHeader()), content.constData());
    // Exactly one record line: the EnterApp just made.
    QCOMPARE(recordLines(content).size(), 1);
}

void TestNoxUserActionRecord::oneLinePerAction_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("act");
    QTest::addColumn<QJsonObject>("extra");
    // Each row holds a name, the action to run, the Act value expected and any further keys. Rows
    // without extra keys expect only Time and Act.
    const auto row = [](const char* name, Action action, const char* act, const QJsonObject& extra = {}) {
        QTest::newRow(name) << action << QString::fromLatin1(act) << extra;
    };
    row("download button", &NoxUserActionRecord::recordBtnFileDownloadClicked, "BtnFileDownloadClicked");
    row("upload button", &NoxUserActionRecord::recordBtnFileUploadClicked, "BtnFileUploadClicked");
    row("forgot password", &NoxUserActionRecord::recordBtnForgetPwdClicked, "BtnForgetPwdClicked");
    row("check update", &NoxUserActionRecord::recordCheckUpdate, "CheckUpdate");
    // Result is 0 for success and 1 for failure; Type passes through unchanged.
    row("connect by my device, success",
        [](NoxUserActionRecord* r) { r->recordConnectByMyDevice(2, true); }, "ConnectByMyDevice",
        {{"Type", 2}, {"Result", 0}});
    row("connect by my device, failure",
        [](NoxUserActionRecord* r) { r->recordConnectByMyDevice(3, false); }, "ConnectByMyDevice",
        {{"Type", 3}, {"Result", 1}});
    row("connect by QR code", &NoxUserActionRecord::recordConnectByQrCode, "ConnectByQrCode");
    row("download, success", [](NoxUserActionRecord* r) { r->recordDownloadFile(1, true); }, "DownloadFile",
        {{"Type", 1}, {"Result", 0}});
    row("download, failure", [](NoxUserActionRecord* r) { r->recordDownloadFile(4, false); }, "DownloadFile",
        {{"Type", 4}, {"Result", 1}});
    // EnterApp carries the app version and the user id stored in initTestCase.
    row("enter app", &NoxUserActionRecord::recordEnterApp, "EnterApp",
        {{"AppVersion", "V3.4.0"}, {"UserId", kUserId}});
    row("exit app", &NoxUserActionRecord::recordExitApp, "ExitApp");
    row("drag in", &NoxUserActionRecord::recordFileDragIn, "FileDragIn");
    row("drag out", &NoxUserActionRecord::recordFileDragOut, "FileDragOut");
    row("upload, failure", [](NoxUserActionRecord* r) { r->recordUploadFile(7, false); }, "UploadFile",
        {{"Type", 7}, {"Result", 1}});
    row("login", &NoxUserActionRecord::recordUserLogin, "UserLogin", {{"UserId", kUserId}});
    row("logout", &NoxUserActionRecord::recordUserLogout, "UserLogout");
}

void TestNoxUserActionRecord::oneLinePerAction()
{
    QFETCH(Action, action);
    QFETCH(QString, act);
    QFETCH(QJsonObject, extra);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    action(NoxUserActionRecord::instance());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QByteArray content = readAll(NoxSettings::instance()->uarPath());
    QVERIFY(content.startsWith(expectedHeader()));
    // After the header there must be exactly one line, ending in its only newline.
    const QByteArray line = content.mid(expectedHeader().size());
    QVERIFY2(line.endsWith('\n') && line.count('\n') == 1, line.constData());
    QJsonObject object = QJsonDocument::fromJson(line).object();
    // Compact JSON, as the server reads it.
    QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n', line);
    // take() removes Time and Act, so the rest can be compared whole with the row's extra keys;
    // any unexpected key fails the comparison.
    const qint64 time = qint64(object.take("Time").toDouble());
    // Time is in milliseconds since the epoch and must lie between the readings taken around the
    // call.
    QVERIFY2(time >= before && time <= after, qPrintable(QString::number(time)));
    QCOMPARE(object.take("Act").toString(), act);
    QCOMPARE(object, extra);
}

void TestNoxUserActionRecord::linesAccumulateAndDeletedFileStartsAfresh()
{
    NoxUserActionRecord* record = NoxUserActionRecord::instance();
    record->recordEnterApp();
    record->recordFileDragIn();
    record->recordExitApp();
    const QString first = NoxSettings::instance()->uarPath();
    QByteArray content = readAll(first);
    // Three actions but one header: later actions append to the same file instead of starting
    // another.
    QCOMPARE(content.count(expectedHeader()), 1);
    QList<QJsonObject> lines = recordLines(content);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0].value("Act").toString(), QStringLiteral("EnterApp"));
    QCOMPARE(lines[1].value("Act").toString(), QStringLiteral("FileDragIn"));
    QCOMPARE(lines[2].value("Act").toString(), QStringLiteral("ExitApp"));

    // "uar/path" still names the file, but it is gone: a new file with its own header.
    QVERIFY(QFile::remove(first));
    record->recordUserLogout();
    // The path is read again because the record started a new file and stored its name.
    const QString second = NoxSettings::instance()->uarPath();
    content = readAll(second);
    QVERIFY(content.startsWith(expectedHeader()));
    lines = recordLines(content);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("Act").toString(), QStringLiteral("UserLogout"));
}

void TestNoxUserActionRecord::existingFileIsNeverTruncated()
{
    // Files of the same names as the next few seconds would give, already holding lines
    // (the setting that named them was lost): the new action must add to one, not wipe it.
    const QByteArray old = expectedHeader() + "{\"Act\":\"Old\",\"Time\":1}\n";
    const QDateTime now = QDateTime::currentDateTime();
    // Four consecutive seconds cover the time that may pass before the record picks a name, so
    // whichever name it picks already exists.
    for (int s = 0; s < 4; ++s) {
        const QString name = kFilePrefix + now.addSecs(s).toString(kTimeFormat) + ".uar";
        QVERIFY(writeBytes(NoxUserActionRecord::recordDir() + name, old));
    }
    NoxUserActionRecord::instance()->recordFileDragOut();
    const QByteArray content = readAll(NoxSettings::instance()->uarPath());
    QVERIFY2(content.startsWith(old), content.constData());
    const QList<QJsonObject> lines = recordLines(content);
    // The old line plus the new one; a truncated file would show only one.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[1].value("Act").toString(), QStringLiteral("FileDragOut"));
}

void TestNoxUserActionRecord::failedWriteKeepsEarlierLines()
{
#ifdef Q_OS_UNIX
    NoxUserActionRecord* record = NoxUserActionRecord::instance();
    record->recordEnterApp();
    record->recordExitApp();
    const QString path = NoxSettings::instance()->uarPath();
    const QByteArray before = readAll(path);
    QCOMPARE(recordLines(before).size(), 2);

    // The disk fills up 10 bytes into the next line.
    struct rlimit saved;
    // Saves the limits so they can be restored; only the soft limit is changed below.
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Allows only 10 bytes past the current size, so the next line is cut partway through.
    limited.rlim_cur = rlim_t(before.size() + 10);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // append() reports whether the whole line was written; calling it directly exposes that
    // result.
    const bool written = record->append(NoxUARecordInfo(QStringLiteral("BtnFileDownloadClicked")));
    // Restored before any assertion, so a failing check cannot leave the limit in place.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!written);
    // The file must be back to its exact earlier bytes, with no fragment of the failed line left.
    QCOMPARE(readAll(path), before);
    // Later lines stay whole: no half line glued to their front.
    record->recordFileDragIn();
    const QList<QJsonObject> lines = recordLines(readAll(path));
    // Two earlier lines plus FileDragIn; a leftover fragment would merge with it and change the
    // count or the Act.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[2].value("Act").toString(), QStringLiteral("FileDragIn"));
#else
    // RLIMIT_FSIZE and sys/resource.h exist only on Unix-like systems.
    QSKIP("needs a file size limit");
#endif
}

void TestNoxUserActionRecord::dailyUpload_data()
{
    QTest::addColumn<qint64>("sinceLast");
    QTest::addColumn<bool>("sends");
    // A negative offset means no upload yet: the stored last time becomes 0.
    QTest::newRow("never uploaded") << qint64(-1) << true;
    // 86400000 + 60000 = 86460000 ms ago is past a day, so an upload is due; the next row,
    // 86340000 ms, is not.
    QTest::newRow("a day and a minute ago") << kDayMs + 60000 << true;
    QTest::newRow("a minute short of a day") << kDayMs - 60000 << false;
    QTest::newRow("an hour ago") << qint64(3600000) << false;
}

void TestNoxUserActionRecord::dailyUpload()
{
    QFETCH(qint64, sinceLast);
    QFETCH(bool, sends);
    NoxUserActionRecord* record = NoxUserActionRecord::instance();
    record->recordEnterApp();
    const QString current = NoxSettings::instance()->uarPath();
    // A second record file with an earlier timestamp, next to the current one.
    const QString older = NoxUserActionRecord::recordDir() + kFilePrefix + "2026-01-01-00-00-00.uar";
    QVERIFY(writeBytes(older, expectedHeader() + "{\"Act\":\"ExitApp\",\"Time\":1}\n"));
    // Neither another kind of file nor a link is a record file of this folder.
    QVERIFY(writeBytes(NoxUserActionRecord::recordDir() + "notes.txt", "notes"));
    QTemporaryDir elsewhere;
    QVERIFY(writeBytes(elsewhere.filePath("private.uar"), "private"));
    // A symbolic link with the .uar suffix pointing outside the folder; neither the link nor its
    // target may be sent or deleted.
    QVERIFY(QFile::link(elsewhere.filePath("private.uar"), NoxUserActionRecord::recordDir() + "link.uar"));

    // Sets the last upload time sinceLast ms in the past, or 0 when there was none.
    const qint64 lastTime = sinceLast < 0 ? 0 : QDateTime::currentMSecsSinceEpoch() - sinceLast;
    NoxSettings::instance()->setUarLastTime(lastTime);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    record->uploadRecords();
    if (!sends) {
        // When no upload is due, no request starts, and neither the time nor any file changes.
        QVERIFY(!record->hasRequests());
        QCOMPARE(NoxSettings::instance()->uarLastTime(), lastTime);
        QVERIFY(QFile::exists(current) && QFile::exists(older));
        return;
    }
    // A due upload stores its start time, which must fall between the readings taken around the
    // call.
    const qint64 lastUpload = NoxSettings::instance()->uarLastTime();
    QVERIFY(lastUpload >= before && lastUpload <= QDateTime::currentMSecsSinceEpoch());
    QVERIFY(settled(record));

    const QList<QJsonObject> events = uploadEvents("/zavorir/uar");
    QStringList sent;
    for (const QJsonObject& event : events) {
        QCOMPARE(event.value("event").toString(), QStringLiteral("uploadStored"));
        sent << event.value("fileName").toString();
    }
    // Sorting makes the check independent of the order in which files were sent.
    sent.sort();
    QCOMPARE(sent, QStringList({QFileInfo(older).fileName(), QFileInfo(current).fileName()}));
    for (const QJsonObject& entry : m_cloud.journal()) {
        // Every raw request to the record endpoint must carry the device name as noxMac.
        if (entry.value("transport") == "https" && entry.value("path") == "/zavorir/uar")
            QCOMPARE(NoxPeerProcess::header(entry, "noxMac"), kDeviceName);
    }
    // Taken by the server: deleted. The rest stays.
    QVERIFY(!QFile::exists(current) && !QFile::exists(older));
    QVERIFY(QFile::exists(NoxUserActionRecord::recordDir() + "notes.txt"));
    QCOMPARE(readAll(elsewhere.filePath("private.uar")), QByteArray("private"));

    // Once a day: a second call sends nothing, whatever has been recorded since.
    record->recordExitApp();
    record->uploadRecords();
    QVERIFY(!record->hasRequests());
    // The stored time stays at the first upload's value.
    QCOMPARE(NoxSettings::instance()->uarLastTime(), lastUpload);
}

void TestNoxUserActionRecord::actionDuringUploadIsKept()
{
    // An action recorded while the current file is on its way must not go down with it.
    const QString sent = NoxUserActionRecord::recordDir() + kFilePrefix + "2026-01-01-00-00-00.uar";
    QVERIFY(writeBytes(sent, expectedHeader() + "{\"Act\":\"EnterApp\",\"Time\":1}\n"));
    NoxSettings::instance()->setUarPath(sent);
    // Delays the peer's answer by 1.5 s, so the action below happens while the upload is still
    // pending.
    QCOMPARE(m_cloud.control("set-endpoint", {{"path", "/zavorir/uar"}, {"delayMs", 1500}}).value("code").toInt(), 0);

    NoxUserActionRecord* record = NoxUserActionRecord::instance();
    record->uploadRecords();
    // The request must still be pending here, or the test would not cover the overlap.
    QVERIFY(record->hasRequests());
    // Recorded mid-upload, this must go to a new file rather than into the one being sent.
    record->recordFileDragOut();
    QVERIFY(settled(record));

    // The sent file is deleted on success, leaving one new file that holds only FileDragOut.
    QVERIFY(!QFile::exists(sent));
    const QStringList files = recordFiles();
    QCOMPARE(files.size(), 1);
    const QList<QJsonObject> lines = recordLines(readAll(NoxUserActionRecord::recordDir() + files.first()));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("Act").toString(), QStringLiteral("FileDragOut"));
}

void TestNoxUserActionRecord::dumpsUploadedWithHeaders()
{
    // 3000 bytes, mostly zeros, with every seventh byte set to its index truncated to char, so the
    // digest check covers binary content.
    QByteArray dump(3000, '\0');
    for (int i = 0; i < dump.size(); i += 7)
        dump[i] = char(i);
    const QString first = NoxUserActionRecord::dumpDir() + "2026-01-31_09-05-07.dmp";
    const QString second = NoxUserActionRecord::dumpDir() + "2026-02-01_10-00-00.dmp";
    QVERIFY(writeBytes(first, dump));
    // A tiny second dump; readme.txt below has another suffix and must be left alone.
    QVERIFY(writeBytes(second, "MDMP"));
    QVERIFY(writeBytes(NoxUserActionRecord::dumpDir() + "readme.txt", "not a dump"));

    NoxUserActionRecord* record = NoxUserActionRecord::instance();
    record->uploadDumps();
    QVERIFY(settled(record));

    QMap<QString, QString> digests;
    for (const QJsonObject& event : uploadEvents("/zavorir/dump")) {
        QCOMPARE(event.value("event").toString(), QStringLiteral("uploadStored"));
        digests.insert(event.value("fileName").toString(), event.value("fileSha256").toString());
    }
    // QMap keys come sorted, so the check requires both .dmp files to have been stored and nothing
    // else.
    QCOMPARE(digests.keys(), QStringList({"2026-01-31_09-05-07.dmp", "2026-02-01_10-00-00.dmp"}));
    // The peer's SHA-256 of the stored bytes must equal the local hash of the dump, so the content
    // arrived unaltered.
    QCOMPARE(digests.value("2026-01-31_09-05-07.dmp"),
             QString::fromLatin1(QCryptographicHash::hash(dump, QCryptographicHash::Sha256).toHex()));
    // The expected system header: kernel type, kernel version and CPU architecture, separated by
    // spaces.
    const QString system = QStringLiteral("%1 %2 %3").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                                                          QSysInfo::currentCpuArchitecture());
    int requests = 0;
    for (const QJsonObject& entry : m_cloud.journal()) {
        if (entry.value("transport") != "https" || entry.value("path") != "/zavorir/dump")
            continue;
        ++requests;
        QCOMPARE(NoxPeerProcess::header(entry, "noxMac"), kDeviceName);
        QCOMPARE(NoxPeerProcess::header(entry, "system"), system);
        QCOMPARE(NoxPeerProcess::header(entry, "versionName"), QStringLiteral("V3.4.0"));
        QCOMPARE(NoxPeerProcess::header(entry, "versionCode"), QStringLiteral("96"));
    }
    // One request per dump file.
    QCOMPARE(requests, 2);
    QVERIFY(!QFile::exists(first) && !QFile::exists(second));
    QVERIFY(QFile::exists(NoxUserActionRecord::dumpDir() + "readme.txt"));
}

void TestNoxUserActionRecord::failedUploadKeepsFile_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QJsonObject>("behaviour");
    // Three failure kinds: a JSON answer with a nonzero result, a 502 page that is not JSON, and a
    // non-JSON body with status 200.
    const QJsonObject refused{{"mode", "result"}, {"result", 1}};
    const QJsonObject errorPage{{"mode", "garbage"}, {"status", 502}};
    const QJsonObject htmlWithOk{{"mode", "garbage"}, {"status", 200}};
    QTest::newRow("dump refused") << "/zavorir/dump" << refused;
    QTest::newRow("dump error page") << "/zavorir/dump" << errorPage;
    QTest::newRow("dump answer not JSON") << "/zavorir/dump" << htmlWithOk;
    // Any nonzero result counts as refused; this row uses 7.
    QTest::newRow("record refused") << "/zavorir/uar" << QJsonObject{{"mode", "result"}, {"result", 7}};
    QTest::newRow("record error page") << "/zavorir/uar" << errorPage;
}

void TestNoxUserActionRecord::failedUploadKeepsFile()
{
    QFETCH(QString, endpoint);
    QFETCH(QJsonObject, behaviour);
    const bool dumps = endpoint == "/zavorir/dump";
    NoxUserActionRecord* record = NoxUserActionRecord::instance();
    QString path;
    if (dumps) {
        path = NoxUserActionRecord::dumpDir() + "2026-01-31_09-05-07.dmp";
        QVERIFY(writeBytes(path, "MDMP dump"));
    } else {
        record->recordEnterApp();
        path = NoxSettings::instance()->uarPath();
    }
    // Captured before sending, so the test can show that a failed upload leaves the bytes
    // unchanged.
    const QByteArray content = readAll(path);
    const auto send = [&] {
        if (dumps) {
            record->uploadDumps();
        } else {
            // Clears the last upload time before each record upload, so the once-a-day rule cannot
            // block the retry.
            NoxSettings::instance()->setUarLastTime(0);
            record->uploadRecords();
        }
    };

    QJsonObject setting = behaviour;
    setting.insert("path", endpoint);
    QCOMPARE(m_cloud.control("set-endpoint", setting).value("code").toInt(), 0);
    send();
    // Waits until the peer has logged the request, so the failure has really happened before
    // settled is checked.
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(endpoint)));
    QVERIFY(settled(record));
    QCOMPARE(readAll(path), content);

    // Sent again next time, and deleted once the server takes it.
    QCOMPARE(m_cloud.control("set-endpoint", {{"path", endpoint}, {"mode", "normal"}}).value("code").toInt(), 0);
    send();
    QVERIFY(settled(record));
    QVERIFY(!QFile::exists(path));
}

NOX_TEST_GUILESS_MAIN(TestNoxUserActionRecord)
#include "tst_noxuseractionrecord.moc"
