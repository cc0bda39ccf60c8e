#pragma once

#include <QString>

#include "NoxBaseMessage.h"

// Payload of an acknowledgement (type 0).
class AckMessage : public NoxBaseMessage
{
    Q_OBJECT
public:
    AckMessage(int ackToType, const QString& ip)
        : m_ackToType(ackToType)
        , m_ip(ip)
    {
    }

    int ackToType() const { return m_ackToType; }
    // The acknowledging side's local address; kept in memory only, never on the wire.
    QString ip() const { return m_ip; }

private:
    int m_ackToType;
    QString m_ip;
};
