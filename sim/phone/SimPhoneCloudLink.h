#pragma once

#include <QJsonObject>
#include <QString>

#include "SimPhoneConfig.h"

// Tells the cloud peer about this phone (POST <cloud>/__sim/registerPhone), so the cloud
// lists it among its owner's devices and can forward relayed requests to it.
namespace SimPhoneCloudLink {

QJsonObject registration(const SimPhoneIdentity& identity, const QString& ip, int httpPort);

// cloudUrl: "http://host:port" or "https://host:port", optionally with a path prefix; an
// https cloud must present a certificate issued by the authority in caPath.
bool registerPhone(const QString& cloudUrl, const QString& caPath, const QJsonObject& registration, QString* error);

} // namespace SimPhoneCloudLink
