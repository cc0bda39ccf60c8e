/*
 * Tests uploads of a local file as a multipart form to a cloud peer, and the peer's own checks of
 * such uploads. uploadFile and uploadFileBuffered send the file from an offset. The peer journals
 * the request and an upload event, and the test matches both against a Content-Length worked out
 * from the file size, the offset and the escaped file name. peerCatchesWrongLength sends a correct
 * form under a shorter announced length, and peerRefusesBadUploads posts raw bodies straight to
 * the peer. initTestCase starts the peer and puts its URL into NOXDISK_ACCOUNT_URL before any test
 * reads NoxServerConfig::accountUrl(); init clears the journal before each row so events from
 * earlier rows cannot match.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QtTest>

#include "NoxNetworkHelper.h"
#include "NoxNetworkObject.h"
#include "NoxPeerProcess.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxTestHome.h"

namespace {

// The boundary the peer must see in each upload's Content-Type, and the one used for the
// hand-built form.
const QString kBoundary = QStringLiteral("----WebKitFormBoundaryw9d1v2FahuvheWBA");

// Keeps what came back for each of its requests, by record id.
class UploadHelper : public NoxNetworkHelper
{
public:
    // The parsed JSON of each answer; a body that is not JSON gives an empty object.
    QMap<int, QJsonObject> answers;
    QMap<int, QNetworkReply::NetworkError> errors;

protected:
    // Replies that have a record are stored under record->id and removed from the helper's list.
    void handleFinished(QNetworkReply* reply) override
    {
        if (NoxRequestRecord* record = recordOf(reply)) {
            answers[record->id] = QJsonDocument::fromJson(readReplyBody(reply)).object();
            errors[record->id] = reply->error();
            removeRequest(reply);
        }
        // Every reply is scheduled for deletion, whether or not it had a record.
        reply->deleteLater();
    }
};

QByteArray pattern(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char('A' + i % 26));
    return bytes;
}

QString sha256(const QByteArray& bytes)
{
    // Hex digest, compared with the peer's fileSha256.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestNoxUpload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void multipartAsAnnounced_data();
    void multipartAsAnnounced();
    void peerCatchesWrongLength_data();
    void peerCatchesWrongLength();
    void peerRefusesBadUploads_data();
    void peerRefusesBadUploads();

private:
    QString writeFile(const QString& name, const QByteArray& bytes);
    // The upload event of the peer for fileName (stored or refused).
    QJsonObject waitForUploadEvent(const QString& fileName);

    QTemporaryDir m_files;
    NoxPeerProcess m_cloud{NoxPeerProcess::kCloud};
    // Ids keep growing across rows, so each upload has its own key in answers.
    int m_nextId = 1;
};

void TestNoxUpload::initTestCase()
{
    QVERIFY(m_files.isValid());
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    qputenv("NOXDISK_ACCOUNT_URL", m_cloud.url("https", "https").toUtf8());
}

void TestNoxUpload::init()
{
    QVERIFY(m_cloud.clearJournal());
}

QString TestNoxUpload::writeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = m_files.filePath(name);
    QFile file(path);
    // An empty path means the file could not be written whole; callers check for it.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

QJsonObject TestNoxUpload::waitForUploadEvent(const QString& fileName)
{
    QJsonObject event;
    // Any lengthMismatch matches, whatever its file. The return value is ignored, so on timeout
    // the event stays empty and the caller's check of its kind fails.
    m_cloud.waitForJournal(
        [&](const QJsonObject& entry) {
            const QString kind = entry.value("event").toString();
            return kind == "lengthMismatch" || (kind == "uploadStored" && entry.value("fileName") == fileName);
        },
        10000, &event);
    return event;
}

void TestNoxUpload::multipartAsAnnounced_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("buffered");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QString>("sentName"); // as the part's header names the file

    // 187 bytes of framing around the part: boundary lines, the two headers without the
    // name, blank lines.
    for (bool buffered : {false, true}) {
        const char* variant = buffered ? "buffered" : "streamed";
        // Worked numbers: 100 bytes from offset 0, with the 5-byte name a.txt, give 100 + 5 + 187
        // = 292. From offset 40 only 60 bytes are sent, giving 252.
        QTest::addRow("%s a.txt from 0", variant) << "a.txt" << 100 << qint64(0) << buffered << qint64(292) << "a.txt";
        QTest::addRow("%s a.txt from 40", variant)
            << "a.txt" << 100 << qint64(40) << buffered << qint64(252) << "a.txt";
        // Offset 150 lies past the end of a 100-byte file, so no file bytes are sent: 0 + 5 + 187.
        QTest::addRow("%s offset beyond the end", variant)
            << "a.txt" << 100 << qint64(150) << buffered << qint64(5 + 187) << "a.txt";
        // 200000 - 70000 = 130000 bytes are sent, plus 9 for video.mp4.
        QTest::addRow("%s large file from an offset", variant)
            << "video.mp4" << 200000 << qint64(70000) << buffered << qint64(130000 + 9 + 187) << "video.mp4";
        QTest::addRow("%s empty file", variant)
            << "empty.dmp" << 0 << qint64(0) << buffered << qint64(9 + 187) << "empty.dmp";
        // Four characters of three UTF-8 bytes each: the length counts bytes, not characters.
        QTest::addRow("%s Chinese name", variant) << QStringLiteral("崩溃报告.dmp") << 100 << qint64(0) << buffered
                                                  << qint64(100 + 16 + 187) << QStringLiteral("崩溃报告.dmp");
        // A local name may hold what would end the parameter or the header line.
        QTest::addRow("%s quotes in the name", variant) << "say \"hi\".txt" << 100 << qint64(0) << buffered
                                                        << qint64(100 + 16 + 187) << "say %22hi%22.txt";
        // Names are counted after escaping. Quotes become %22, so say "hi".txt counts 16 bytes; CR
        // and LF become %0D and %0A, so this name counts 3 + 3 + 3 + 5 + 3 + 4 = 21 bytes.
        QTest::addRow("%s line breaks in the name", variant)
            << "two\r\nlines\n.txt" << 100 << qint64(0) << buffered << qint64(100 + 21 + 187)
            << "two%0D%0Alines%0A.txt";
    }
}

void TestNoxUpload::multipartAsAnnounced()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(qint64, offset);
    QFETCH(bool, buffered);
    QFETCH(qint64, announced);
    QFETCH(QString, sentName);

    const QByteArray content = pattern(size);
    const QString path = writeFile(name, content);
    QVERIFY(!path.isEmpty());
    UploadHelper helper;
    const int id = m_nextId++;
    const QString url = NoxServerConfig::accountUrl() + "/zavorir/dump";
    // Both upload paths must announce and send the same length.
    if (buffered)
        helper.uploadFileBuffered(path, url, new NoxRequestRecord(1, id), offset);
    else
        helper.uploadFile(path, url, new NoxRequestRecord(1, id), offset);

    // The event is looked up by the escaped name the part carries, not by the local name.
    const QJsonObject event = waitForUploadEvent(sentName);
    QCOMPARE(event.value("event").toString(), QStringLiteral("uploadStored"));
    QTRY_VERIFY_WITH_TIMEOUT(helper.answers.contains(id), 10000);
    // The -1 default makes a missing result fail instead of reading as 0.
    QCOMPARE(helper.answers.value(id).value("result").toInt(-1), 0);

    // What went over the wire: the announced length, and a body of exactly that many bytes
    // that ends with the closing boundary.
    QJsonObject request;
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/zavorir/dump"), 5000, &request));
    // The header, the journaled body size and the peer's own counts must all equal the announced
    // length.
    QCOMPARE(NoxPeerProcess::header(request, "Content-Length").toLongLong(), announced);
    QVERIFY2(NoxPeerProcess::header(request, "Content-Type").contains(kBoundary),
             qPrintable(NoxPeerProcess::header(request, "Content-Type")));
    QCOMPARE(qint64(request.value("bodySize").toDouble()), announced);
    QCOMPARE(qint64(event.value("announced").toDouble()), announced);
    QCOMPARE(qint64(event.value("received").toDouble()), announced);
    QCOMPARE(qint64(event.value("multipartLength").toDouble()), announced);

    // The one part: its two headers as written, and the file's bytes from the offset.
    const QByteArray expected = content.mid(int(qMin<qint64>(offset, size)));
    // The expected bytes start at the offset, capped at the file size, so the offset-150 row
    // expects an empty file.
    QCOMPARE(event.value("parts").toInt(), 1);
    QCOMPARE(event.value("partHeaders").toString(),
             QStringLiteral("Content-Disposition: form-data; name=\"files[]\"; filename=\"%1\"\r\n"
                            "Content-Type: application/x-object")
                 .arg(sentName));
    QCOMPARE(event.value("fileName").toString(), sentName);
    QCOMPARE(event.value("fileSize").toInt(), expected.size());
    QCOMPARE(event.value("fileSha256").toString(), sha256(expected));
    // storedAs is a path on this machine, where the peer wrote the part.
    QFile stored(event.value("storedAs").toString());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), expected);
    // The upload reads the file; it never changes it.
    QFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(source.readAll(), content);
}

void TestNoxUpload::peerCatchesWrongLength_data()
{
    QTest::addColumn<int>("difference");
    // Too little cuts the closing boundary off; the peer must say so rather than store a
    // file. (Too much cannot reach it: the network manager refuses to send past the body.)
    QTest::newRow("3 bytes short") << -3;
    QTest::newRow("half the body") << -150;
}

void TestNoxUpload::peerCatchesWrongLength()
{
    QFETCH(int, difference);
    const QString name = QStringLiteral("short.txt");
    const QString path = writeFile(name, pattern(100));
    QVERIFY(!path.isEmpty());

    // The same part as uploadFile builds, announced with a wrong length.
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->setBoundary(kBoundary.toLatin1());
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"files[]\"; filename=\"%1\"").arg(name).toUtf8());
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-object"));
    part.setBody(pattern(100));
    multiPart->append(part);
    // The length uploadFile would announce for 100 bytes from offset 0 with this name is 100 + 9 +
    // 187 = 296; the rows announce 293 and 146.
    const qint64 correct = NoxNetworkHelper::uploadContentLength(100, 0, name);
    QNetworkReply* reply = NoxNetworkObject::instance()->postMultipart(
        NoxServerConfig::accountUrl() + "/zavorir/dump", nullptr, multiPart, correct + difference);
    // The form lives as long as the reply that reads it.
    multiPart->setParent(reply);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    // The body is read before deleteLater; the peer's answer must carry result 411.
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();

    const QJsonObject event = waitForUploadEvent(name);
    QCOMPARE(event.value("event").toString(), QStringLiteral("lengthMismatch"));
    QCOMPARE(qint64(event.value("announced").toDouble()), correct + difference);
    QVERIFY(!event.value("reason").toString().isEmpty());
    QCOMPARE(answer.value("result").toInt(), 411);
    // control("uploads") lists what the peer kept; the short upload must not appear.
    for (const QJsonValue& stored : m_cloud.control("uploads").value("uploads").toArray())
        QVERIFY(stored.toObject().value("fileName") != name);
}

void TestNoxUpload::peerRefusesBadUploads_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("storedName"); // empty: nothing stored

    const QByteArray type = "multipart/form-data; boundary=XyZ";
    // Builds a one-part form with the given disposition and a body of bytes, correctly closed.
    const auto form = [](const QByteArray& disposition) {
        return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\nbytes\r\n--XyZ--\r\n";
    };
    QTest::newRow("JSON instead of a form") << QByteArray("application/json") << QByteArray("{}") << 400 << "";
    QTest::newRow("no file part") << type << form("form-data; name=\"note\"") << 400 << "";
    QTest::newRow("name of dots") << type << form("form-data; name=\"files[]\"; filename=\"..\"") << 400 << "";
    // Folder parts of the name are dropped, so the file stays in the peer's upload directory.
    QTest::newRow("name with folders keeps only its last part")
        << type << form("form-data; name=\"files[]\"; filename=\"../../x/escape.dmp\"") << 0 << "escape.dmp";
    QTest::newRow("Windows folders too")
        << type << form("form-data; name=\"files[]\"; filename=\"..\\..\\win.dmp\"") << 0 << "win.dmp";
    // The final delimiter lacks its trailing --, so the form never closes.
    QTest::newRow("no close delimiter") << type << QByteArray("--XyZ\r\n\r\nbytes\r\n--XyZ") << 411 << "";
    // Bytes after the closing delimiter are refused as well.
    QTest::newRow("bytes after the close delimiter")
        << type << form("form-data; name=\"files[]\"; filename=\"a\"") + "junk" << 411 << "";
}

void TestNoxUpload::peerRefusesBadUploads()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(QString, storedName);
    NoxNetworkObject::instance(); // trusts the peer's certificate authority
    const NoxPeerReply reply = NoxPeerProcess::post(NoxServerConfig::accountUrl() + "/zavorir/dump", body,
                                                    {{"Content-Type", contentType}});
    QCOMPARE(reply.json().value("result").toInt(-1), result);
    // Only result 0 comes with HTTP 200; every refusal, 411 included, comes as 400.
    QCOMPARE(reply.status, result == 0 ? 200 : 400);
    if (storedName.isEmpty())
        return;
    QJsonObject event;
    QVERIFY(m_cloud.waitForJournal([](const QJsonObject& e) { return e.value("event") == "uploadStored"; }, 5000,
                                   &event));
    const QString dir = m_cloud.control("uploads").value("dir").toString();
    // The stored path shows that only the last part of the name was kept, under the dump folder of
    // the peer's upload directory.
    QCOMPARE(event.value("storedAs").toString(), dir + "/dump/" + storedName);
    QFile stored(event.value("storedAs").toString());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), QByteArray("bytes"));
}

NOX_TEST_GUILESS_MAIN(TestNoxUpload)
#include "tst_noxupload.moc"
