#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The LAN datagrams as the phone writes and reads them: one compact JSON object each,
// keys sorted, envelope "Version", "MsgType", "MsgNum", "FromIp", "ToIp" plus the payload
// of the type's group.
namespace SimLanMessage {

constexpr int kProtocolVersion = 1;
constexpr int kAck = 0;

// Types whose payload is the phone's own ("UD" keys); every other type but 0 is the PC's.
bool isPhoneType(int type);
// Types 0 and 1 are sent once and never acknowledged.
bool needsAck(int type);

struct Envelope
{
    int version = 0;
    int type = 0;
    int msgNum = 0;
    QString fromIp;
    QString toIp;
    QJsonObject object;
};

// Reads a datagram; nothing for text that is not a JSON object or has no readable
// "Version" (a number or a string of digits). Missing "MsgType"/"MsgNum" read as 0.
std::optional<Envelope> parse(const QByteArray& datagram);

QByteArray ack(int ackToType, int msgNum, const QString& fromIp, const QString& toIp);

struct PhonePayload
{
    int usrId = 0;
    QString ownerName;
    int deviceType = 0;
    QString port; // the file service port, as text
    QString content = QStringLiteral("kong");
};

QJsonObject phoneMessage(int type, int msgNum, const QString& fromIp, const QString& toIp, const PhonePayload& payload);

} // namespace SimLanMessage
