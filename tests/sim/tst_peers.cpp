/*
 * Starts one simulated phone and one simulated cloud as separate processes for the whole run and
 * checks them from outside, acting as the PC. initTestCase builds a temporary storage tree for the
 * phone and binds the UDP socket that plays the PC's port. Before each test, init resets both
 * peers, repeats the LAN hand-shake for Win_0A0B, clears both journals and drains that socket.
 * Tests drive the phone over HTTP with PC routing headers, over UDP from throw-away sockets, and
 * through each peer's control endpoint. They check the replies and the peer's journal of what it
 * received. Tests of start-up options start short-lived peers of their own.
 */
#include <QtTest>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "NoxPeerProcess.h"
#include "NoxTestHome.h"

namespace {

// Every peer and the PC socket use loopback, so each message's FromIp, ToIp and UDIp are expected
// to carry this address.
const QString kLoopback = QStringLiteral("127.0.0.1");
// The phone's identity, passed on its command line in initTestCase and expected back in hand-shake
// answers and in the UD fields of its datagrams.
const QString kPhoneId = QStringLiteral("P-TEST-1");
constexpr int kPhoneType = 3;
constexpr int kOwnerId = 4242;
constexpr int kAppVersion = 131;
// A datagram the phone must acknowledge, sent after one it must not: the first answer that
// comes back then has to be this one's.
constexpr int kProbeType = 13;
// 99 is used by no data row of phoneAcknowledges, so an ack carrying it can only answer the probe.
constexpr int kProbeMsgNum = 99;

// JSON without whitespace. Used for request bodies and as the byte-for-byte form a datagram is
// compared against.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A message as the PC writes it: envelope and its own ("DV") payload.
QByteArray pcMessage(int type, int msgNum, const QJsonValue& version = 1)
{
    // Version defaults to the number 1. Data rows pass the string "1" or the number 2, or swap
    // DVUsrId for a string afterwards, to test how the phone judges envelope and payload types.
    return compact(QJsonObject{{"Version", version},
                               {"MsgType", type},
                               {"MsgNum", msgNum},
                               {"FromIp", kLoopback},
                               {"ToIp", kLoopback},
                               {"DVUsrId", 0},
                               {"DVOwnerName", "PC"},
                               {"DVDeviceType", 0},
                               {"DVIp", kLoopback},
                               {"DVContent", ""}});
}

// Collects the "path" of each entry under "files". An answer without "files", as every error
// answer in the listing rows, gives an empty list.
QStringList entryPaths(const QJsonObject& answer)
{
    QStringList paths;
    for (const QJsonValue& file : answer.value("files").toArray())
        paths.append(file.toObject().value("path").toString());
    return paths;
}

// Creates the missing parent folders first. Succeeds only if the whole content was written, so an
// empty QByteArray leaves an empty file, as phoneWithUntrustedCloudFailsToStart needs.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Qt Test runs the private slots in declaration order, each _data slot feeding rows to the slot of
// the same name, with init before every test function.
class TestPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void readyLineNamesEveryPort();
    void startFailureExplainsItself();

    void phoneAcknowledges_data();
    void phoneAcknowledges();
    void stopAckingSwitch();
    void sendUdpWritesPhoneMessages_data();
    void sendUdpWritesPhoneMessages();
    void sendUdpRetransmitsUntilAcknowledged();

    void handshakeEndpoints_data();
    void handshakeEndpoints();
    void connectionLifecycle();
    void fileServiceNeedsTheHandshake();
    void endpointSwitches_data();
    void endpointSwitches();
    void malformedBodiesGetJsonErrors_data();
    void malformedBodiesGetJsonErrors();
    void listingStaysInsideStorage_data();
    void listingStaysInsideStorage();
    void albumsAndEntryFields();
    void controlRejectsBadCommands_data();
    void controlRejectsBadCommands();

    void cloudHttpsNeedsTheDevCa();
    void cloudLoadsUserSeed_data();
    void cloudLoadsUserSeed();
    void versionPages_data();
    void versionPages();
    void phoneRegistersWithCloud();
    void phoneWithUntrustedCloudFailsToStart();

private:
    // The default PC id is the one init shakes hands for, so a request without an explicit id is
    // served.
    NoxPeerReply postToPhone(const QString& path, const QByteArray& body, const QByteArray& pcId = "Win_0A0B");
    // The LAN hand-shake of the PC pcId: a phone serves files only after it.
    bool handshake(const QString& pcId = QStringLiteral("Win_0A0B"));
    // Posts as the default PC and returns only the parsed body, for tests that look at nothing but
    // the JSON.
    QJsonObject postJson(const QString& path, const QJsonObject& body);
    void sendToPhone(const QByteArray& datagram);
    // The next datagram that reaches the PC's port, or nothing within the time.
    QByteArray receiveAtPc(int timeoutMs = 3000);
    QByteArray versionPage(const QString& page);

    // Lives for the whole run: it holds the phone's storage and other-ca.pem, and is removed when
    // the test object goes.
    QTemporaryDir m_files;
    QString m_storage;
    // Stands for the PC's UDP port: the phone is told its port with --pc-port, so acks and sent
    // messages arrive here.
    QUdpSocket m_pc;
    // Shared by all tests and reset by init. Tests that need other start options start their own
    // NoxPeerProcess instead.
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    NoxPeerProcess m_cloud{NoxPeerProcess::kCloud};
};

void TestPeers::initTestCase()
{
    // The layout below is what the listing rows expect: category 1 lists storage/1, and category
    // 2's collections are the folders of storage/albums.
    QVERIFY(m_files.isValid());
    // Storage with a link out of it and one that stays inside; "outside" is the secret.
    m_storage = m_files.filePath("storage");
    const QString outside = m_files.filePath("outside");
    QVERIFY(writeFile(outside + "/secret.txt", "secret"));
    QVERIFY(writeFile(m_storage + "/1/Docs/a.txt", "hello"));
    QVERIFY(QDir().mkpath(m_storage + "/1/dots..name"));
    QVERIFY(writeFile(m_storage + "/1/pic.png", "not really a picture"));
    // Symbolic links; if the platform refuses them, this QVERIFY stops the whole run before any
    // test.
    QVERIFY(QFile::link(outside, m_storage + "/1/escape"));
    QVERIFY(QFile::link(m_storage + "/1/Docs", m_storage + "/1/inside"));
    QVERIFY(writeFile(m_storage + "/albums/Trip/IMG_1.jpg", "jpeg"));
    QVERIFY(writeFile(m_storage + "/albums/Trip/IMG_2.png", "png!"));
    QVERIFY(writeFile(m_storage + "/albums/Trip/notes.txt", "not a photo"));

    // Port 0 lets the system pick a free port, which is then handed to the phone with --pc-port.
    QVERIFY(m_pc.bind(QHostAddress(kLoopback), 0));
    // These identity values must match the constants above, which the hand-shake and UDP tests
    // compare against.
    QVERIFY2(
        m_phone.start({"--storage", m_storage, "--device-id", kPhoneId, "--device-name", "Test Phone", "--device-type",
                       QString::number(kPhoneType), "--owner-id", QString::number(kOwnerId), "--owner-name", "Tester",
                       "--app-version", QString::number(kAppVersion), "--pc-port", QString::number(m_pc.localPort())}),
        qPrintable(m_phone.errorString()));
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
}

