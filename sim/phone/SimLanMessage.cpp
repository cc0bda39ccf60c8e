/*
 * Encodes and decodes the JSON datagrams of the LAN protocol. parse() turns a datagram into an
 * Envelope that also keeps the whole object, ack() builds a reply, and phoneMessage() builds a
 * message carrying the phone's "UD" payload. The two predicates decide which payload group a type
 * has and whether it is acknowledged.
 */
#include "SimLanMessage.h"

#include <QJsonDocument>

#include "SimJson.h"

namespace SimLanMessage {

bool isPhoneType(int type)
{
    switch (type) {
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

bool needsAck(int type)
{
    // Every other value counts, so 2 needs an acknowledgement, and so does a negative value such
    // as -1.
    return type != 0 && type != 1;
}

std::optional<Envelope> parse(const QByteArray& datagram)
{
    const QJsonDocument document = QJsonDocument::fromJson(datagram);
    if (!document.isObject())
        return std::nullopt;
    Envelope envelope;
    envelope.object = document.object();
    // Only "Version" decides whether a datagram is accepted: {"Version":"1"} parses, while
    // {"MsgType":3} without it does not.
    const std::optional<int> version = SimJson::intOrDigits(envelope.object.value(QStringLiteral("Version")));
    if (!version)
        return std::nullopt;
    envelope.version = *version;
    // These use intValue(), not intOrDigits(), so "MsgType":"3" reads as 0 just like a missing
    // key. Non-string IPs read as empty text.
    envelope.type = SimJson::intValue(envelope.object.value(QStringLiteral("MsgType"))).value_or(0);
    envelope.msgNum = SimJson::intValue(envelope.object.value(QStringLiteral("MsgNum"))).value_or(0);
    envelope.fromIp = envelope.object.value(QStringLiteral("FromIp")).toString();
    envelope.toIp = envelope.object.value(QStringLiteral("ToIp")).toString();
    return envelope;
}

QByteArray ack(int ackToType, int msgNum, const QString& fromIp, const QString& toIp)
{
    // A QJsonObject keeps its keys sorted, so the compact text lists them alphabetically, whatever
    // their order here.
    return SimJson::compact(QJsonObject{
        {QStringLiteral("Version"), kProtocolVersion},
        {QStringLiteral("MsgType"), kAck},
        {QStringLiteral("MsgNum"), msgNum},
        {QStringLiteral("FromIp"), fromIp},
        {QStringLiteral("ToIp"), toIp},
        {QStringLiteral("AckToType"), ackToType},
    });
}

QJsonObject phoneMessage(int type, int msgNum, const QString& fromIp, const QString& toIp, const PhonePayload& payload)
{
    // "UDIp" is always set from fromIp, so it cannot differ from the envelope's "FromIp".
    return QJsonObject{
        {QStringLiteral("Version"), kProtocolVersion},
        {QStringLiteral("MsgType"), type},
        {QStringLiteral("MsgNum"), msgNum},
        {QStringLiteral("FromIp"), fromIp},
        {QStringLiteral("ToIp"), toIp},
        {QStringLiteral("UDUsrId"), payload.usrId},
        {QStringLiteral("UDOwnerName"), payload.ownerName},
        {QStringLiteral("UDDeviceType"), payload.deviceType},
        {QStringLiteral("UDIp"), fromIp},
        {QStringLiteral("UDPort"), payload.port},
        {QStringLiteral("UDContent"), payload.content},
    };
}

} // namespace SimLanMessage
