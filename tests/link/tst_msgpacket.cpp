/*
 * Checks MsgPacket's datagram codec against Qt Test data rows. fromJson turns a JSON datagram plus
 * the sender's address into a heap MsgPacket or null, and picks an AckMessage, NoxDiskMessage or
 * NoxDeviceMessage payload from the message type. toJson writes a packet back as compact JSON with
 * the header keys and the payload's key group. isDiskType and needsAck classify type numbers, and
 * readVersion reads only the Version field. The tests build packets directly or from literal
 * datagrams, then compare fields, key sets, round trips and the behaviour on malformed input.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

#include "AckMessage.h"
#include "MsgPacket.h"
#include "NoxDeviceMessage.h"
#include "NoxDiskMessage.h"
#include "NoxTestHome.h"

// Each _data slot supplies rows that Qt Test feeds, one at a time, to the slot of the same name
// without the suffix.
class TestMsgPacket : public QObject
{
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void writeDetachRspKeys();
    void writeEveryGroup_data();
    void writeEveryGroup();
    void phoneMessageRoundTrip();
    void groups();
    void readVersion_data();
    void readVersion();
    void hostileDatagrams();
};

// A text that is not a JSON object gives an empty object here, because fromJson returns a null
// document and object() of that is empty. Key comparisons then fail rather than crash.
static QJsonObject parse(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

void TestMsgPacket::read_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("msgNum");
    QTest::addColumn<QString>("fromIp");
    QTest::addColumn<QString>("toIp");
    QTest::addColumn<QString>("content"); // UD content, DV content, or AckToType as text

    // Version may come as the string "1" and still counts as version 1. For an ack the content
    // column holds AckToType, 7, as text.
    QTest::newRow("ack, Version as text")
        << QByteArray(R"({"Version":"1","MsgType":0,"MsgNum":3,"FromIp":"10.77.0.2","ToIp":"10.77.0.1","AckToType":7})")
        << true << 0 << 3 << "10.77.0.2" << "10.77.0.1" << "7";
    // With no UDContent key the disk payload's content reads as "kong", the value this row
    // expects.
    QTest::newRow("UD without UDContent")
        << QByteArray(R"({"Version":1,"MsgType":20,"MsgNum":0,"FromIp":"a","ToIp":"b","UDUsrId":5,"UDPort":"8080"})")
        << true << 20 << 0 << "a" << "b" << "kong";
    // Without FromIp, ToIp is dropped too: both addresses come back empty although ToIp is
    // present.
    QTest::newRow("no FromIp: both addresses empty")
        << QByteArray(R"({"Version":1,"MsgType":7,"MsgNum":1,"ToIp":"10.77.0.1","UDContent":"x"})")
        << true << 7 << 1 << "" << "" << "x";
    // Key order in the datagram does not matter. The content keeps its leading zeros because it is
    // read as a string, not a number.
    QTest::newRow("QR key in UDContent")
        << QByteArray(R"({"UDContent":"0042","MsgType":15,"Version":1,"MsgNum":2,"FromIp":"f","ToIp":"t"})")
        << true << 15 << 2 << "f" << "t" << "0042";
    // The DV fields of type 12 come from another PC. read checks that DVContent is taken but
    // DVUsrId 9 is not, so usrId stays 0.
    QTest::newRow("another PC's message")
        << QByteArray(R"({"Version":1,"MsgType":12,"MsgNum":0,"FromIp":"x","ToIp":"y","DVUsrId":9,"DVContent":"hi"})")
        << true << 12 << 0 << "x" << "y" << "hi";
    // Only Version is present: MsgType and MsgNum default to 0, so the payload is an ack whose
    // AckToType reads 0, written "0".
    QTest::newRow("missing type and number read as 0")
        << QByteArray(R"({"Version":1})") << true << 0 << 0 << "" << "" << "0";
    // Only version 1 is accepted. Version 2, version 0, a missing Version, a JSON array, plain
    // text and an empty datagram all give a null packet, so the other columns of these rows go
    // unused.
    QTest::newRow("Version 2") << QByteArray(R"({"Version":2,"MsgType":7})") << false << 0 << 0 << "" << "" << "";
    QTest::newRow("Version 0") << QByteArray(R"({"Version":0,"MsgType":7})") << false << 0 << 0 << "" << "" << "";
    QTest::newRow("no Version") << QByteArray(R"({"MsgType":7})") << false << 0 << 0 << "" << "" << "";
    QTest::newRow("array") << QByteArray("[1,2]") << false << 0 << 0 << "" << "" << "";
    QTest::newRow("garbage") << QByteArray("Version=1") << false << 0 << 0 << "" << "" << "";
    QTest::newRow("empty") << QByteArray() << false << 0 << 0 << "" << "" << "";
}

// Rows with valid false stop after the null check. Valid rows compare the header and then the
// payload, whose class is chosen by the same type rule fromJson uses.
void TestMsgPacket::read()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(int, msgNum);
    QFETCH(QString, fromIp);
    QFETCH(QString, toIp);
    QFETCH(QString, content);

    // The payload's ip must be this source address, not any address written inside the datagram.
    const QString source = QStringLiteral("10.77.0.99");
    // fromJson returns a heap packet or null; unique_ptr frees it when the row ends.
    std::unique_ptr<MsgPacket> packet(fromJson(QString::fromUtf8(datagram), source));
    QCOMPARE(packet != nullptr, valid);
    if (!valid)
        return;
    QCOMPARE(packet->version, 1);
    QCOMPARE(packet->msgType, type);
    // msgNum is an atomic-style member, read with load().
    QCOMPARE(packet->msgNum->load(), msgNum);
    QCOMPARE(packet->fromIp, fromIp);
    QCOMPARE(packet->toIp, toIp);
    QVERIFY(packet->payload);
    // Type 0 gives an ack, any type isDiskType accepts gives a disk message, and every other type
    // gives a device message.
    if (type == 0) {
        auto* ack = qobject_cast<AckMessage*>(packet->payload);
        QVERIFY(ack);
        QCOMPARE(QString::number(ack->ackToType()), content);
        QCOMPARE(ack->ip(), source);
    } else if (isDiskType(type)) {
        auto* disk = qobject_cast<NoxDiskMessage*>(packet->payload);
        QVERIFY(disk);
        QCOMPARE(disk->content(), content);
        QCOMPARE(disk->ip(), source); // never "UDIp" or "FromIp"
    } else {
        auto* device = qobject_cast<NoxDeviceMessage*>(packet->payload);
        QVERIFY(device);
        QCOMPARE(device->content(), content);
        QCOMPARE(device->usrId(), 0); // another PC's values are not taken
    }
}

// DetachRsp is written with MsgType 8 and a device payload, whose keys carry the DV prefix.
void TestMsgPacket::writeDetachRspKeys()
{
    MsgPacket packet(LanMessage::DetachRsp, QStringLiteral("10.77.0.1"), QStringLiteral("10.77.0.2"),
                     new NoxDeviceMessage(0, QStringLiteral("我的电脑_12345678")));
    // The value stored here is the one written as MsgNum.
    packet.msgNum->store(2);
    const QString text = toJson(&packet);
    QVERIFY(!text.contains(QLatin1Char(' ')) || text.contains(QStringLiteral("我的电脑")));
    // The output must be one line of compact JSON.
    QVERIFY(!text.contains(QLatin1Char('\n')));
    const QJsonObject object = parse(text);
    QStringList keys = object.keys();
    keys.sort();
    // Exactly the five header keys and the five DV keys are allowed; any extra or missing key
    // breaks the comparison after sorting.
    QCOMPARE(keys, QStringList({"DVContent", "DVDeviceType", "DVIp", "DVOwnerName", "DVUsrId", "FromIp", "MsgNum",
                                "MsgType", "ToIp", "Version"}));
    QCOMPARE(object.value("DVIp").toString(), QStringLiteral("10.77.0.1"));
    QCOMPARE(object.value("Version").toInt(), 1);
    QCOMPARE(object.value("MsgType").toInt(), 8);
    QCOMPARE(object.value("MsgNum").toInt(), 2);
    // A device message built without content writes DVContent as an empty string instead of
    // leaving the key out.
    QCOMPARE(object.value("DVContent").toString(), QString());
    QCOMPARE(object.value("DVOwnerName").toString(), QStringLiteral("我的电脑_12345678"));
    // DVUsrId is written as a JSON number, not as text.
    QVERIFY(object.value("DVUsrId").isDouble());
    // Keys are written in sorted order.
    QVERIFY(text.indexOf("DVContent") < text.indexOf("FromIp"));
    QVERIFY(text.indexOf("MsgType") < text.indexOf("ToIp"));
}

// Each row gives a type and the payload keys it must write. Type -1 stands for a packet with no
// payload.
void TestMsgPacket::writeEveryGroup_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("payloadKeys");
    QTest::newRow("ack") << 0 << QStringList{"AckToType"};
    QTest::newRow("detach") << 7 << QStringList{"UDContent", "UDDeviceType", "UDIp", "UDOwnerName", "UDPort", "UDUsrId"};
    QTest::newRow("reconn rsp") << 12 << QStringList{"DVContent", "DVDeviceType", "DVIp", "DVOwnerName", "DVUsrId"};
    QTest::newRow("no payload") << -1 << QStringList{};
}

void TestMsgPacket::writeEveryGroup()
{
    QFETCH(int, type);
    QFETCH(QStringList, payloadKeys);
    NoxBaseMessage* payload = nullptr;
    if (type == 0)
        payload = new AckMessage(7, QStringLiteral("1.2.3.4"));
    else if (type == 7)
        payload = new NoxDiskMessage(5, QStringLiteral("小明"), 2, QStringLiteral("1.2.3.4"), QStringLiteral("8080"));
    else if (type == 12)
        payload = new NoxDeviceMessage(3, QStringLiteral("me"));
    // The row with no payload is written as a type 8 packet, and only the five header keys may
    // appear.
    MsgPacket packet(type < 0 ? 8 : type, QStringLiteral("f"), QStringLiteral("t"), payload);
    QStringList keys = parse(toJson(&packet)).keys();
    QStringList expected = payloadKeys + QStringList{"FromIp", "MsgNum", "MsgType", "ToIp", "Version"};
    keys.sort();
    expected.sort();
    QCOMPARE(keys, expected);
    // A null packet writes an empty string.
    QCOMPARE(toJson(nullptr), QString());
}

// A disk payload on a QrConnReq, type 15, must survive toJson and fromJson with every field
// intact. The one exception is the ip, which becomes the source address passed to fromJson.
void TestMsgPacket::phoneMessageRoundTrip()
{
    // The ip given here is not written; after the round trip the payload's ip is the source
    // address instead.
    auto* disk = new NoxDiskMessage(1234, QStringLiteral("小明的手机"), 2, QStringLiteral("ignored"), QStringLiteral("8080"));
    disk->setContent(QStringLiteral("4711"));
    MsgPacket out(LanMessage::QrConnReq, QStringLiteral("10.77.0.2"), QStringLiteral("10.77.0.1"), disk);
    out.msgNum->store(4);
    std::unique_ptr<MsgPacket> in(fromJson(toJson(&out), QStringLiteral("10.77.0.2")));
    QVERIFY(in);
    QCOMPARE(in->msgType, 15);
    QCOMPARE(in->msgNum->load(), 4);
    auto* back = qobject_cast<NoxDiskMessage*>(in->payload);
    QVERIFY(back);
    QCOMPARE(back->usrId(), 1234);
    QCOMPARE(back->ownerName(), QStringLiteral("小明的手机"));
    QCOMPARE(back->deviceType(), 2);
    QCOMPARE(back->port(), QStringLiteral("8080"));
    QCOMPARE(back->content(), QStringLiteral("4711"));
    QCOMPARE(back->ip(), QStringLiteral("10.77.0.2"));
    // The copy constructor keeps content and ip, which were both set apart from the constructor
    // arguments.
    const NoxDiskMessage copy(*back);
    QCOMPARE(copy.content(), back->content());
    QCOMPARE(copy.ip(), back->ip());
}

// Types 0 to 25 are checked against the disk list. needsAck is true for every type in that range
// except 0 and 1.
void TestMsgPacket::groups()
{
    const QList<int> disk{1, 3, 7, 10, 11, 14, 15, 17, 18, 20};
    for (int type = 0; type <= 25; ++type) {
        QCOMPARE(isDiskType(type), disk.contains(type));
        QCOMPARE(needsAck(type), type != 0 && type != 1);
    }
    // The pointer overloads answer false for a null packet instead of dereferencing it.
    QVERIFY(!isDiskType(static_cast<const MsgPacket*>(nullptr)));
    QVERIFY(!needsAck(static_cast<const MsgPacket*>(nullptr)));
}

// readVersion reports any number, including 2, which fromJson rejects. A string "2" reads as 2, a
// missing key as 0, and text that is not a JSON object as -1.
void TestMsgPacket::readVersion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("version");
    QTest::newRow("1") << R"({"Version":1})" << 1;
    QTest::newRow("2") << R"({"Version":2})" << 2;
    QTest::newRow("text 2") << R"({"Version":"2"})" << 2;
    QTest::newRow("missing") << R"({"MsgType":3})" << 0;
    QTest::newRow("not an object") << "[]" << -1;
    QTest::newRow("not json") << "hello" << -1;
}

void TestMsgPacket::readVersion()
{
    QFETCH(QString, text);
    QFETCH(int, version);
    // The global readVersion is named with :: because the slot of the same name would otherwise
    // hide it.
    QCOMPARE(::readVersion(text), version);
}

// Each input must return without a crash or hang, and any packet that does come back must carry a
// payload.
void TestMsgPacket::hostileDatagrams()
{
    // None of these may crash or hang; each gives no packet or a well-formed one.
    QList<QByteArray> inputs;
    // 200000 open brackets and 5000 nested braces test how deep the JSON parser nests.
    inputs << QByteArray(200000, '[') << QByteArray(5000, '{') + QByteArray(5000, '}');
    QByteArray nested = R"({"Version":1,"MsgType":7,"UDContent":)";
    nested += QByteArray(3000, '[') + QByteArray(3000, ']') + "}";
    inputs << nested;
    // Bytes that are not valid UTF-8 become replacement characters in fromUtf8, so the owner name
    // arrives as odd but valid text.
    inputs << "{\"Version\":1,\"MsgType\":7,\"UDOwnerName\":\"\xff\xfe\xc3\x28\"}";
    // A content string of 65000 characters.
    inputs << "{\"Version\":1,\"MsgType\":15,\"UDContent\":\"" + QByteArray(65000, 'x') + "\"}";
    // Every field has the wrong JSON type: a string type, a number far beyond int, a numeric
    // address, null and a text user id.
    inputs << R"({"Version":1,"MsgType":"seven","MsgNum":1e300,"FromIp":5,"ToIp":null,"UDUsrId":"x"})";
    // A fractional version, a negative type, and a type one past the largest int.
    inputs << R"({"Version":1.5,"MsgType":-4})" << R"({"Version":1,"MsgType":2147483648})";
    // A fixed seed makes the random inputs the same on every run.
    QRandomGenerator random(20261212);
    for (int i = 0; i < 300; ++i) {
        // bounded's upper end is exclusive, so lengths run from 1 to 511 bytes.
        QByteArray bytes(int(random.bounded(1, 512)), Qt::Uninitialized);
        for (char& c : bytes)
            c = char(random.bounded(256));
        // Every third input starts like a valid header, so random bytes reach the parsing of
        // MsgType and later keys instead of failing on the version.
        if (i % 3 == 0)
            bytes.prepend(R"({"Version":1,"MsgType":)");
        inputs << bytes;
    }
    for (const QByteArray& input : inputs) {
        // The result of readVersion below is not checked; the call only has to return.
        const QString text = QString::fromUtf8(input);
        ::readVersion(text);
        std::unique_ptr<MsgPacket> packet(fromJson(text, QStringLiteral("10.77.0.2")));
        if (packet)
            QVERIFY(packet->payload);
    }
}

NOX_TEST_GUILESS_MAIN(TestMsgPacket)
#include "tst_msgpacket.moc"