// Runs before each test function and each data row.
void TestPeers::init()
{
    // Both peers drop what the previous test switched, such as endpoint modes, acking or version
    // pages.
    QCOMPARE(m_phone.control("reset").value("code").toInt(), 0);
    QCOMPARE(m_cloud.control("reset").value("code").toInt(), 0);
    // The hand-shake goes before the journals are cleared, so a test's waitForJournal sees only
    // that test's own traffic.
    QVERIFY(handshake());
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.clearJournal());
    // Datagrams left from earlier tests are dropped, so receiveAtPc returns one sent in this test.
    while (m_pc.hasPendingDatagrams())
        m_pc.receiveDatagram();
}

NoxPeerReply TestPeers::postToPhone(const QString& path, const QByteArray& body, const QByteArray& pcId)
{
    // The routing headers every LAN request of a PC carries.
    return NoxPeerProcess::post(m_phone.url("http") + path, body,
                                {{"noxuid", "7"}, {"deviceId", pcId}, {"deviceType", "0"}});
}

bool TestPeers::handshake(const QString& pcId)
{
    const QJsonObject pc{
        {"noxuid", 7}, {"userName", "Nick"}, {"deviceId", pcId}, {"deviceType", 0}, {"deviceName", pcId}};
    // toInt(-1) makes a missing or non-numeric code count as a failure, not as 0.
    return postToPhone("/msg/desktopStartConnect", compact(pc), pcId.toUtf8()).json().value("code").toInt(-1) == 0;
}

QJsonObject TestPeers::postJson(const QString& path, const QJsonObject& body)
{
    return postToPhone(path, compact(body)).json();
}

// A QVERIFY or QCOMPARE failing here returns from this helper only: the test is marked failed but
// goes on to its next step.
void TestPeers::sendToPhone(const QByteArray& datagram)
{
    // Like the PC: a throw-away socket on an ephemeral port, not the listening one.
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress(kLoopback), 0));
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress(kLoopback), quint16(m_phone.port("udp"))),
             qint64(datagram.size()));
}

// Polls in 50 ms waits until a datagram is pending or the deadline passes. Returns one datagram
// per call, leaving any others queued; an empty array means none arrived.
QByteArray TestPeers::receiveAtPc(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!m_pc.hasPendingDatagrams() && !deadline.hasExpired())
        m_pc.waitForReadyRead(50);
    return m_pc.hasPendingDatagrams() ? m_pc.receiveDatagram().data() : QByteArray();
}

// Any status other than 200, or a body that is not text/plain, is turned into a descriptive text,
// so the QCOMPARE in versionPages shows what came instead.
QByteArray TestPeers::versionPage(const QString& page)
{
    const NoxPeerReply reply = NoxPeerProcess::get(m_cloud.url("web") + "/download/check/" + page);
    if (reply.status != 200 || !reply.header("Content-Type").startsWith("text/plain"))
        return "unexpected answer: " + QByteArray::number(reply.status) + " " + reply.header("Content-Type");
    return reply.body;
}

