/*
 * Converts LAN packets to and from their JSON text and sorts message types. toJson writes the
 * header fields and then one of three payload layouts chosen by type: an acknowledgement's
 * AckToType, the UD-prefixed keys of disk messages, or the DV-prefixed keys of device messages.
 * fromJson reverses this and rejects text that is not a JSON object or that carries another
 * protocol version. Each packet owns its payload and deletes it.
 */
#include "MsgPacket.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include "AckMessage.h"
#include "NoxDeviceMessage.h"
#include "NoxDiskMessage.h"

namespace {

const QString kVersion = QStringLiteral("Version");
const QString kMsgType = QStringLiteral("MsgType");
const QString kMsgNum = QStringLiteral("MsgNum");
const QString kFromIp = QStringLiteral("FromIp");
const QString kToIp = QStringLiteral("ToIp");
const QString kAckToType = QStringLiteral("AckToType");
const QString kUdUsrId = QStringLiteral("UDUsrId");
const QString kUdOwnerName = QStringLiteral("UDOwnerName");
const QString kUdDeviceType = QStringLiteral("UDDeviceType");
const QString kUdIp = QStringLiteral("UDIp");
const QString kUdPort = QStringLiteral("UDPort");
const QString kUdContent = QStringLiteral("UDContent");
const QString kDvUsrId = QStringLiteral("DVUsrId");
const QString kDvOwnerName = QStringLiteral("DVOwnerName");
const QString kDvDeviceType = QStringLiteral("DVDeviceType");
const QString kDvIp = QStringLiteral("DVIp");
const QString kDvContent = QStringLiteral("DVContent");

// "Version" is a number, or a string of decimal digits from some phones.
int versionOf(const QJsonObject& object)
{
    const QJsonValue value = object.value(kVersion);
    // For example "3" reads as 3; text that is not a number, or a missing key, reads as 0.
    if (value.isString())
        return value.toString().toInt();
    return value.toInt();
}

bool parseObject(const QString& text, QJsonObject* object)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A syntax error and a top-level array both fail here, and *object is left untouched.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *object = doc.object();
    return true;
}

} // namespace

MsgPacket::MsgPacket(int type, const QString& from, const QString& to, NoxBaseMessage* body)
    : msgType(type)
    , fromIp(from)
    , toIp(to)
    , payload(body)
{
}

MsgPacket::~MsgPacket()
{
    // Because the destructor deletes it, a payload must belong to exactly one packet.
    delete payload;
}

bool isDiskType(int msgType)
{
    // These types use the UD-prefixed disk layout, both when writing and when reading.
    switch (msgType) {
    case 1:
    case 3:
    case 7:
    case 10:
    case 11:
    case 14:
    case 15:
    case 17:
    case 18:
    case 20:
        return true;
    default:
        return false;
    }
}

bool isDiskType(const MsgPacket* packet)
{
    return packet && isDiskType(packet->msgType);
}

bool needsAck(int msgType)
{
    // Types 0 and 1 go out once without waiting; every other type, including the other disk types,
    // waits for an acknowledgement.
    return msgType != 0 && msgType != 1;
}

bool needsAck(const MsgPacket* packet)
{
    return packet && needsAck(packet->msgType);
}

QString toJson(const MsgPacket* packet)
{
    if (!packet)
        return QString();
    QJsonObject object;
    object.insert(kVersion, packet->version);
    object.insert(kMsgType, packet->msgType);
    // msgNum is read with load(), so the value it holds at the moment of writing is sent.
    object.insert(kMsgNum, packet->msgNum->load());
    object.insert(kFromIp, packet->fromIp);
    object.insert(kToIp, packet->toIp);
    if (packet->payload) {
        // A payload whose class does not match the type is left out silently; the header still
        // goes out.
        if (packet->msgType == LanMessage::Ack) {
            if (auto* ack = qobject_cast<const AckMessage*>(packet->payload))
                object.insert(kAckToType, ack->ackToType());
        } else if (isDiskType(packet->msgType)) {
            if (auto* disk = qobject_cast<const NoxDiskMessage*>(packet->payload)) {
                object.insert(kUdUsrId, disk->usrId());
                object.insert(kUdOwnerName, disk->ownerName());
                object.insert(kUdDeviceType, disk->deviceType());
                // UDIp and DVIp repeat the packet's fromIp, not a field of the payload.
                object.insert(kUdIp, packet->fromIp);
                object.insert(kUdPort, disk->port());
                object.insert(kUdContent, disk->content());
            }
        } else if (auto* device = qobject_cast<const NoxDeviceMessage*>(packet->payload)) {
            object.insert(kDvUsrId, device->usrId());
            object.insert(kDvOwnerName, device->ownerName());
            object.insert(kDvDeviceType, device->deviceType());
            object.insert(kDvIp, packet->fromIp);
            object.insert(kDvContent, device->content());
        }
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

MsgPacket* fromJson(const QString& text, const QString& sourceIp)
{
    QJsonObject object;
    if (!parseObject(text, &object))
        return nullptr;
    if (versionOf(object) != LanMessage::kProtocolVersion)
        return nullptr;

    auto* packet = new MsgPacket;
    packet->version = LanMessage::kProtocolVersion;
    packet->msgType = object.value(kMsgType).toInt();
    // A missing MsgType or MsgNum reads as 0.
    packet->msgNum->store(object.value(kMsgNum).toInt());
    // ToIp is read only together with FromIp; a packet without FromIp keeps both at their
    // defaults.
    if (object.contains(kFromIp)) {
        packet->fromIp = object.value(kFromIp).toString();
        packet->toIp = object.value(kToIp).toString();
    }

    if (packet->msgType == LanMessage::Ack) {
        // The ack's ip is the address the datagram came from, not anything written in the text.
        packet->payload = new AckMessage(object.value(kAckToType).toInt(), sourceIp);
    } else if (isDiskType(packet->msgType)) {
        // The disk payload likewise takes its address from the datagram and ignores UDIp. UDPort
        // is read as text.
        auto* disk = new NoxDiskMessage(object.value(kUdUsrId).toInt(), object.value(kUdOwnerName).toString(),
                                        object.value(kUdDeviceType).toInt(), sourceIp,
                                        object.value(kUdPort).toString());
        if (object.contains(kUdContent))
            disk->setContent(object.value(kUdContent).toString());
        packet->payload = disk;
    } else {
        // The DV identity fields are only logged. The payload is an empty device message with at
        // most its content filled in.
        qDebug() << "getMsgFromJson, recv others device msg" << object.value(kDvUsrId).toInt()
                 << object.value(kDvOwnerName).toString() << object.value(kDvDeviceType).toInt();
        NoxDeviceMessage* device = NoxDeviceMessage::empty();
        if (object.contains(kDvContent))
            device->setContent(object.value(kDvContent).toString());
        packet->payload = device;
    }
    return packet;
}

// Text that is not a JSON object gives -1, while an object without a usable Version gives 0.
int readVersion(const QString& text)
{
    QJsonObject object;
    if (!parseObject(text, &object))
        return -1;
    return versionOf(object);
}
