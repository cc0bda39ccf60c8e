#pragma once

#include <atomic>
#include <memory>

#include <QString>

class NoxBaseMessage;

// One LAN message: the envelope and its payload (owned). `msgNum` is read and incremented
// atomically, as the sending thread counts transmissions while others may serialise it.
struct MsgPacket
{
    MsgPacket() = default;
    MsgPacket(int type, const QString& from, const QString& to, NoxBaseMessage* body);
    ~MsgPacket();
    MsgPacket(const MsgPacket&) = delete;
    MsgPacket& operator=(const MsgPacket&) = delete;

    int version = 1;
    int msgType = 0;
    std::unique_ptr<std::atomic<int>> msgNum = std::make_unique<std::atomic<int>>(0);
    QString fromIp;
    QString toIp;
    NoxBaseMessage* payload = nullptr;
};

namespace LanMessage {

// Message types with a meaning of their own.
enum Type {
    Ack = 0,
    ConnReq = 3,
    Detach = 7,
    DetachRsp = 8,
    Reconn = 11,
    ReconnRsp = 12,
    QrConnReq = 15,
    ReachRspd = 17,
    ReachRspdUnreachable = 18,
    DoConn = 20,
};

constexpr int kProtocolVersion = 1;

} // namespace LanMessage

// The datagram text of a packet (empty for a null packet).
QString toJson(const MsgPacket* packet);
// A new packet from a datagram text, or null. The phone's address is always sourceIp.
MsgPacket* fromJson(const QString& text, const QString& sourceIp);
// The "Version" of a JSON text, or -1 if it is not a JSON object.
int readVersion(const QString& text);
// The type belongs to the phone's ("UD") group.
bool isDiskType(const MsgPacket* packet);
bool isDiskType(int msgType);
// The receiver acknowledges the type and the sender waits for it.
bool needsAck(const MsgPacket* packet);
bool needsAck(int msgType);