// QMap keys come sorted, so the expected lists are in alphabetical order.
void TestPeers::readyLineNamesEveryPort()
{
    const QMap<QString, int> phonePorts = m_phone.ports();
    QCOMPARE(phonePorts.keys(), QStringList({"control", "http", "udp"}));
    const QMap<QString, int> cloudPorts = m_cloud.ports();
    QCOMPARE(cloudPorts.keys(), QStringList({"control", "https", "web"}));
    for (int port : phonePorts.values() + cloudPorts.values())
        QVERIFY(port > 0 && port < 65536);
    // The HTTP and control ports must be distinct listeners, not one port serving both.
    QVERIFY(phonePorts.value("http") != phonePorts.value("control"));

    // A peer stops cleanly and promptly on SIGTERM, even while a client keeps an idle
    // connection open (as the client's network manager does).
    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    QVERIFY2(phone.start(), qPrintable(phone.errorString()));
    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(phone.url("http") + "/file/v2/listCategory"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // Only the HTTP status is checked, so any answer will do; afterwards the client's connection
    // stays open and idle while the phone is stopped.
    QScopedPointer<QNetworkReply> reply(client.post(request, QByteArray("{\"xxx\":\"xxx\"}")));
    QSignalSpy finished(reply.data(), &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(phone.stop());
    QVERIFY(!phone.isRunning());
    // The elapsed time is printed when the stop takes 2000 ms or more.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestPeers::startFailureExplainsItself()
{
    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    // A value that is not a port must stop the start with a message naming the option.
    QVERIFY(!phone.start({"--http-port", "not-a-port"}));
    QVERIFY2(phone.errorString().contains("--http-port needs a port number"), qPrintable(phone.errorString()));
    QVERIFY(!phone.isRunning());

    // The port is taken: the phone says so instead of serving somewhere else.
    QVERIFY(!phone.start({"--udp-port", QString::number(m_phone.port("udp"))}));
    QVERIFY2(phone.errorString().contains("cannot bind"), qPrintable(phone.errorString()));
}

void TestPeers::phoneAcknowledges_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("acked");
    // -1 marks bodies that are not a JSON object; for those the journal entry's msgType is not
    // compared.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("msgNum");

    QTest::newRow("DetachRsp") << pcMessage(8, 0) << true << 8 << 0;
    QTest::newRow("ReconnRsp, fifth attempt") << pcMessage(12, 4) << true << 12 << 4;
    QTest::newRow("Version as a string") << pcMessage(16, 3, "1") << true << 16 << 3;
    // A phone answers only what a PC would send it.
    QTest::newRow("phone-group type from a PC") << pcMessage(3, 2) << false << 3 << 2;
    QTest::newRow("type above 20") << pcMessage(25, 1) << false << 25 << 1;
    // Envelope fields alone, without the DV payload, are not acked.
    QTest::newRow("envelope only") << compact({{"Version", 1}, {"MsgType", 13}, {"MsgNum", 1}}) << false << 13 << 1;
    QJsonObject elsewhere = QJsonDocument::fromJson(pcMessage(8, 0)).object();
    elsewhere.insert("ToIp", "10.1.2.3");
    QTest::newRow("addressed to another phone") << compact(elsewhere) << false << 8 << 0;
    QJsonObject wrongPayload = QJsonDocument::fromJson(pcMessage(8, 0)).object();
    wrongPayload.insert("DVUsrId", "0");
    QTest::newRow("payload of the wrong type") << compact(wrongPayload) << false << 8 << 0;
    // An ack (type 0) is never acked in turn; type 1 and Version 2 are refused the same way.
    QTest::newRow("ack is not acked") << compact({{"Version", 1}, {"MsgType", 0}, {"MsgNum", 0}, {"AckToType", 7}})
                                      << false << 0 << 0;
    QTest::newRow("type 1 is not acked") << pcMessage(1, 0) << false << 1 << 0;
    QTest::newRow("other version") << pcMessage(8, 0, 2) << false << 8 << 0;
    QTest::newRow("not JSON") << QByteArray("hello phone") << false << -1 << 0;
    QTest::newRow("JSON array") << QByteArray("[1,2,3]") << false << -1 << 0;
}

// Every datagram must reach the journal, acked or not; the ack check then relies on loopback
// keeping the order of the two datagrams.
void TestPeers::phoneAcknowledges()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, acked);
    QFETCH(int, type);
    QFETCH(int, msgNum);

    sendToPhone(datagram);
    QJsonObject entry;
    // The entry is matched by transport and by its body equal to the datagram's text.
    QVERIFY(m_phone.waitForJournal(
        [&](const QJsonObject& e) { return e.value("transport") == "udp" && e.value("body") == QString(datagram); },
        3000, &entry));
    QCOMPARE(entry.value("from").toString(), kLoopback);
    if (type >= 0)
        QCOMPARE(entry.value("msgType").toInt(), type);

    // For a refused datagram a probe follows; the first answer at the PC must then be the probe's
    // ack, which shows the first datagram got none.
    if (!acked)
        sendToPhone(pcMessage(kProbeType, kProbeMsgNum));
    const QJsonObject ack = QJsonDocument::fromJson(receiveAtPc()).object();
    QCOMPARE(ack.value("MsgType").toInt(-1), 0);
    QCOMPARE(ack.value("Version").toInt(), 1);
    QCOMPARE(ack.value("AckToType").toInt(), acked ? type : kProbeType);
    QCOMPARE(ack.value("MsgNum").toInt(), acked ? msgNum : kProbeMsgNum);
    QCOMPARE(ack.value("FromIp").toString(), kLoopback);
    QCOMPARE(ack.value("ToIp").toString(), kLoopback);
    // Exactly one answer: no second ack may be pending at this point.
    QVERIFY(!m_pc.hasPendingDatagrams());
}

void TestPeers::stopAckingSwitch()
{
    // With acking off, the datagram still has to be journaled.
    QCOMPARE(m_phone.control("stop-acking").value("code").toInt(), 0);
    sendToPhone(pcMessage(8, 0));
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::udpType(8), 3000));
    // toBool(true) makes a missing "acking" field fail the comparison.
    QCOMPARE(m_phone.control("status").value("acking").toBool(true), false);

    QCOMPARE(m_phone.control("start-acking").value("code").toInt(), 0);
    sendToPhone(pcMessage(kProbeType, kProbeMsgNum));
    const QJsonObject ack = QJsonDocument::fromJson(receiveAtPc()).object();
    // MsgNum 99 shows the answer is the probe's ack and not a late ack for the type 8 message,
    // whose MsgNum is 0.
    QCOMPARE(ack.value("MsgNum").toInt(), kProbeMsgNum);
}

void TestPeers::sendUdpWritesPhoneMessages_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("expected");

    // Each expected object lists only the fields the row decides; the fields common to all phone
    // messages are checked in the test body. This row also shows the defaults: MsgNum 0, Version 1
    // and UDContent "kong" when no content is given.
    QTest::newRow("Detach") << QJsonObject{{"type", 7}}
                            << QJsonObject{{"MsgType", 7}, {"MsgNum", 0}, {"Version", 1}, {"UDContent", "kong"}};
    QTest::newRow("Reconn") << QJsonObject{{"type", 11}} << QJsonObject{{"MsgType", 11}, {"UDContent", "kong"}};
    QTest::newRow("QrConnReq with the key")
        << QJsonObject{{"type", 15}, {"content", "4711"}} << QJsonObject{{"MsgType", 15}, {"UDContent", "4711"}};
    QTest::newRow("reachable") << QJsonObject{{"type", 17}, {"content", "Win_0A0B0C0D0E0F"}}
                               << QJsonObject{{"MsgType", 17}, {"UDContent", "Win_0A0B0C0D0E0F"}};
    QTest::newRow("unreachable") << QJsonObject{{"type", 18}} << QJsonObject{{"MsgType", 18}};
    QTest::newRow("DoConn") << QJsonObject{{"type", 20}} << QJsonObject{{"MsgType", 20}};
    // msgNum and version in the control arguments override the defaults of the written message.
    QTest::newRow("attempt and version overridden") << QJsonObject{{"type", 20}, {"msgNum", 3}, {"version", 2}}
                                                    << QJsonObject{{"MsgType", 20}, {"MsgNum", 3}, {"Version", 2}};
    QTest::newRow("version as a string") << QJsonObject{{"type", 17}, {"version", "1"}}
                                         << QJsonObject{{"Version", "1"}};
}

