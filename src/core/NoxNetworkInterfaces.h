#pragma once

#include <QList>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>

// What the address helpers need to know of one network interface, so that the choice of
// interface can be made (and tested) without real adapters.
struct NoxInterfaceInfo
{
    QNetworkInterface::InterfaceFlags flags;
    QString humanReadableName;
    QString hardwareAddress;
    QStringList ipv4Addresses; // in the order the system lists them
};

namespace NoxNetworkInterfaces {

QList<NoxInterfaceInfo> systemInterfaces();

// Up, running, broadcast and multicast, not loop-back, and not a virtual or bridge
// adapter by its name.
bool isUsable(const NoxInterfaceInfo& info);

// The first IPv4 address of the first usable interface that has one; empty if none.
QString chooseIp(const QList<NoxInterfaceInfo>& interfaces);
// The hardware address of the first usable interface, else of the first one whose name
// contains "ETHERNET"; empty if none.
QString chooseMac(const QList<NoxInterfaceInfo>& interfaces);

} // namespace NoxNetworkInterfaces
