/*
 * Tests the client's file transfers against a phone peer process, directly over the LAN with the
 * V2 calls and the phone's URL, or through a cloud test peer relay with the V3 calls addressed by
 * owner, phone id and phone type. The download, upload and askChecksum helpers pick the call for
 * the transport, and Outcome records what the callbacks received. Tests shape the phone's answers
 * with its control commands and check what was sent through its request journal. init() resets the
 * phone, empties its test folders and the local directory, reconnects the PC and clears both
 * journals, so each test sees only its own requests.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QtTest>

#include "NoxClientHelper.h"
#include "NoxCloudTestPeer.h"
#include "NoxFileChecksum.h"
#include "NoxLocalDevice.h"
#include "NoxPeerProcess.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

namespace {

// Lan rows call the V2 methods with m_url; Relay rows call the V3 methods with kOwner, kPhoneId
// and kPhoneType through the cloud peer.
enum Transport
{
    Lan,
    Relay,
};

using Form = NoxClientHelper::UploadForm;

// A data row named after its transport ("lan: ..." or "relay: ..."), with the transport as
// its first column.
QTestData& transportRow(Transport t, const char* name)
{
    // Prefixes the row name with the transport, e.g. transportRow(Relay, "cut short") names the
    // row "relay: cut short", and fills the first column with the transport so later columns
    // follow it.
    return QTest::newRow(qPrintable((t == Lan ? QStringLiteral("lan: ") : QStringLiteral("relay: ")) +
                                    QString::fromLatin1(name)))
           << t;
}

const QString kPhoneId = QStringLiteral("SIMPHONE0001");
constexpr int kPhoneType = 2;
// Relayed calls act for the cloud peer's test user, the one signIn() logs in.
constexpr int kOwner = NoxCloudTestPeer::kUserId;
constexpr qint64 kMiB = 1024 * 1024;

// What the result and progress callbacks of one transfer received.
struct Outcome
{
    // Counts result callbacks, which waitCalls waits on; progress calls are counted separately.
    int calls = 0;
    int id = 0;
    // Stays -999 until a result arrives.
    int code = -999;
    int progressCalls = 0;
    qint64 lastDone = 0;
    qint64 lastTotal = 0;
    // Checksum query.
    int csVersion = 0;
    QString checksum;
    // Filled by the checksum callback; the query failure test expects -1 here when the phone lacks
    // the query.
    qint64 haveRead = 0;
    // The whole answer of an object callback, such as the photo list or what an album transfer
    // needs.
    QJsonObject answer;
};

// Keeps only the latest call's values while counting calls, so an unexpected second result shows
// in calls.
NoxClientHelper::CodeCallback resultInto(Outcome* o)
{
    return [o](int id, int code) {
        ++o->calls;
        o->id = id;
        o->code = code;
    };
}

NoxClientHelper::ProgressCallback progressInto(Outcome* o)
{
    return [o](int, qint64 done, qint64 total) {
        ++o->progressCalls;
        o->lastDone = done;
        o->lastTotal = total;
    };
}

NoxClientHelper::ChecksumCallback checksumInto(Outcome* o)
{
    return [o](int id, int code, int csVersion, QString checksum, qint64 haveRead) {
        ++o->calls;
        o->id = id;
        o->code = code;
        o->csVersion = csVersion;
        o->checksum = checksum;
        o->haveRead = haveRead;
    };
}

NoxClientHelper::ObjectCallback objectInto(Outcome* o)
{
    return [o](int id, int code, const QJsonObject& answer) {
        ++o->calls;
        o->id = id;
        o->code = code;
        o->answer = answer;
    };
}

bool waitCalls(const Outcome& outcome, int timeoutMs = 20000)
{
    // Spins the event loop until the first result, for 20 seconds by default; false on timeout.
    return QTest::qWaitFor([&outcome] { return outcome.calls >= 1; }, timeoutMs);
}

void writeFile(const QString& path, const QByteArray& content)
{
    // Creates missing parent folders first, so a nested phone path can be written in one step.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(content) == content.size(), qPrintable(path));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lowercase hex SHA-256 of the file, or an empty array if it cannot be opened or read; lets large
// files be compared without loading them.
QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

// Bytes that differ at every position, so a shifted or doubled range shows.
QByteArray pattern(qint64 size, int seed = 7)
{
    // size is cast to int, so a pattern must stay small; the file past 4 GiB is built from
    // 4096-byte patterns instead.
    QByteArray content(int(size), Qt::Uninitialized);
    // The seed is spread by a multiply so nearby seeds give unrelated streams; each byte is the
    // top 8 bits of a 32-bit linear congruential step.
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < content.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        content[i] = char(state >> 24);
    }
    return content;
}

QByteArray md5Upper(const QByteArray& data)
{
    // Uppercase hex MD5, the form the version 1 checksums use in the expected values below.
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper();
}

} // namespace

// Lets Transport and UploadForm sit in data columns and be fetched with QFETCH.
Q_DECLARE_METATYPE(Transport)
Q_DECLARE_METATYPE(NoxClientHelper::UploadForm)

class TestNoxTransfers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void checksumVersion1_data();
    void checksumVersion1();

    void firstDownload_data();
    void firstDownload();
    void resume_data();
    void resume();
    void downloadEnds_data();
    void downloadEnds();
    void partialResumeHeaders();
    void interruptedDownloadResumes_data();
    void interruptedDownloadResumes();
    void resumeBeyondFourGiB();
    void cancelDownload();
    void thumbnails_data();
    void thumbnails();

    void upload_data();
    void upload();
    void handOverBelowThreeMiB_data();
    void handOverBelowThreeMiB();
    void checksumAnswerOfWholeFileEndsUpload();
    void interruptedUploadResumes_data();
    void interruptedUploadResumes();
    void checksumQueryFailures();
    void uploadRefusedByAnErrorPage();

    void photoList_data();
    void photoList();
    void photoDownloads_data();
    void photoDownloads();
    void albumTransfer_data();
    void albumTransfer();

private:
    // Category files live under <root>/<category><path>, e.g. category 1 and /docs/a.bin give
    // <root>/1/docs/a.bin.
    QString phoneFile(int category, const QString& path) const
    {
        return m_storageRoot + QLatin1Char('/') + QString::number(category) + path;
    }
    // Albums live under <root>/albums/<title>; most tests use Camera.
    QString albumDir(const QString& title = QStringLiteral("Camera")) const
    {
        return m_storageRoot + QStringLiteral("/albums/") + title;
    }
    QString localPath(const QString& name) const { return m_local.path() + QLatin1Char('/') + name; }
    bool phoneControl(const QString& command, const QJsonObject& args = {});
    bool setTransfer(const QJsonObject& switches) { return phoneControl(QStringLiteral("set-transfer"), switches); }
    bool connectPc();
    QList<QJsonObject> phoneRequests(const QString& path);
    QString photoId(const QString& name);

    // One download, waited for; returns its code.
    int download(Transport t, int id, int category, const QString& remote, const QString& local,
                 const QString& checksum, int csVersion, Outcome* o = nullptr);
    void upload(Transport t, int id, Form form, const QString& local, int category, const QString& folder,
                qint64 offset, int valid, const QString& uploadFid, Outcome* o);
    void askChecksum(Transport t, int id, const QString& name, int category, const QString& folder,
                     const QString& uploadFid, Outcome* o);

    NoxCloudTestPeer m_cloud;
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    QTemporaryDir m_dir;
    QTemporaryDir m_local;
    QString m_storageRoot;
    QString m_url;
};

void TestNoxTransfers::initTestCase()
{
    // Registration lets Transport pass through the QVariant of a data row.
    qRegisterMetaType<Transport>();
    QVERIFY(m_dir.isValid() && m_local.isValid());
    m_storageRoot = m_dir.path() + QStringLiteral("/phone");
    // The cloud peer starts first because the phone's arguments come from it.
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
    QVERIFY2(m_phone.start(m_cloud.phoneArguments(m_storageRoot, kPhoneId)), qPrintable(m_phone.errorString()));
    m_url = m_phone.url(QStringLiteral("http"));
    // Relayed requests run under the signed-in user's session.
    QVERIFY(NoxCloudTestPeer::signIn());
}

void TestNoxTransfers::cleanupTestCase()
{
    NoxClientHelper::destroyInstance();
    NoxUser::destroyInstance();
}

void TestNoxTransfers::init()
{
    // Reset restores the phone's default switches and endpoints, so one test's overrides do not
    // reach the next.
    QVERIFY(phoneControl(QStringLiteral("reset")));
    // Only category 1 and the albums tree are wiped, and both are recreated empty.
    for (const QString& folder : {QStringLiteral("1"), QStringLiteral("albums")}) {
        QDir dir(m_storageRoot + QLatin1Char('/') + folder);
        QVERIFY(dir.removeRecursively());
        QVERIFY(QDir().mkpath(dir.path()));
    }
    // Every local file goes, hidden ones included, so no temp file from an earlier test is taken
    // as held bytes.
    for (const QFileInfo& entry : QDir(m_local.path()).entryInfoList(QDir::Files | QDir::Hidden))
        QVERIFY(QFile::remove(entry.absoluteFilePath()));
    // The PC connects before the journals are cleared, so connection requests never appear in a
    // test's journal.
    QVERIFY(connectPc());
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
}

bool TestNoxTransfers::phoneControl(const QString& command, const QJsonObject& args)
{
    // A reply without a code reads as -1 and counts as failure.
    return m_phone.control(command, args).value(QStringLiteral("code")).toInt(-1) == 0;
}

// The phone serves files only to a PC that made itself known: on the LAN, and through the
// relay as the client connects there.
bool TestNoxTransfers::connectPc()
{
    // -999 marks that the LAN handshake has not answered yet.
    int lanCode = -999;
    NoxClientHelper::instance()->desktopStartConnect(
        1, m_url, [&lanCode](int, int code, QString, QString, int, int) { lanCode = code; });
    Outcome relay;
    NoxClientHelper::instance()->connectOpen(2, kOwner, kPhoneId, kPhoneType, resultInto(&relay));
    // Both the LAN handshake and the relay connection must answer within 10 seconds, each with
    // code 0.
    return QTest::qWaitFor([&] { return lanCode != -999 && relay.calls > 0; }, 10000) && lanCode == 0 &&
           relay.code == 0;
}

QList<QJsonObject> TestNoxTransfers::phoneRequests(const QString& path)
{
    // Journal entries hold the request path, the JSON body under "json" and the headers, in the
    // order the phone got them.
    QList<QJsonObject> found;
    for (const QJsonObject& entry : m_phone.journal()) {
        if (entry.value(QStringLiteral("path")).toString() == path)
            found.append(entry);
    }
    return found;
}

QString TestNoxTransfers::photoId(const QString& name)
{
    Outcome list;
    // Always asked over the LAN with id 90, whatever transport the test uses.
    NoxClientHelper::instance()->getAllPhotosV2(90, m_url, objectInto(&list));
    if (!waitCalls(list))
        return QString();
    // Returns the id of the first photo in any album with that name, or an empty string if none
    // matches or the list never arrived.
    for (const QJsonValue& album : list.answer.value(QStringLiteral("collections")).toArray()) {
        for (const QJsonValue& photo : album.toObject().value(QStringLiteral("files")).toArray()) {
            if (photo.toObject().value(QStringLiteral("name")).toString() == name)
                return photo.toObject().value(QStringLiteral("fileId")).toString();
        }
    }
    return QString();
}

int TestNoxTransfers::download(Transport t, int id, int category, const QString& remote, const QString& local,
                               const QString& checksum, int csVersion, Outcome* o)
{
    Outcome own;
    // Callers that check progress or the id pass their own Outcome; others get one on the stack.
    Outcome* outcome = o ? o : &own;
    NoxClientHelper* helper = NoxClientHelper::instance();
    if (t == Lan)
        helper->getFileV2(id, m_url, category, remote, local, checksum, csVersion, progressInto(outcome),
                          resultInto(outcome));
    else
        helper->getFileV3(id, kOwner, kPhoneId, kPhoneType, category, remote, local, checksum, csVersion,
                          progressInto(outcome), resultInto(outcome));
    // -999 on timeout, outside the codes a download reports.
    if (!waitCalls(*outcome))
        return -999;
    return outcome->code;
}

void TestNoxTransfers::upload(Transport t, int id, Form form, const QString& local, int category,
                              const QString& folder, qint64 offset, int valid, const QString& uploadFid, Outcome* o)
{
    // Every upload sends a version 1 checksum of the whole local file.
    const QString checksum = fileChecksum(local, 1);
    NoxClientHelper* helper = NoxClientHelper::instance();
    // Returns without waiting; the caller waits on o.
    if (t == Lan)
        helper->uploadFileV2(id, m_url, form, local, category, folder, offset, valid, 1, checksum, uploadFid,
                             progressInto(o), resultInto(o));
    else
        helper->uploadFileV3(id, kOwner, kPhoneId, kPhoneType, form, local, category, folder, offset, valid, 1,
                             checksum, uploadFid, progressInto(o), resultInto(o));
}

void TestNoxTransfers::askChecksum(Transport t, int id, const QString& name, int category, const QString& folder,
                                   const QString& uploadFid, Outcome* o)
{
    // Returns at once as well; the answer reaches o through the checksum callback.
    NoxClientHelper* helper = NoxClientHelper::instance();
    if (t == Lan)
        helper->askChecksumV2(id, m_url, name, category, folder, uploadFid, checksumInto(o));
    else
        helper->askChecksumV3(id, kOwner, kPhoneId, kPhoneType, name, category, folder, uploadFid,
                              checksumInto(o));
}

// The checksum.

void TestNoxTransfers::checksumVersion1_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("csVersion");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // Version 1 of the three bytes "abc" named abc.txt; both the name and the content enter the
    // result.
    QTest::newRow("abc") << QByteArray("abc") << "abc.txt" << 1 << QString()
                         << "C553011DCD6BD3A10D8B526C120F1135";
    // Any version but 1 gives an empty checksum.
    QTest::newRow("another version") << QByteArray("abc") << "abc.txt" << 2 << QString() << QString();
    // A given name replaces the file's own: other.bin named abc.txt gives the same result as the
    // abc row.
    QTest::newRow("name given") << QByteArray("abc") << "other.bin" << 1 << "abc.txt"
                                << "C553011DCD6BD3A10D8B526C120F1135";
    // 500 bytes are hashed whole, 501 sampled: five 100-byte reads at multiples of 100.
    const QByteArray five = pattern(500);
    // Whole-file form: MD5 of the uppercase MD5 of "<name>-<size>" followed by the uppercase MD5
    // of the content, all as uppercase hex.
    QTest::newRow("500 bytes whole")
        << five << "f.bin" << 1 << QString()
        << QString::fromLatin1(md5Upper(md5Upper("f.bin-500") + md5Upper(five)));
    const QByteArray six = pattern(501);
    QByteArray samples;
    // Each 100-byte sample is hashed on its own and the five uppercase hashes are joined before
    // the outer MD5 with the name part.
    for (int i = 0; i < 5; ++i)
        samples += md5Upper(six.mid(i * 100, 100));
    QTest::newRow("501 bytes sampled")
        << six << "f.bin" << 1 << QString() << QString::fromLatin1(md5Upper(md5Upper("f.bin-501") + samples));
}

void TestNoxTransfers::checksumVersion1()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fileName);
    QFETCH(int, csVersion);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    const QString path = localPath(fileName);
    writeFile(path, content);
    QCOMPARE(fileChecksum(path, csVersion, name), expected);
    // A missing path and a directory both give an empty checksum.
    QCOMPARE(fileChecksum(localPath(QStringLiteral("missing")), 1), QString());
    QCOMPARE(fileChecksum(m_local.path(), 1), QString());
}

// Downloads.

void TestNoxTransfers::firstDownload_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxTransfers::firstDownload()
{
    QFETCH(Transport, transport);
    // 300,000 patterned bytes, enough for several progress calls.
    const QByteArray content = pattern(300000);
    writeFile(phoneFile(1, QStringLiteral("/docs/a.bin")), content);
    const QString local = localPath(QStringLiteral("a.bin"));
    // uploadConvertInfo carries id, haveRead, csVersion and checksum, the values a later attempt
    // would send.
    QSignalSpy info(NoxClientHelper::instance(),
                    QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::uploadConvertInfo));

    Outcome o;
    QCOMPARE(download(transport, 21, 1, QStringLiteral("/docs/a.bin"), local, QString(), -1, &o), 0);
    QCOMPARE(o.id, 21);
    QCOMPARE(readAll(local), content);
    // A finished download leaves no .NoxDiskDownload temp file beside the destination.
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".NoxDiskDownload")));
    QVERIFY(o.progressCalls > 0);
    QCOMPARE(o.lastTotal, qint64(content.size()));
    // What the next attempt would send comes with every step.
    QVERIFY(!info.isEmpty());
    // After success the next attempt would start from 0, with version 1 and the phone file's
    // checksum.
    QCOMPARE(info.last().at(1).toLongLong(), 0);
    QCOMPARE(info.last().at(2).toInt(), 1);
    QCOMPARE(info.last().at(3).toString(), fileChecksum(phoneFile(1, QStringLiteral("/docs/a.bin")), 1));

    // A first attempt sends haveRead 0, no checksum and csVersion -1; only a relayed request
    // carries cmd.
    const QJsonObject sent = phoneRequests(QStringLiteral("/file/v2/getFile")).last().value("json").toObject();
    QCOMPARE(sent.value("haveRead").toInt(-1), 0);
    QCOMPARE(sent.value("checksum").toString("x"), QString());
    QCOMPARE(sent.value("csVersion").toInt(), -1);
    QCOMPARE(sent.value("path").toString(), QStringLiteral("/docs/a.bin"));
    QCOMPARE(sent.value("category").toInt(), 1);
    QCOMPARE(sent.contains("cmd"), transport == Relay);
}

// A temp file left by an earlier attempt, and what the phone does with it.
void TestNoxTransfers::resume_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<qint64>("held");       // bytes of the phone's file already in the temp file
    QTest::addColumn<QByteArray>("garbage"); // or these bytes instead
    QTest::addColumn<bool>("sameChecksum"); // the client names the phone's file
    // How far the phone moves its start from the haveRead it was sent; negative means earlier.
    QTest::addColumn<qint64>("offsetShift");
    QTest::addColumn<int>("code");

    for (const Transport t : {Lan, Relay}) {
        const auto row = [t](const char* name) -> QTestData& { return transportRow(t, name); };
        // The held bytes are the true start of the phone's file and the checksum matches, so the
        // phone continues from 1000.
        row("valid 1 appends") << qint64(1000) << QByteArray() << true << qint64(0) << 0;
        // Garbage with a mismatched checksum: the temp file is written again from the start.
        row("valid 0 truncates") << qint64(0) << QByteArray(1000, 'x') << false << qint64(0) << 0;
        row("stale checksum starts over") << qint64(1000) << QByteArray() << false << qint64(0) << 0;
        // The phone starts 300 bytes before what is held, and the client cuts its temp file back
        // to that point.
        row("phone starts earlier: cut back") << qint64(1000) << QByteArray() << true << qint64(-300) << 0;
        // A start after the held bytes would leave a gap, so the download fails with 1 and keeps
        // the temp file.
        row("phone starts later: not used") << qint64(1000) << QByteArray() << true << qint64(300) << 1;
        row("every byte held") << qint64(200000) << QByteArray() << true << qint64(0) << 0;
        // 200,001 bytes held for a 200,000-byte file.
        row("more held than the file has") << qint64(0) << QByteArray(200001, 'y') << true << qint64(0) << 0;
    }
}

void TestNoxTransfers::resume()
{
    QFETCH(Transport, transport);
    QFETCH(qint64, held);
    QFETCH(QByteArray, garbage);
    QFETCH(bool, sameChecksum);
    QFETCH(qint64, offsetShift);
    QFETCH(int, code);

    const QByteArray content = pattern(200000, 3);
    const QString remote = phoneFile(1, QStringLiteral("/b.bin"));
    writeFile(remote, content);
    const QString local = localPath(QStringLiteral("b.bin"));
    const QString temp = local + QStringLiteral(".NoxDiskDownload");
    // The temp file holds either the phone file's first held bytes or the row's garbage.
    const QByteArray before = garbage.isEmpty() ? content.left(int(held)) : garbage;
    writeFile(temp, before);
    QVERIFY(setTransfer({{"offsetShift", offsetShift}}));

    // With sameChecksum false the client sends a checksum that differs from the phone file's.
    const QString checksum = sameChecksum ? fileChecksum(remote, 1) : QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    Outcome o;
    QCOMPARE(download(transport, 22, 1, QStringLiteral("/b.bin"), local, checksum, 1, &o), code);
    const QJsonObject sent = phoneRequests(QStringLiteral("/file/v2/getFile")).last().value("json").toObject();
    // haveRead reports the temp file's size, whatever its content.
    QCOMPARE(qint64(sent.value("haveRead").toDouble()), qint64(before.size()));
    QCOMPARE(sent.value("checksum").toString(), checksum);
    if (code == 0) {
        QCOMPARE(sha256Of(local), sha256Of(remote));
        QVERIFY(!QFileInfo::exists(temp));
        // Only what was missing travelled (from where the phone chose to start).
        const bool continued = sameChecksum && garbage.isEmpty() && held < content.size();
        // Continued: only the rest from the phone's start moves, e.g. held 1000 with shift -300
        // gives 200000 - 700 = 199300 bytes; started over: all 200,000. The every-byte-held row
        // skips this check.
        if (continued || !sameChecksum || !garbage.isEmpty())
            QCOMPARE(o.lastTotal, continued ? content.size() - (held + offsetShift) : qint64(content.size()));
    } else {
        // Bytes that would leave a gap are not used; what was held stays for the next try.
        QVERIFY(!QFileInfo::exists(local));
        QCOMPARE(readAll(temp), before);
        QVERIFY(setTransfer({}));
        // With the switch cleared, the same temp file leads to a complete download.
        QCOMPARE(download(transport, 23, 1, QStringLiteral("/b.bin"), local, checksum, 1), 0);
        QCOMPARE(sha256Of(local), sha256Of(remote));
    }
}

// How a download ends: the code, the destination and what stays for the next attempt.
void TestNoxTransfers::downloadEnds_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QJsonObject>("switches");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("destination");
    QTest::addColumn<qint64>("tempSize"); // -1: no temp file

    // Through the relay the answer comes chunked when the phone names no length, and a cut
    // reaches the PC as a connection that ends early.
    for (const Transport t : {Lan, Relay}) {
        const auto row = [t](const char* name) -> QTestData& { return transportRow(t, name); };
        row("whole") << QJsonObject() << qint64(100000) << 0 << true << qint64(-1);
        row("no Content-Length") << QJsonObject{{"omitLength", true}} << qint64(100000) << 0 << true
                                 << qint64(-1);
        // A Content-Length of 0 for a non-empty file ends with -4, leaving neither destination nor
        // temp file, like a truly empty file.
        row("Content-Length 0") << QJsonObject{{"zeroLength", true}} << qint64(100000) << -4 << false
                                << qint64(-1);
        row("empty file") << QJsonObject() << qint64(0) << -4 << false << qint64(-1);
        // A 500 answer leaves an empty temp file, and a cut answer keeps its first 40000 bytes for
        // resuming.
        row("status 500") << QJsonObject{{"status", 500}} << qint64(100000) << 1 << false << qint64(0);
        row("cut short") << QJsonObject{{"cutAfterBytes", 40000}} << qint64(100000) << 1 << false
                         << qint64(40000);
    }
}

void TestNoxTransfers::downloadEnds()
{
    QFETCH(Transport, transport);
    QFETCH(QJsonObject, switches);
    QFETCH(qint64, size);
    QFETCH(int, code);
    QFETCH(bool, destination);
    QFETCH(qint64, tempSize);

    const QByteArray content = pattern(size, 5);
    writeFile(phoneFile(1, QStringLiteral("/c.bin")), content);
    const QString local = localPath(QStringLiteral("c.bin"));
    QVERIFY(setTransfer(switches));
    QCOMPARE(download(transport, 24, 1, QStringLiteral("/c.bin"), local, QString(), -1), code);
    QCOMPARE(QFileInfo::exists(local), destination);
    if (destination)
        QCOMPARE(readAll(local), content);
    const QString temp = local + QStringLiteral(".NoxDiskDownload");
    QCOMPARE(QFileInfo::exists(temp) ? QFileInfo(temp).size() : qint64(-1), tempSize);
    // What was kept must be the phone's own first bytes.
    if (tempSize > 0)
        QCOMPARE(readAll(temp), content.left(int(tempSize)));
}

void TestNoxTransfers::partialResumeHeaders()
{
    writeFile(phoneFile(1, QStringLiteral("/d.bin")), pattern(5000));
    // The phone leaves the checksum header out of its answer.
    QVERIFY(setTransfer({{"omitHeaders", QJsonArray{"checksum"}}}));
    QSignalSpy info(NoxClientHelper::instance(),
                    QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::uploadConvertInfo));
    QCOMPARE(download(Lan, 25, 1, QStringLiteral("/d.bin"), localPath(QStringLiteral("d.bin")), QString(), -1), 0);
    QVERIFY(!info.isEmpty());
    // Without it the record offers nothing to resume from: haveRead 0, csVersion -1 and an empty
    // checksum.
    QCOMPARE(info.last(), (QList<QVariant>{25, qlonglong(0), -1, QString()}));
}

// Cut at several points, continued each time with what the phone said before: the file that
// comes out is the phone's, byte for byte.
void TestNoxTransfers::interruptedDownloadResumes_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxTransfers::interruptedDownloadResumes()
{
    QFETCH(Transport, transport);
    // 3 MiB + 12345 = 3158073 bytes.
    const QByteArray content = pattern(3 * kMiB + 12345, 9);
    const QString remote = phoneFile(1, QStringLiteral("/big/e.bin"));
    writeFile(remote, content);
    const QString local = localPath(QStringLiteral("e.bin"));
    const QString temp = local + QStringLiteral(".NoxDiskDownload");
    QSignalSpy info(NoxClientHelper::instance(),
                    QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::uploadConvertInfo));

    QString checksum;
    int csVersion = -1;
    qint64 held = 0;
    // The cuts add up: 700000, then 700001, then 2200001 bytes held.
    for (const qint64 cut : {qint64(700000), qint64(1), qint64(1500000)}) {
        QVERIFY(setTransfer({{"cutAfterBytes", cut}}));
        // Each cut attempt fails with 1 and leaves no destination.
        QCOMPARE(download(transport, 26, 1, QStringLiteral("/big/e.bin"), local, checksum, csVersion), 1);
        held += cut;
        QCOMPARE(QFileInfo(temp).size(), held);
        QVERIFY(!QFileInfo::exists(local));
        // The transfer record keeps what the phone said for the next attempt.
        checksum = info.last().at(3).toString();
        csVersion = info.last().at(2).toInt();
    }
    QVERIFY(setTransfer({}));
    QCOMPARE(download(transport, 26, 1, QStringLiteral("/big/e.bin"), local, checksum, csVersion), 0);
    QCOMPARE(sha256Of(local), sha256Of(remote));
    const QList<QJsonObject> requests = phoneRequests(QStringLiteral("/file/v2/getFile"));
    // Three cut attempts and the final one, which asked from 2200001.
    QCOMPARE(requests.size(), 4);
    QCOMPARE(qint64(requests.last().value("json").toObject().value("haveRead").toDouble()), held);
}

// Beyond 4 GiB: the phone's file and the held part are sparse, so only the tail moves.
void TestNoxTransfers::resumeBeyondFourGiB()
{
    // size is 4 GiB + 3 MiB = 4298113024 bytes and held is 4 GiB + 1 MiB + 17 = 4296015889,
    // leaving 2097135 bytes to move.
    const qint64 size = 4 * 1024 * kMiB + 3 * kMiB;
    const qint64 held = 4 * 1024 * kMiB + kMiB + 17;
    const QString remote = phoneFile(1, QStringLiteral("/video.mkv"));
    {
        QDir().mkpath(QFileInfo(remote).absolutePath());
        QFile file(remote);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
        // Content where the samples and the tail lie, holes elsewhere.
        for (qint64 at : {qint64(0), size / 5, 2 * (size / 5), 3 * (size / 5), 4 * (size / 5), held - 10}) {
            QVERIFY(file.seek(at));
            // Each region's seed is its offset modulo 1000, so regions differ from each other.
            file.write(pattern(4096, int(at % 1000)));
        }
        QVERIFY(file.seek(size - 4096));
        file.write(pattern(4096, 77));
    }
    const QString local = localPath(QStringLiteral("video.mkv"));
    {
        QFile phone(remote);
        QFile temp(local + QStringLiteral(".NoxDiskDownload"));
        QVERIFY(phone.open(QIODevice::ReadOnly) && temp.open(QIODevice::WriteOnly) && temp.resize(held));
        // The held part carries the phone's bytes where the phone has any.
        for (qint64 at : {qint64(0), size / 5, 2 * (size / 5), 3 * (size / 5), 4 * (size / 5), held - 10}) {
            QVERIFY(phone.seek(at) && temp.seek(at));
            // The write at held - 10 copies only 10 bytes, so the temp file never grows past held.
            temp.write(phone.read(qMin<qint64>(4096, held - at)));
        }
    }
    QCOMPARE(download(Lan, 27, 1, QStringLiteral("/video.mkv"), local, fileChecksum(remote, 1), 1), 0);
    const QJsonObject sent = phoneRequests(QStringLiteral("/file/v2/getFile")).last().value("json").toObject();
    // The client asks from exactly the sparse temp file's size.
    QCOMPARE(qint64(sent.value("haveRead").toDouble()), held);
    QCOMPARE(QFileInfo(local).size(), size);
    QFile phone(remote);
    QFile got(local);
    QVERIFY(phone.open(QIODevice::ReadOnly) && got.open(QIODevice::ReadOnly));
    // Compares from 4096 bytes before held to the end, covering the seam between held bytes and
    // the tail.
    QVERIFY(phone.seek(held - 4096) && got.seek(held - 4096));
    QCOMPARE(got.readAll(), phone.readAll());
}

void TestNoxTransfers::cancelDownload()
{
    writeFile(phoneFile(1, QStringLiteral("/slow.bin")), pattern(2 * kMiB));
    // At 256 KiB per second the 2 MiB take about 8 seconds, leaving time to cancel mid-transfer.
    QVERIFY(setTransfer({{"bytesPerSecond", 256 * 1024}}));
    const QString local = localPath(QStringLiteral("slow.bin"));
    Outcome o;
    NoxClientHelper* helper = NoxClientHelper::instance();
    helper->getFileV2(28, m_url, 1, QStringLiteral("/slow.bin"), local, QString(), -1, progressInto(&o),
                      resultInto(&o));
    QVERIFY(QTest::qWaitFor([&o] { return o.progressCalls > 0; }, 10000));
    // Cancelled by the same id once the first progress call has arrived.
    helper->cancelDownload(28);
    QVERIFY(waitCalls(o));
    // A cancel ends with code 1 and removes both destination and temp file, so nothing is kept for
    // resuming.
    QCOMPARE(o.code, 1);
    QVERIFY(!QFileInfo::exists(local));
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".NoxDiskDownload")));
}

void TestNoxTransfers::thumbnails_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<bool>("photo");
    QTest::newRow("lan file") << Lan << false;
    QTest::newRow("relay file") << Relay << false;
    QTest::newRow("lan photo") << Lan << true;
    QTest::newRow("relay photo") << Relay << true;
}

void TestNoxTransfers::thumbnails()
{
    QFETCH(Transport, transport);
    QFETCH(bool, photo);
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(20, 120, 220));
    QDir().mkpath(albumDir());
    // The picture is saved in the Camera album and in category 1, so both the photo form and the
    // file form can be asked for.
    QVERIFY(picture.save(albumDir() + QStringLiteral("/p1.png")));
    QDir().mkpath(phoneFile(1, QString()));
    QVERIFY(picture.save(phoneFile(1, QStringLiteral("/p1.png"))));
    // The photo id comes from the LAN list even in relay rows.
    const QString id = photoId(QStringLiteral("p1.png"));
    QVERIFY(!id.isEmpty());

    const QString local = localPath(QStringLiteral("thumb.jpg"));
    Outcome o;
    NoxClientHelper* helper = NoxClientHelper::instance();
    if (photo && transport == Lan)
        helper->downloadBackupPhotoThumbnailV2(29, m_url, id, local, resultInto(&o));
    else if (photo)
        helper->downloadBackupPhotoThumbnailV3(29, kOwner, kPhoneId, kPhoneType, id, local, resultInto(&o));
    else if (transport == Lan)
        helper->getThumbnailV2(29, m_url, 1, QStringLiteral("/p1.png"), local, resultInto(&o));
    else
        helper->getThumbnailV3(29, kOwner, kPhoneId, kPhoneType, 1, QStringLiteral("/p1.png"), local,
                               resultInto(&o));
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    const QImage thumbnail(local);
    QVERIFY(!thumbnail.isNull());
    // The 640x480 picture must shrink to fit 200 pixels each way while staying at least 100 wide.
    QVERIFY(thumbnail.width() <= 200 && thumbnail.height() <= 200 && thumbnail.width() >= 100);
    QVERIFY(!QFileInfo::exists(local + QStringLiteral(".NoxDiskDownload")));

    // A file the phone cannot make a picture of ends as a failed download, not as a thumbnail.
    writeFile(phoneFile(1, QStringLiteral("/n.txt")), "text");
    Outcome none;
    helper->getThumbnailV2(30, m_url, 1, QStringLiteral("/n.txt"), localPath(QStringLiteral("n.jpg")),
                           resultInto(&none));
    QVERIFY(waitCalls(none));
    QCOMPARE(none.code, 1);
}

// Uploads.

void TestNoxTransfers::upload_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<Form>("form");
    QTest::addColumn<qint64>("size");
    // 4 MiB for each transport and form; the empty-file rows check that a 0-byte upload still
    // completes.
    QTest::newRow("lan buffered") << Lan << Form::Buffered << 4 * kMiB;
    QTest::newRow("lan streaming") << Lan << Form::Streaming << 4 * kMiB;
    QTest::newRow("relay buffered") << Relay << Form::Buffered << 4 * kMiB;
    QTest::newRow("relay streaming") << Relay << Form::Streaming << 4 * kMiB;
    QTest::newRow("lan streaming, empty file") << Lan << Form::Streaming << qint64(0);
    QTest::newRow("relay buffered, empty file") << Relay << Form::Buffered << qint64(0);
}

void TestNoxTransfers::upload()
{
    QFETCH(Transport, transport);
    QFETCH(Form, form);
    QFETCH(qint64, size);
    // A non-ASCII name with a space checks how names and paths are encoded.
    const QString local = localPath(QStringLiteral("报告 1.bin"));
    writeFile(local, pattern(size, 11));
    QVERIFY(QDir().mkpath(phoneFile(1, QStringLiteral("/上传"))));

    Outcome o;
    upload(transport, 31, form, local, 1, QStringLiteral("/上传"), 0, 0, QStringLiteral("fid-31"), &o);
    QVERIFY(waitCalls(o));
    QCOMPARE(o.id, 31);
    QCOMPARE(o.code, 0);
    QCOMPARE(sha256Of(phoneFile(1, QStringLiteral("/上传/报告 1.bin"))), sha256Of(local));
    // An empty file may finish without any progress call.
    QVERIFY(o.progressCalls > 0 || size == 0);

    const QJsonObject first = phoneRequests(QStringLiteral("/file/v2/uploadFile")).first();
    const auto header = [&first](const char* name) { return NoxPeerProcess::header(first, QLatin1String(name)); };
    QCOMPARE(header("category"), QStringLiteral("1"));
    // The folder travels in the path header as base64 of its UTF-8 bytes.
    QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(header("path").toLatin1())), QStringLiteral("/上传"));
    // A fresh upload announces the full size with offset 0 and valid 0.
    QCOMPARE(header("size"), QString::number(size));
    QCOMPARE(header("offset"), QStringLiteral("0"));
    QCOMPARE(header("valid"), QStringLiteral("0"));
    QCOMPARE(header("csVersion"), QStringLiteral("1"));
    QCOMPARE(header("checksum"), fileChecksum(local, 1));
    QCOMPARE(header("uploadFid"), QStringLiteral("fid-31"));
    if (transport == Relay) {
        // Through the relay the cloud sees the command, the plain file name and the target phone
        // as headers.
        const QJsonObject relayed = m_cloud.requestsTo(QStringLiteral("/noxdisk/noxdisk/file")).first();
        QCOMPARE(NoxPeerProcess::header(relayed, QStringLiteral("cmd")), QStringLiteral("uploadFile"));
        QCOMPARE(NoxPeerProcess::header(relayed, QStringLiteral("name")), QStringLiteral("报告 1.bin"));
        QCOMPARE(NoxPeerProcess::header(relayed, QStringLiteral("toDeviceId")), kPhoneId);
    }
}

// A streaming upload hands its last part over below 3 MiB: the phone says what it holds and
// the rest goes in memory, so that the phone checks the whole file.
void TestNoxTransfers::handOverBelowThreeMiB_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxTransfers::handOverBelowThreeMiB()
{
    QFETCH(Transport, transport);
    const QString local = localPath(QStringLiteral("two.bin"));
    writeFile(local, pattern(2 * kMiB, 13));
    QSignalSpy info(NoxClientHelper::instance(),
                    QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::uploadConvertInfo));
    Outcome o;
    // 2 MiB from offset 0, the streaming form below 3 MiB.
    upload(transport, 32, Form::Streaming, local, 1, QStringLiteral("/"), 0, 0, QStringLiteral("fid-32"), &o);
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    // The hand-over stays inside one transfer: a single result.
    QCOMPARE(o.calls, 1);
    QCOMPARE(sha256Of(phoneFile(1, QStringLiteral("/two.bin"))), sha256Of(local));

    // The relay passes "cmd" on as the phone's path.
    const QList<QJsonObject> queries = phoneRequests(transport == Lan ? QStringLiteral("/file/v2/checksum")
                                                                      : QStringLiteral("/file/v2/askChecksum"));
    // Exactly one checksum query reaches the phone, naming the file and the upload id.
    QCOMPARE(queries.size(), 1);
    const QJsonObject query = queries.first().value("json").toObject();
    QCOMPARE(query.value("cmd").toString(), QStringLiteral("askChecksum"));
    QCOMPARE(query.value("name").toString(), QStringLiteral("two.bin"));
    QCOMPARE(query.value("uploadFid").toString(), QStringLiteral("fid-32"));
    // The continuation starts where the phone said it stopped, in one request.
    const QList<QJsonObject> uploads = phoneRequests(QStringLiteral("/file/v2/uploadFile"));
    // One request when the streaming part carried everything, two when a continuation followed.
    QVERIFY(uploads.size() >= 1 && uploads.size() <= 2);
    QVERIFY(!info.isEmpty());
    const qint64 haveRead = info.last().at(1).toLongLong();
    // When the phone holds bytes the record carries the file's checksum; with 0 held any checksum
    // passes.
    QCOMPARE(info.last().at(3).toString(), haveRead > 0 ? fileChecksum(local, 1) : info.last().at(3).toString());
    // Below the full 2 MiB a continuation must exist, start at haveRead and be marked valid
    // whenever it continues held bytes.
    if (haveRead < 2 * kMiB) {
        QCOMPARE(uploads.size(), 2);
        QCOMPARE(NoxPeerProcess::header(uploads.last(), QStringLiteral("offset")), QString::number(haveRead));
        QCOMPARE(NoxPeerProcess::header(uploads.last(), QStringLiteral("valid")),
                 haveRead > 0 ? QStringLiteral("1") : QStringLiteral("0"));
    }
}

void TestNoxTransfers::checksumAnswerOfWholeFileEndsUpload()
{
    const QString local = localPath(QStringLiteral("done.bin"));
    writeFile(local, pattern(kMiB, 17));
    // The checksum query now answers that all 1 MiB is held, with the right checksum.
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"),
                         {{"path", "/file/v2/checksum"},
                          {"mode", "json"},
                          {"body", QJsonObject{{"code", 0},
                                               {"haveRead", kMiB},
                                               {"checksum", fileChecksum(local, 1)},
                                               {"csVersion", 1}}}}));
    Outcome o;
    upload(Lan, 33, Form::Streaming, local, 1, QStringLiteral("/"), 0, 0, QStringLiteral("fid-33"), &o);
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    // The pause catches any second result that arrives late.
    QTest::qWait(300);
    QCOMPARE(o.calls, 1);
    // Only the aborted streaming request went out: nothing after the answer.
    QCOMPARE(phoneRequests(QStringLiteral("/file/v2/uploadFile")).size(), 1);

    // The same answer reached through the operator's checksum query comes back as an upload
    // from the file's end (a retry after the last byte went out but its answer never came):
    // it ends at once and sends nothing.
    Outcome atEnd;
    // Offset equal to the file size with valid 1: the upload ends without a request, so the
    // journal count stays at 1.
    upload(Lan, 34, Form::Buffered, local, 1, QStringLiteral("/"), kMiB, 1, QStringLiteral("fid-33"), &atEnd);
    QVERIFY(waitCalls(atEnd));
    QCOMPARE(atEnd.code, 0);
    QCOMPARE(phoneRequests(QStringLiteral("/file/v2/uploadFile")).size(), 1);
}

// A streaming upload cut by the network, continued from what the checksum query reports.
void TestNoxTransfers::interruptedUploadResumes_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxTransfers::interruptedUploadResumes()
{
    QFETCH(Transport, transport);
    const QString local = localPath(QStringLiteral("long.bin"));
    writeFile(local, pattern(6 * kMiB, 19));
    // The network cut comes 2 MiB + 333 = 2097485 bytes in.
    QVERIFY(setTransfer({{"cutAfterBytes", 2 * kMiB + 333}}));
    Outcome cut;
    upload(transport, 34, Form::Streaming, local, 1, QStringLiteral("/"), 0, 0, QStringLiteral("fid-34"), &cut);
    QVERIFY(waitCalls(cut));
    QVERIFY(cut.code != 0);
    // A cut upload leaves no file at the destination.
    QVERIFY(!QFileInfo::exists(phoneFile(1, QStringLiteral("/long.bin"))));
    QVERIFY(setTransfer({}));

    Outcome asked;
    askChecksum(transport, 35, QStringLiteral("long.bin"), 1, QStringLiteral("/"), QStringLiteral("fid-34"), &asked);
    QVERIFY(waitCalls(asked));
    QCOMPARE(asked.code, 0);
    QCOMPARE(asked.checksum, fileChecksum(local, 1));
    QCOMPARE(asked.csVersion, 1);
    // The phone holds some bytes, but no more than got through before the cut.
    QVERIFY2(asked.haveRead > 0 && asked.haveRead <= 2 * kMiB + 333, qPrintable(QString::number(asked.haveRead)));

    Outcome rest;
    // The continuation starts at the reported offset with valid 1.
    upload(transport, 36, Form::Streaming, local, 1, QStringLiteral("/"), asked.haveRead, 1,
           QStringLiteral("fid-34"), &rest);
    QVERIFY(waitCalls(rest));
    QCOMPARE(rest.code, 0);
    QCOMPARE(sha256Of(phoneFile(1, QStringLiteral("/long.bin"))), sha256Of(local));
}

void TestNoxTransfers::checksumQueryFailures()
{
    // Nothing staged under that id.
    Outcome fresh;
    // An upload id the phone never saw: code 0, nothing held, no checksum.
    askChecksum(Lan, 37, QStringLiteral("x.bin"), 1, QStringLiteral("/"), QStringLiteral("never"), &fresh);
    QVERIFY(waitCalls(fresh));
    QCOMPARE(fresh.code, 0);
    QCOMPARE(fresh.haveRead, 0);
    QCOMPARE(fresh.checksum, QString());
    // An app without the query: -2, empty checksum, -1 for the numbers.
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"), {{"path", "/file/v2/checksum"}, {"mode", "missing"}}));
    Outcome old;
    askChecksum(Lan, 38, QStringLiteral("x.bin"), 1, QStringLiteral("/"), QStringLiteral("never"), &old);
    QVERIFY(waitCalls(old));
    QCOMPARE(old.code, -2);
    QCOMPARE(old.csVersion, -1);
    QCOMPARE(old.haveRead, -1);
    QCOMPARE(old.checksum, QString());
}

// An answer that is not the phone's JSON ends the upload as a failure instead of leaving
// the caller waiting.
void TestNoxTransfers::uploadRefusedByAnErrorPage()
{
    const QString local = localPath(QStringLiteral("page.bin"));
    writeFile(local, pattern(10000));
    // A 500 status with a body that is not the phone's JSON.
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"),
                         {{"path", "/file/v2/uploadFile"}, {"mode", "garbage"}, {"status", 500}}));
    Outcome o;
    upload(Lan, 39, Form::Buffered, local, 1, QStringLiteral("/"), 0, 0, QStringLiteral("fid-39"), &o);
    QVERIFY(waitCalls(o));
    // The upload ends with -1 and no file is created on the phone.
    QCOMPARE(o.code, -1);
    QVERIFY(!QFileInfo::exists(phoneFile(1, QStringLiteral("/page.bin"))));
}

// Photo backup.

void TestNoxTransfers::photoList_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<bool>("idsForm");
    QTest::newRow("lan") << Lan << false;
    QTest::newRow("relay") << Relay << false;
    QTest::newRow("lan, albums list ids") << Lan << true;
}

void TestNoxTransfers::photoList()
{
    QFETCH(Transport, transport);
    QFETCH(bool, idsForm);
    writeFile(albumDir() + QStringLiteral("/p1.jpg"), "jpeg bytes");
    writeFile(albumDir() + QStringLiteral("/p2.png"), "png bytes!");
    // A text file in an album is not a photo and must not be listed.
    writeFile(albumDir() + QStringLiteral("/readme.txt"), "not a photo");
    writeFile(albumDir(QStringLiteral("Trip")) + QStringLiteral("/t.jpg"), "trip");
    // In this form albums list photo ids, and the photo objects sit in a top-level files array.
    if (idsForm)
        QVERIFY(setTransfer({{"albumListForm", "ids"}}));

    Outcome o;
    if (transport == Lan)
        NoxClientHelper::instance()->getAllPhotosV2(40, m_url, objectInto(&o));
    else
        NoxClientHelper::instance()->getAllPhotosV3(40, kOwner, kPhoneId, kPhoneType, objectInto(&o));
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    const QJsonArray albums = o.answer.value("collections").toArray();
    // Two albums with Camera first, holding its two photos; readme.txt is left out.
    QCOMPARE(albums.size(), 2);
    const QJsonObject camera = albums.at(0).toObject();
    QCOMPARE(camera.value("title").toString(), QStringLiteral("Camera"));
    QVERIFY(!camera.value("fileId").toString().isEmpty());
    QVERIFY(camera.value("type").isDouble());
    const QJsonArray files = camera.value("files").toArray();
    QCOMPARE(files.size(), 2);
    if (idsForm) {
        QVERIFY(files.at(0).isString());
        // Three photos in all: two in Camera and t.jpg in Trip.
        QCOMPARE(o.answer.value("files").toArray().size(), 3);
    } else {
        QCOMPARE(files.at(0).toObject().value("name").toString(), QStringLiteral("p1.jpg"));
        QVERIFY(files.at(0).toObject().value("lastTime").toDouble() > 0);
        // Ids stay the same from one asking to the next.
        QCOMPARE(photoId(QStringLiteral("p1.jpg")), files.at(0).toObject().value("fileId").toString());
    }
    const QJsonObject sent = phoneRequests(QStringLiteral("/backup/photo/getAllPhotos")).last().value("json").toObject();
    // The request body holds nothing but the command.
    QCOMPARE(sent, (QJsonObject{{"cmd", "getAllPhotos"}}));
}

void TestNoxTransfers::photoDownloads_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxTransfers::photoDownloads()
{
    QFETCH(Transport, transport);
    const QByteArray content = pattern(900000, 23);
    writeFile(albumDir() + QStringLiteral("/v.mp4"), content);
    const QString id = photoId(QStringLiteral("v.mp4"));
    QVERIFY(!id.isEmpty());
    const QString local = localPath(QStringLiteral("v.mp4"));
    QSignalSpy info(NoxClientHelper::instance(),
                    QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::updateBackupInfo));
    NoxClientHelper* helper = NoxClientHelper::instance();

    // Cut once, then continued with what the first answer said.
    QVERIFY(setTransfer({{"cutAfterBytes", 300000}}));
    Outcome first;
    if (transport == Lan)
        helper->downloadBackupPhotoV2(41, m_url, id, local, QString(), -1, progressInto(&first), resultInto(&first));
    else
        helper->downloadBackupPhotoV3(41, kOwner, kPhoneId, kPhoneType, id, local, QString(), -1,
                                      progressInto(&first), resultInto(&first));
    QVERIFY(waitCalls(first));
    // The cut attempt fails with 1 and emits updateBackupInfo once, with csVersion 1 and the phone
    // file's checksum.
    QCOMPARE(first.code, 1);
    QCOMPARE(info.size(), 1);
    QCOMPARE(info.first().at(2).toInt(), 1);
    const QString checksum = info.first().at(3).toString();
    QCOMPARE(checksum, fileChecksum(albumDir() + QStringLiteral("/v.mp4"), 1));

    QVERIFY(setTransfer({}));
    Outcome second;
    if (transport == Lan)
        helper->downloadBackupPhotoV2(42, m_url, id, local, checksum, 1, progressInto(&second), resultInto(&second));
    else
        helper->downloadBackupPhotoV3(42, kOwner, kPhoneId, kPhoneType, id, local, checksum, 1,
                                      progressInto(&second), resultInto(&second));
    QVERIFY(waitCalls(second));
    QCOMPARE(second.code, 0);
    QCOMPARE(readAll(local), content);
    // A second signal follows, whose haveRead is the 300000 bytes held when the second request
    // went out.
    QCOMPARE(info.size(), 2);
    QCOMPARE(info.last().at(1).toLongLong(), 300000);
    const QJsonObject sent = phoneRequests(QStringLiteral("/backup/photo/download")).last().value("json").toObject();
    QCOMPARE(sent.value("cmd").toString(), QStringLiteral("downloadBackupPhoto"));
    QCOMPARE(sent.value("fileId").toString(), id);
    // The second request asks from the 300000 held bytes.
    QCOMPARE(qint64(sent.value("haveRead").toDouble()), 300000);
}

// An album moved to this phone from another: what it needs, uploads with resume, a skip and
// the end.
void TestNoxTransfers::albumTransfer_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxTransfers::albumTransfer()
{
    QFETCH(Transport, transport);
    const bool lan = transport == Lan;
    const QString source = QStringLiteral("OTHERPHONE");
    const QString big = localPath(QStringLiteral("big.jpg"));
    const QString small = localPath(QStringLiteral("small.jpg"));
    writeFile(big, pattern(5 * kMiB, 29));
    writeFile(small, pattern(70000, 31));
    // One album, Holiday, with three named and sized photos; P3 is never uploaded.
    const QJsonObject request{
        {"collections", QJsonArray{QJsonObject{{"fileId", "A1"},
                                               {"title", "Holiday"},
                                               {"lastTime", 1700000000000.0},
                                               {"type", 0},
                                               {"files", QJsonArray{"P1", "P2", "P3"}}}}},
        {"files", QJsonArray{QJsonObject{{"fileId", "P1"}, {"name", "big.jpg"}, {"size", 5 * kMiB}},
                             QJsonObject{{"fileId", "P2"}, {"name", "small.jpg"}, {"size", 70000}},
                             QJsonObject{{"fileId", "P3"}, {"name", "gone.jpg"}, {"size", 1}}}}};
    NoxClientHelper* helper = NoxClientHelper::instance();

    Outcome asked;
    if (lan)
        helper->transferV2(43, m_url, source, 2, request, objectInto(&asked));
    else
        helper->transferV3(43, kOwner, kPhoneId, kPhoneType, source, 2, request, objectInto(&asked));
    QVERIFY(waitCalls(asked));
    QCOMPARE(asked.code, 0);
    // A phone that has received nothing needs all three.
    QCOMPARE(asked.answer.value("need").toArray().size(), 3);

    // The big photo: cut once, then continued after "askPhoto".
    QVERIFY(setTransfer({{"cutAfterBytes", kMiB}}));
    // Uploads one photo of the album transfer from source with type 2, sending its file id, name,
    // offset, valid 1 and a version 1 checksum.
    const auto uploadPhoto = [&](int id, Form form, const QString& path, const QString& fileId, qint64 offset,
                                 Outcome* o) {
        if (lan)
            helper->uploadBackupPhotoV2(id, m_url, form, path, source, 2, fileId, QFileInfo(path).fileName(), offset, 1,
                                        fileChecksum(path, 1), progressInto(o), resultInto(o));
        else
            helper->uploadBackupPhotoV3(id, kOwner, kPhoneId, kPhoneType, form, path, source, 2, fileId,
                                        QFileInfo(path).fileName(), offset, 1, fileChecksum(path, 1), progressInto(o),
                                        resultInto(o));
    };
    Outcome cut;
    uploadPhoto(44, Form::Streaming, big, QStringLiteral("P1"), 0, &cut);
    QVERIFY(waitCalls(cut));
    QVERIFY(cut.code != 0);
    QVERIFY(setTransfer({}));
    Outcome held;
    if (lan)
        helper->askPhotoV2(45, m_url, source, 2, QStringLiteral("P1"), objectInto(&held));
    else
        helper->askPhotoV3(45, kOwner, kPhoneId, kPhoneType, source, 2, QStringLiteral("P1"), objectInto(&held));
    QVERIFY(waitCalls(held));
    QCOMPARE(held.code, 0);
    QCOMPARE(held.answer.value("checksum").toString(), fileChecksum(big, 1));
    // Bytes held of the cut P1 upload, at most the 1 MiB that got through.
    const qint64 haveRead = qint64(held.answer.value("haveRead").toDouble());
    QVERIFY(haveRead > 0 && haveRead <= kMiB);
    Outcome rest;
    uploadPhoto(46, Form::Streaming, big, QStringLiteral("P1"), haveRead, &rest);
    QVERIFY(waitCalls(rest));
    QCOMPARE(rest.code, 0);
    // The finished photo lands in the album's folder under its own name.
    QCOMPARE(sha256Of(albumDir(QStringLiteral("Holiday")) + QStringLiteral("/big.jpg")), sha256Of(big));

    Outcome whole;
    uploadPhoto(47, Form::Buffered, small, QStringLiteral("P2"), 0, &whole);
    QVERIFY(waitCalls(whole));
    QCOMPARE(whole.code, 0);
    QCOMPARE(readAll(albumDir(QStringLiteral("Holiday")) + QStringLiteral("/small.jpg")), readAll(small));
    const QJsonObject sent = phoneRequests(QStringLiteral("/backup/photo/upload")).last();
    QCOMPARE(NoxPeerProcess::header(sent, QStringLiteral("cmd")), QStringLiteral("uploadBackupPhoto"));
    QCOMPARE(NoxPeerProcess::header(sent, QStringLiteral("fromDeviceId")), source);
    // fileId travels base64-encoded in its header, while fromDeviceId is sent as it is.
    QCOMPARE(NoxPeerProcess::header(sent, QStringLiteral("fileId")), QString::fromLatin1(QByteArray("P2").toBase64()));

    Outcome skipped;
    Outcome ended;
    if (lan) {
        // P3 is skipped instead of uploaded, then the transfer is ended with type 1.
        helper->skipPhotoV2(48, m_url, source, 2, QStringLiteral("P3"), resultInto(&skipped));
        helper->transferEndV2(49, m_url, source, 2, 1, resultInto(&ended));
    } else {
        helper->skipPhotoV3(48, kOwner, kPhoneId, kPhoneType, source, 2, QStringLiteral("P3"), resultInto(&skipped));
        helper->transferEndV3(49, kOwner, kPhoneId, kPhoneType, source, 2, 1, resultInto(&ended));
    }
    QVERIFY(waitCalls(skipped) && waitCalls(ended));
    QCOMPARE(skipped.code, 0);
    QCOMPARE(ended.code, 0);
    QCOMPARE(phoneRequests(QStringLiteral("/backup/photo/transferEnd")).last().value("json").toObject().value("type"),
             QJsonValue(1));

    // Asked again, the phone needs only what it has not received.
    Outcome again;
    if (lan)
        helper->transferV2(50, m_url, source, 2, request, objectInto(&again));
    else
        helper->transferV3(50, kOwner, kPhoneId, kPhoneType, source, 2, request, objectInto(&again));
    QVERIFY(waitCalls(again));
    // Asked again, the phone lists only P3, with file id and name, as still needed.
    QCOMPARE(again.answer.value("need").toArray(),
             (QJsonArray{QJsonObject{{"fileId", "P3"}, {"name", "gone.jpg"}}}));
}

NOX_TEST_GUILESS_MAIN(TestNoxTransfers)
#include "tst_noxtransfers.moc"