void TestPeers::sendUdpWritesPhoneMessages()
{
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, expected);

    // The control answer reports the datagram it sent, which must equal the one received at the
    // PC.
    const QJsonObject answer = m_phone.control("send-udp", args);
    QCOMPARE(answer.value("code").toInt(-1), 0);
    const QByteArray datagram = receiveAtPc();
    QCOMPARE(QString::fromUtf8(datagram), answer.value("datagram").toString());
    const QJsonObject message = QJsonDocument::fromJson(datagram).object();

    // QJsonObject keeps its keys sorted, so this list is alphabetical and must name every key
    // exactly once.
    QCOMPARE(message.keys(), QStringList({"FromIp", "MsgNum", "MsgType", "ToIp", "UDContent", "UDDeviceType", "UDIp",
                                          "UDOwnerName", "UDPort", "UDUsrId", "Version"}));
    // Compact, keys in order: what a reader of the format expects byte for byte.
    QCOMPARE(datagram, compact(message));
    QCOMPARE(message.value("FromIp").toString(), kLoopback);
    QCOMPARE(message.value("UDIp").toString(), kLoopback);
    QCOMPARE(message.value("ToIp").toString(), kLoopback);
    QCOMPARE(message.value("UDUsrId").toInt(), kOwnerId);
    QCOMPARE(message.value("UDOwnerName").toString(), QString("Tester"));
    QCOMPARE(message.value("UDDeviceType").toInt(), kPhoneType);
    // UDPort is the phone's HTTP port written as a string, not as a number.
    QCOMPARE(message.value("UDPort").toString(), QString::number(m_phone.port("http")));
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(message.value(it.key()), it.value());
}

void TestPeers::sendUdpRetransmitsUntilAcknowledged()
{
    QElapsedTimer clock;
    clock.start();
    // With retransmit the phone repeats the message until an ack for its type arrives; MsgNum
    // counts the attempts from 0.
    QCOMPARE(m_phone.control("send-udp", {{"type", 20}, {"retransmit", true}}).value("code").toInt(-1), 0);
    QCOMPARE(QJsonDocument::fromJson(receiveAtPc()).object().value("MsgNum").toInt(-1), 0);
    const QJsonObject second = QJsonDocument::fromJson(receiveAtPc(2500)).object();
    QCOMPARE(second.value("MsgNum").toInt(-1), 1);
    // 800 ms leaves margin below the one-second interval the message text names.
    QVERIFY2(clock.elapsed() >= 800, "the second attempt came less than a second after the first");
    QCOMPARE(m_phone.control("status").value("pendingAcks").toArray(), QJsonArray({"127.0.0.1-20"}));

    // The ack names the second attempt's MsgNum and the retransmitted type.
    sendToPhone(compact({{"Version", 1}, {"MsgType", 0}, {"MsgNum", 1}, {"AckToType", 20}}));
    // QTRY_COMPARE repeats the status query until the list is empty or its timeout ends.
    QTRY_COMPARE(m_phone.control("status").value("pendingAcks").toArray(), QJsonArray());
    // The next attempt would be due within a second; none may come.
    QVERIFY(receiveAtPc(1500).isEmpty());
}

void TestPeers::handshakeEndpoints_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("desktopStartConnect") << "/msg/desktopStartConnect"
                                         << QJsonObject{{"noxuid", 7},
                                                        {"userName", "Nick"},
                                                        {"deviceId", "Win_0A0B"},
                                                        {"deviceType", 0},
                                                        {"deviceName", "Win_0A0B"}}
                                         << QJsonObject{{"code", 0},
                                                        {"deviceId", kPhoneId},
                                                        {"deviceName", "Test Phone"},
                                                        {"deviceType", kPhoneType},
                                                        {"appVersion", kAppVersion}};
    // "p-test-1" against kPhoneId P-TEST-1: the phone compares its own id without case.
    QTest::newRow("accessable, own id in another case")
        << "/file/v2/accessable"
        << QJsonObject{{"toUid", kOwnerId}, {"toDeviceId", "p-test-1"}, {"toDeviceType", kPhoneType}, {"type", 1}}
        << QJsonObject{{"code", 0}};
    // A probe for another phone's id is answered with code 421, not refused at the HTTP level.
    QTest::newRow("accessable, meant for another phone")
        << "/file/v2/accessable"
        << QJsonObject{{"toUid", kOwnerId}, {"toDeviceId", "OTHER-PHONE"}, {"toDeviceType", 2}, {"type", 1}}
        << QJsonObject{{"code", 421}};
    QTest::newRow("disconnDisk") << "/msg/disconnDisk"
                                 << QJsonObject{{"noxuid", 7}, {"deviceId", "Win_0A0B"}, {"toUid", kOwnerId}}
                                 << QJsonObject{{"code", 0}};
    // listCategory reports these six categories regardless of the placeholder body.
    QTest::newRow("listCategory") << "/file/v2/listCategory" << QJsonObject{{"xxx", "xxx"}}
                                  << QJsonObject{{"code", 0}, {"categories", QJsonArray{1, 2, 3, 9, 11, 12}}};
}

void TestPeers::handshakeEndpoints()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, body);
    QFETCH(QJsonObject, expected);

    // The body is compacted from the row's object; the journal must hand back an equal object as
    // parsed JSON.
    const NoxPeerReply reply = postToPhone(path, compact(body));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.header("Content-Type").startsWith("application/json"));
    const QJsonObject answer = reply.json();
    QVERIFY2(answer.value("code").isDouble(), reply.body.constData());
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(answer.value(it.key()), it.value());

    QJsonObject entry;
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(path), 3000, &entry));
    QCOMPARE(entry.value("json").toObject(), body);
    // Every endpoint in these rows must be logged as served by the listener named "file".
    QCOMPARE(entry.value("listener").toString(), QString("file"));
}

void TestPeers::connectionLifecycle()
{
    const QJsonObject pc{
        {"noxuid", 7}, {"userName", "Nick"}, {"deviceId", "Win_0A0B"}, {"deviceType", 0}, {"deviceName", "Win_0A0B"}};
    QCOMPARE(postJson("/msg/desktopStartConnect", pc).value("code").toInt(-1), 0);
    // The phone keys its connections by the lower-cased device id, so Win_0A0B is found under
    // "win_0a0b".
    const QJsonObject connection =
        m_phone.control("status").value("connections").toObject().value("win_0a0b").toObject();
    QCOMPARE(connection.value("noxuid").toInt(), 7);
    QCOMPARE(connection.value("address").toString(), kLoopback);

    // Disconnecting with the upper-case id matches the same connection, so the list is empty
    // afterwards.
    QCOMPARE(postJson("/msg/disconnDisk", {{"noxuid", 7}, {"deviceId", "WIN_0A0B"}, {"toUid", kOwnerId}})
                 .value("code")
                 .toInt(-1),
             0);
    QVERIFY(m_phone.control("status").value("connections").toObject().isEmpty());
    // Ending it twice is no error.
    QCOMPARE(postJson("/msg/disconnDisk", {{"deviceId", "Win_0A0B"}}).value("code").toInt(-1), 0);
}

