/*
 * Turns the system's network adapters into plain NoxInterfaceInfo values and picks from such a
 * list the IPv4 address and the MAC address to use. The choice works on the list alone, so it can
 * be handed a made-up one. Both pickers take the first match in list order after the isUsable()
 * filter.
 */
#include "NoxNetworkInterfaces.h"

#include <QHostAddress>

namespace {

const char* const kExcludedNameParts[] = {"BRIDGE", "VIRTUAL", "VMNET", "VMWARE"};

} // namespace

QList<NoxInterfaceInfo> NoxNetworkInterfaces::systemInterfaces()
{
    QList<NoxInterfaceInfo> result;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : all) {
        NoxInterfaceInfo info;
        info.flags = iface.flags();
        info.humanReadableName = iface.humanReadableName();
        info.hardwareAddress = iface.hardwareAddress();
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            // Only IPv4 addresses are kept, so an interface with only IPv6 ones gets an empty
            // list, which chooseIp() skips.
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                info.ipv4Addresses << entry.ip().toString();
        }
        result << info;
    }
    return result;
}

bool NoxNetworkInterfaces::isUsable(const NoxInterfaceInfo& info)
{
    const auto required = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast |
                          QNetworkInterface::CanMulticast;
    if ((info.flags & required) != required || info.flags.testFlag(QNetworkInterface::IsLoopBack))
        return false;
    // The name is upper-cased once, so the case-sensitive search against the upper-case parts
    // matches any spelling, such as "VMware" or "vmnet".
    const QString upper = info.humanReadableName.toUpper();
    for (const char* part : kExcludedNameParts) {
        if (upper.contains(QLatin1String(part), Qt::CaseSensitive))
            return false;
    }
    return true;
}

QString NoxNetworkInterfaces::chooseIp(const QList<NoxInterfaceInfo>& interfaces)
{
    for (const NoxInterfaceInfo& info : interfaces) {
        if (isUsable(info) && !info.ipv4Addresses.isEmpty())
            return info.ipv4Addresses.first();
    }
    return QString();
}

QString NoxNetworkInterfaces::chooseMac(const QList<NoxInterfaceInfo>& interfaces)
{
    for (const NoxInterfaceInfo& info : interfaces) {
        if (isUsable(info))
            return info.hardwareAddress;
    }
    // This fallback ignores the flags, so an Ethernet adapter that is down can still supply the
    // MAC.
    for (const NoxInterfaceInfo& info : interfaces) {
        if (info.humanReadableName.toUpper().contains(QLatin1String("ETHERNET")))
            return info.hardwareAddress;
    }
    return QString();
}
