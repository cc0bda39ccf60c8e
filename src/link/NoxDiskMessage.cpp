/*
 * Builds the phone's payload either from its announced fields, with kDefaultContent as the
 * content, or as a field-by-field copy of another payload.
 */
#include "NoxDiskMessage.h"

NoxDiskMessage::NoxDiskMessage(int usrId, const QString& ownerName, int deviceType, const QString& ip,
                               const QString& port)
    : m_usrId(usrId)
    , m_deviceType(deviceType)
    , m_ownerName(ownerName)
    , m_port(port)
    , m_content(QLatin1String(kDefaultContent))
    , m_ip(ip)
{
}

// The copy gets a fresh QObject base, so it shares no parent or connections with the original.
NoxDiskMessage::NoxDiskMessage(const NoxDiskMessage& other)
    : NoxBaseMessage()
    , m_usrId(other.m_usrId)
    , m_deviceType(other.m_deviceType)
    , m_ownerName(other.m_ownerName)
    , m_port(other.m_port)
    , m_content(other.m_content)
    , m_ip(other.m_ip)
{
}