void TestPeers::fileServiceNeedsTheHandshake()
{
    const QJsonObject list{{"xxx", "xxx"}};
    auto listFor = [&](const QByteArray& pcId) {
        // Returns the code of a listing request made as PC pcId, or -1 when there is none.
        return postToPhone("/file/v2/listCategory", compact(list), pcId).json().value("code").toInt(-1);
    };
    // Another PC has not shaken hands: refused, whatever it sends.
    QCOMPARE(listFor("Win_FFFF"), 401);
    // A request without any routing headers is refused the same way.
    QCOMPARE(NoxPeerProcess::post(m_phone.url("http") + "/file/v2/listCategory", compact(list)).json().value("code"),
             QJsonValue(401));
    // The probe is answered before any hand-shake.
    QCOMPARE(postToPhone("/file/v2/accessable", compact({{"toDeviceId", kPhoneId}}), "Win_FFFF").json().value("code"),
             QJsonValue(0));
    QVERIFY(handshake("Win_FFFF"));
    // The hand-shake was made as Win_FFFF; listing as win_ffff is still served.
    QCOMPARE(listFor("win_ffff"), 0); // ids compare without case
    // Disconnected: refused again; the other PC is still served.
    QCOMPARE(postToPhone("/msg/disconnDisk", compact({{"deviceId", "Win_FFFF"}}), "Win_FFFF").json().value("code"),
             QJsonValue(0));
    QCOMPARE(listFor("Win_FFFF"), 401);
    // Win_0A0B shook hands in init and stays served after the other PC leaves.
    QCOMPARE(listFor("Win_0A0B"), 0);
}

void TestPeers::endpointSwitches_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("setting");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("isJson");
    QTest::addColumn<int>("code");
    // status is the HTTP status, isJson whether the body parses as a JSON object, code the
    // expected JSON code, and minMs the least time the answer may take.
    QTest::addColumn<int>("minMs");

    const QString connect = "/msg/desktopStartConnect";
    const QString accessable = "/file/v2/accessable";
    QTest::newRow("older app: hand-shake unknown")
        << connect << QJsonObject{{"path", connect}, {"mode", "missing"}} << 404 << false << 0 << 0;
    QTest::newRow("older app: probe unknown")
        << accessable << QJsonObject{{"path", accessable}, {"mode", "missing"}} << 404 << false << 0 << 0;
    // Path "*" switches every endpoint at once.
    QTest::newRow("older app: everything unknown")
        << "/msg/disconnDisk" << QJsonObject{{"path", "*"}, {"mode", "missing"}} << 404 << false << 0 << 0;
    QTest::newRow("phone refuses the connection")
        << connect << QJsonObject{{"path", connect}, {"mode", "refuse"}, {"code", 7}} << 200 << true << 7 << 0;
    QTest::newRow("permission refused") << accessable
                                        << QJsonObject{{"path", accessable}, {"mode", "refuse"}, {"code", 100}} << 200
                                        << true << 100 << 0;
    // "garbage" answers with an HTML page, with status 200 unless a status is given.
    QTest::newRow("HTML page with status 200")
        << accessable << QJsonObject{{"path", accessable}, {"mode", "garbage"}} << 200 << false << 0 << 0;
    QTest::newRow("bad gateway page") << accessable
                                      << QJsonObject{{"path", accessable}, {"mode", "garbage"}, {"status", 502}} << 502
                                      << false << 0 << 0;
    QTest::newRow("slow answer") << accessable << QJsonObject{{"path", accessable}, {"delayMs", 300}} << 200 << true
                                 << 0 << 300;
}

void TestPeers::endpointSwitches()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, setting);
    QFETCH(int, status);
    QFETCH(bool, isJson);
    QFETCH(int, code);
    QFETCH(int, minMs);

    QCOMPARE(m_phone.control("set-endpoint", setting).value("code").toInt(-1), 0);
    // The body carries both a PC id and a probe target, so the same body fits the hand-shake and
    // the probe.
    const QByteArray body = compact({{"deviceId", "Win_0A0B"}, {"toDeviceId", kPhoneId}});
    QElapsedTimer clock;
    clock.start();
    const NoxPeerReply reply = postToPhone(path, body);
    QVERIFY(clock.elapsed() >= minMs);
    QCOMPARE(reply.status, status);
    QCOMPARE(QJsonDocument::fromJson(reply.body).isObject(), isJson);
    if (isJson)
        QCOMPARE(reply.json().value("code").toInt(-1), code);
    else
        QVERIFY(reply.header("Content-Type").startsWith("text/html"));
    // Even a request the phone pretends not to know reaches the journal.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(path), 3000));

    // A switch for one path must leave the others alone; after "*", listCategory would be switched
    // as well, so it is not tried.
    if (setting.value("path") != "*")
        QCOMPARE(postJson("/file/v2/listCategory", {{"xxx", "xxx"}}).value("code").toInt(-1), 0);
    QCOMPARE(m_phone.control("reset").value("code").toInt(), 0);
    // After reset, the same request must be answered normally again. A disconnDisk here ends the
    // Win_0A0B connection, which the next test's init shakes hands for again.
    QCOMPARE(postToPhone(path, body).json().value("code").toInt(-1), 0);
}

void TestPeers::malformedBodiesGetJsonErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");

    const QString connect = "/msg/desktopStartConnect";
    QTest::newRow("not JSON") << connect << QByteArray("deviceId=Win_0A0B");
    // Each row is a body one endpoint must refuse: broken JSON, wrong shapes or types, or values
    // out of range.
    QTest::newRow("empty") << connect << QByteArray();
    QTest::newRow("array") << connect << QByteArray("[{\"deviceId\":\"Win_0A0B\"}]");
    QTest::newRow("truncated") << connect << QByteArray("{\"deviceId\":");
    QTest::newRow("id of the wrong type") << connect << QByteArray("{\"deviceId\":5}");
    QTest::newRow("id missing") << "/msg/disconnDisk" << QByteArray("{\"noxuid\":7}");
    QTest::newRow("invalid UTF-8") << connect << QByteArray("{\"deviceId\":\"\xff\xfe\"}");
    // 100000 opening brackets without a close: a parser must refuse them without exhausting the
    // process.
    QTest::newRow("deep nesting") << connect << QByteArray(100000, '[');
    QTest::newRow("probe target not a string") << "/file/v2/accessable" << QByteArray("{\"toDeviceId\":[]}");
    QTest::newRow("category as text") << "/file/v2/getDirectory" << QByteArray("{\"category\":\"1\",\"path\":\"/\"}");
    QTest::newRow("category out of range")
        << "/file/v2/getDirectory" << QByteArray("{\"category\":1e300,\"path\":\"/\"}");
    QTest::newRow("album without collection") << "/file/v2/getDirectory" << QByteArray("{\"category\":2}");
    QTest::newRow("collections of a path category") << "/file/v2/getCollections" << QByteArray("{\"category\":1}");
}

void TestPeers::malformedBodiesGetJsonErrors()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);

    const NoxPeerReply reply = postToPhone(path, body);
    // Both the HTTP status and the JSON code must be 400, and the message must not be empty.
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.json().value("code").toInt(), 400);
    QVERIFY(!reply.json().value("msg").toString().isEmpty());
    QVERIFY(m_phone.isRunning());
    // The phone keeps running and still serves the hand-shaken PC after the refused request.
    QCOMPARE(postJson("/file/v2/listCategory", {{"xxx", "xxx"}}).value("code").toInt(-1), 0);
}

void TestPeers::listingStaysInsideStorage_data()
{
    QTest::addColumn<int>("category");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("entries");

    // The link out of the storage is not even listed.
    QTest::newRow("top") << 1 << "/" << 0 << QStringList({"/Docs", "/dots..name", "/inside", "/pic.png"});
    QTest::newRow("folder") << 1 << "/Docs" << 0 << QStringList({"/Docs/a.txt"});
    QTest::newRow("doubled and trailing slashes") << 1 << "//Docs/" << 0 << QStringList({"/Docs/a.txt"});
    QTest::newRow("dots inside a name") << 1 << "/dots..name" << 0 << QStringList();
    QTest::newRow("link that stays inside") << 1 << "/inside" << 0 << QStringList({"/inside/a.txt"});
    // Escapes by "..", "." or backslashes, drive letters, a NUL in a name and links out of storage
    // are all answered 403, not as missing.
    QTest::newRow("parent of the top") << 1 << "/../outside" << 403 << QStringList();
    QTest::newRow("parent further down") << 1 << "/Docs/../../outside" << 403 << QStringList();
    QTest::newRow("bare parent") << 1 << ".." << 403 << QStringList();
    // Even "." that stays inside is refused, not resolved.
    QTest::newRow("current folder") << 1 << "/Docs/." << 403 << QStringList();
    QTest::newRow("backslashes") << 1 << "\\..\\outside" << 403 << QStringList();
    QTest::newRow("drive letter") << 1 << "C:/Windows" << 403 << QStringList();
    QTest::newRow("NUL in a name") << 1 << QString("/Docs") + QChar(0) + "/x" << 403 << QStringList();
    QTest::newRow("link out of the storage") << 1 << "/escape" << 403 << QStringList();
    QTest::newRow("below a link out") << 1 << "/escape/deeper" << 403 << QStringList();
    // A folder that exists only under category 1 is missing in category 9: 404.
    QTest::newRow("other category's folder") << 9 << "/Docs" << 404 << QStringList();
    QTest::newRow("missing folder") << 1 << "/missing" << 404 << QStringList();
    QTest::newRow("a file, not a folder") << 1 << "/Docs/a.txt" << 404 << QStringList();
    // A category number that is not known at all is a bad request, 400.
    QTest::newRow("unknown category") << 99 << "/" << 400 << QStringList();
}

void TestPeers::listingStaysInsideStorage()
{
    QFETCH(int, category);
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QStringList, entries);

    const QJsonObject answer = postJson("/file/v2/getDirectory", {{"category", category}, {"path", path}});
    QCOMPARE(answer.value("code").toInt(-1), code);
    QCOMPARE(entryPaths(answer), entries);
    // The whole answer is searched as text, so neither a path nor content from "outside" may
    // appear anywhere in it.
    QVERIFY(!QString::fromUtf8(compact(answer)).contains("secret"));
}

void TestPeers::albumsAndEntryFields()
{
    const QJsonObject folder = postJson("/file/v2/getDirectory", {{"category", 1}, {"path", "/Docs"}});
    const QJsonObject file = folder.value("files").toArray().at(0).toObject();
    QCOMPARE(file.value("type").toInt(), 500);
    // 5 is the length of "hello" written to a.txt in initTestCase.
    QCOMPARE(file.value("size").toInt(), 5);
    QVERIFY(file.value("lastTime").toDouble() > 1.5e12);
    const QJsonObject top = postJson("/file/v2/getDirectory", {{"category", 1}, {"path", "/"}});
    // The first top-level entry is "/Docs", a folder, so the folder and file types must differ.
    QCOMPARE(top.value("files").toArray().at(0).toObject().value("type").toInt(), 100);

    const QJsonObject albums = postJson("/file/v2/getCollections", {{"category", 2}});
    QCOMPARE(albums.value("code").toInt(-1), 0);
    QCOMPARE(albums.value("collections").toArray().size(), 1);
    const QJsonObject trip = albums.value("collections").toArray().at(0).toObject();
    QCOMPARE(trip.value("title").toString(), QString("Trip"));
    // Trip holds three files, but only the two pictures count; notes.txt is left out.
    QCOMPARE(trip.value("count").toInt(), 2);

    // The collection's id from getCollections is what selects its photos.
    const QJsonObject photos =
        postJson("/file/v2/getDirectory", {{"category", 2}, {"collectionId", trip.value("id").toString()}});
    QCOMPARE(photos.value("code").toInt(-1), 0);
    const QJsonArray files = photos.value("files").toArray();
    QCOMPARE(files.size(), 2);
    QCOMPARE(files.at(0).toObject().value("name").toString(), QString("IMG_1.jpg"));
    QCOMPARE(files.at(0).toObject().value("type").toInt(), 200);
    // 4 is the length of "jpeg" written to IMG_1.jpg.
    QCOMPARE(files.at(0).toObject().value("size").toInt(), 4);
    QVERIFY(!files.at(0).toObject().value("id").toString().isEmpty());
    // Photo ids must be non-empty and distinct within the collection.
    QVERIFY(files.at(0).toObject().value("id") != files.at(1).toObject().value("id"));

    QCOMPARE(postJson("/file/v2/getDirectory", {{"category", 2}, {"collectionId", "nope"}}).value("code").toInt(-1),
             404);
}

