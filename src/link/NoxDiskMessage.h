#pragma once

#include <QMetaType>
#include <QString>

#include "NoxBaseMessage.h"

// The phone's payload ("UD" keys). Every signal hands out a fresh copy that its receiver
// owns and deletes.
class NoxDiskMessage : public NoxBaseMessage
{
    Q_OBJECT
public:
    NoxDiskMessage(int usrId, const QString& ownerName, int deviceType, const QString& ip, const QString& port);
    NoxDiskMessage(const NoxDiskMessage& other);

    static constexpr const char* kDefaultContent = "kong";

    int usrId() const { return m_usrId; }
    int deviceType() const { return m_deviceType; }
    QString ownerName() const { return m_ownerName; }
    // The TCP port of the phone's HTTP file service, as text.
    QString port() const { return m_port; }
    QString content() const { return m_content; }
    void setContent(const QString& content) { m_content = content; }
    // The phone's address: always the datagram's source address.
    QString ip() const { return m_ip; }

private:
    int m_usrId;
    int m_deviceType;
    QString m_ownerName;
    QString m_port;
    QString m_content;
    QString m_ip;
};

Q_DECLARE_METATYPE(NoxDiskMessage*)
