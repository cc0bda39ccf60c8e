#pragma once

#include <QString>

// Addresses of the maker's servers: build-time defaults, each overridable by an
// environment variable (NOXDISK_ACCOUNT_URL, NOXDISK_RELAY_URL, NOXDISK_WEB_URL).
// Values are scheme, host and port without a trailing slash, e.g. "https://host:8443".
namespace NoxServerConfig {

QString accountUrl();
QString relayUrl();
QString webUrl();
// Host of the relay file server, to which the session cookie is copied after sign-in.
QString relayHost();

} // namespace NoxServerConfig