void TestPeers::controlRejectsBadCommands_data()
{
    // cloud picks the peer: false is the phone, true the cloud.
    QTest::addColumn<bool>("cloud");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("unknown command") << false << "fly" << QByteArray("{}") << 404;
    QTest::newRow("body not JSON") << false << "send-udp" << QByteArray("type=7") << 400;
    QTest::newRow("send-udp without type") << false << "send-udp" << QByteArray("{\"content\":\"x\"}") << 400;
    QTest::newRow("send-udp to a bad address")
        << false << "send-udp" << QByteArray("{\"type\":7,\"host\":\"999.1.1.1\"}") << 400;
    QTest::newRow("retransmit a type never acked")
        << false << "send-udp" << QByteArray("{\"type\":1,\"retransmit\":true}") << 400;
    QTest::newRow("switch for an unknown endpoint")
        << false << "set-endpoint" << QByteArray("{\"path\":\"/nope\",\"mode\":\"missing\"}") << 400;
    QTest::newRow("refusal without a code")
        << false << "set-endpoint" << QByteArray("{\"path\":\"*\",\"mode\":\"refuse\"}") << 400;
    QTest::newRow("refusal with code 0") << false << "set-endpoint"
                                         << QByteArray("{\"path\":\"*\",\"mode\":\"refuse\",\"code\":0}") << 400;
    QTest::newRow("unknown mode") << false << "set-endpoint" << QByteArray("{\"path\":\"*\",\"mode\":\"odd\"}") << 400;
    QTest::newRow("identity of the wrong type")
        << false << "set-identity" << QByteArray("{\"deviceType\":\"x\"}") << 400;
    QTest::newRow("register without a cloud") << false << "register" << QByteArray("{}") << 400;
    QTest::newRow("cloud: unknown channel") << true << "set-version" << QByteArray("{\"channel\":\"beta\"}") << 400;
    QTest::newRow("cloud: code as text") << true << "set-version" << QByteArray("{\"versionCode\":\"97\"}") << 400;
}

void TestPeers::controlRejectsBadCommands()
{
    QFETCH(bool, cloud);
    QFETCH(QString, command);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    NoxPeerProcess& peer = cloud ? m_cloud : m_phone;
    // Posted directly rather than through control(), so the raw, possibly malformed body reaches
    // the control listener unchanged.
    const NoxPeerReply reply = NoxPeerProcess::post(peer.url("control") + "/__control/" + command, body);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json().value("code").toInt(), status);
    QVERIFY(!reply.json().value("msg").toString().isEmpty());
    // A refused command must not break the control listener: a ping still answers code 0.
    QCOMPARE(peer.control("ping").value("code").toInt(-1), 0);
}

void TestPeers::cloudHttpsNeedsTheDevCa()
{
    const QString url = m_cloud.url("https", "https") + "/__sim/ping";
    // trusting() accepts the development CA file, which the cloud's certificate must chain to.
    const NoxPeerReply trusted = NoxPeerProcess::get(url, NoxPeerProcess::trusting(NOXDISK_DEV_CA_CERT_PATH));
    QVERIFY2(trusted.error == QNetworkReply::NoError, qPrintable(trusted.errorString));
    QCOMPARE(trusted.status, 200);
    QCOMPARE(trusted.json().value("code").toInt(-1), 0);
    QJsonObject entry;
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/__sim/ping"), 3000, &entry));
    QCOMPARE(entry.value("transport").toString(), QString("https"));

    // Without that CA the TLS hand-shake must fail before any HTTP: status 0 and a non-empty list
    // of SSL errors.
    const NoxPeerReply untrusted = NoxPeerProcess::get(url);
    QCOMPARE(untrusted.error, QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(untrusted.status, 0);
    QVERIFY(!untrusted.sslErrors.isEmpty());
}

void TestPeers::cloudLoadsUserSeed_data()
{
    QTest::addColumn<QByteArray>("seed");
    // failure is a substring the start error must contain.
    QTest::addColumn<QString>("failure"); // empty: the cloud starts

    // sha256("demo1234")
    const QString hash = "0ead2060b65992dca4769af601a1b3a35ef38cfad2c2c465bb160ea764157c5d";
    const auto user = [&](int id, const QString& phone, const QJsonValue& passwordHash) {
        return QJsonObject{{"phone", phone}, {"passwordSha256", passwordHash}, {"id", id}, {"nick", "Nick"}};
    };
    QJsonObject withAvatar = user(2, "13800000002", hash);
    // A relative avatar is looked up next to the seed file; cloudLoadsUserSeed writes avatar.png
    // there and expects the absolute path back.
    withAvatar.insert("avatar", "avatar.png");
    QJsonObject missingAvatar = user(3, "13800000003", hash);
    missingAvatar.insert("avatar", "nowhere.png");

    QTest::newRow("array") << QJsonDocument(QJsonArray{user(1, "13800000001", hash), withAvatar}).toJson() << QString();
    QTest::newRow("object with users") << compact({{"users", QJsonArray{user(1, "13800000001", hash)}}}) << QString();
    // The hash must be lower-case hex; upper case or a plain password is refused by naming the
    // field.
    QTest::newRow("upper-case hash") << QJsonDocument(QJsonArray{user(1, "13800000001", hash.toUpper())}).toJson()
                                     << "passwordSha256";
    QTest::newRow("plain password") << QJsonDocument(QJsonArray{user(1, "13800000001", "demo1234")}).toJson()
                                    << "passwordSha256";
    QTest::newRow("id used twice")
        << QJsonDocument(QJsonArray{user(1, "13800000001", hash), user(1, "13800000009", hash)}).toJson()
        << "used twice";
    QTest::newRow("avatar missing") << QJsonDocument(QJsonArray{missingAvatar}).toJson() << "does not exist";
    // Text that is not JSON is refused, with the error naming the expected array.
    QTest::newRow("not JSON") << QByteArray("phone=1") << "expected an array";
}

void TestPeers::cloudLoadsUserSeed()
{
    QFETCH(QByteArray, seed);
    QFETCH(QString, failure);

    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("avatar.png"), "png"));
    QVERIFY(writeFile(dir.filePath("users.json"), seed));
    // Each row starts its own cloud with the seed file in a fresh temporary folder.
    NoxPeerProcess cloud(NoxPeerProcess::kCloud);
    const bool started = cloud.start({"--users", dir.filePath("users.json")});
    if (!failure.isEmpty()) {
        QVERIFY(!started);
        QVERIFY2(cloud.errorString().contains(failure), qPrintable(cloud.errorString()));
        // On an expected failure only the error text is checked; there is no running cloud to
        // query.
        return;
    }
    QVERIFY2(started, qPrintable(cloud.errorString()));
    const QJsonArray users = cloud.control("users").value("users").toArray();
    QVERIFY(!users.isEmpty());
    // The users come back in seed order: the first is the one with id 1.
    QCOMPARE(users.at(0).toObject().value("phone").toString(), QString("13800000001"));
    QCOMPARE(users.at(0).toObject().value("id").toInt(), 1);
    for (const QJsonValue& user : users) {
        if (user.toObject().value("id").toInt() == 2)
            QCOMPARE(user.toObject().value("avatar").toString(), dir.filePath("avatar.png"));
    }
    QJsonObject loaded;
    QVERIFY(
        cloud.waitForJournal([](const QJsonObject& e) { return e.value("event") == "usersLoaded"; }, 3000, &loaded));
    // The journal's usersLoaded event must name as many ids as the control reports users.
    QCOMPARE(loaded.value("ids").toArray().size(), users.size());
}

void TestPeers::versionPages_data()
{
    QTest::addColumn<QJsonObject>("setting");
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<QByteArray>("test");

    // The default page: two CRLF-terminated lines, the same on both channels.
    const QByteArray published = "VERSION_CODE=96\r\nversionName=V3.4.0\r\n";
    QTest::newRow("as published") << QJsonObject() << published << published;
    // A "test" channel setting changes only the test page; without a channel, both pages change.
    QTest::newRow("newer on the test channel")
        << QJsonObject{{"channel", "test"}, {"versionCode", 97}, {"versionName", "V3.5.0"}} << published
        << QByteArray("VERSION_CODE=97\r\nversionName=V3.5.0\r\n");
    QTest::newRow("newer everywhere") << QJsonObject{{"versionCode", 120}, {"versionName", "V4.0.0"}}
                                      << QByteArray("VERSION_CODE=120\r\nversionName=V4.0.0\r\n")
                                      << QByteArray("VERSION_CODE=120\r\nversionName=V4.0.0\r\n");
    // A raw page is served verbatim, even when it is broken; here only the release page changes.
    QTest::newRow("broken page") << QJsonObject{{"channel", "release"}, {"raw", "VERSION_CODE=9=7\r\nnoise\r\n"}}
                                 << QByteArray("VERSION_CODE=9=7\r\nnoise\r\n") << published;
}

void TestPeers::versionPages()
{
    QFETCH(QJsonObject, setting);
    QFETCH(QByteArray, release);
    QFETCH(QByteArray, test);

    // An empty setting row leaves the defaults that init's reset restored.
    if (!setting.isEmpty())
        QCOMPARE(m_cloud.control("set-version", setting).value("code").toInt(-1), 0);
    QCOMPARE(versionPage("disk_pc_release"), release);
    QCOMPARE(versionPage("disk_pc_release_test"), test);
    // Requests for the pages must reach the cloud's journal.
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/download/check/disk_pc_release_test"), 3000));
}

void TestPeers::phoneRegistersWithCloud()
{
    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    // With --cloud-url and the development CA, the phone registers during start, so the entry must
    // be journaled right after start returns.
    QVERIFY2(phone.start({"--device-id", "REG-1", "--owner-id", "777", "--device-type", "4", "--cloud-url",
                          m_cloud.url("https", "https"), "--cloud-ca", NOXDISK_DEV_CA_CERT_PATH}),
             qPrintable(phone.errorString()));

    QJsonObject entry;
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/__sim/registerPhone"), 3000, &entry));
    QCOMPARE(entry.value("transport").toString(), QString("https"));
    const QJsonObject sent = entry.value("json").toObject();
    QCOMPARE(sent.value("deviceId").toString(), QString("REG-1"));
    QCOMPARE(sent.value("uid").toInt(), 777);

    const QJsonArray phones = m_cloud.control("phones", {{"uid", 777}}).value("phones").toArray();
    QCOMPARE(phones.size(), 1);
    const QJsonObject known = phones.at(0).toObject();
    QCOMPARE(known.value("deviceType").toInt(), 4);
    QCOMPARE(known.value("ip").toString(), kLoopback);
    // The cloud stores the phone's address and its HTTP port as registered.
    QCOMPARE(known.value("port").toInt(), phone.port("http"));

    // Registering again (as after a restart) replaces the entry.
    QCOMPARE(phone.control("register").value("code").toInt(-1), 0);
    QCOMPARE(m_cloud.control("phones", {{"uid", 777}}).value("phones").toArray().size(), 1);
    // The shared phone is started without --cloud-url, so its owner has no registered phone.
    QVERIFY(m_cloud.control("phones", {{"uid", kOwnerId}}).value("phones").toArray().isEmpty());
}

void TestPeers::phoneWithUntrustedCloudFailsToStart()
{
    // An authority file that vouches for nobody: the phone must not register anyway.
    const QString otherCa = m_files.filePath("other-ca.pem");
    QVERIFY(writeFile(otherCa, QByteArray()));
    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    // Start must fail when the cloud's certificate cannot be verified.
    QVERIFY(!phone.start({"--device-id", "UNTRUSTING-1", "--owner-id", "778", "--cloud-url",
                          m_cloud.url("https", "https"), "--cloud-ca", otherCa}));
    QVERIFY2(phone.errorString().contains("cannot reach"), qPrintable(phone.errorString()));
    // No registration for uid 778 may have reached the cloud.
    QVERIFY(m_cloud.control("phones", {{"uid", 778}}).value("phones").toArray().isEmpty());
}

NOX_TEST_GUILESS_MAIN(TestPeers)
#include "tst_peers.moc"
