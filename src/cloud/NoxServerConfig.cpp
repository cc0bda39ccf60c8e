/*
 * Resolves each server address from its environment variable, using the build-time default when
 * the variable is unset or empty, and then strips every trailing slash.
 */
#include "NoxServerConfig.h"

#include <QUrl>

namespace {

QString configured(const char* variable, const char* fallback)
{
    QString value = qEnvironmentVariable(variable);
    if (value.isEmpty())
        value = QString::fromUtf8(fallback);
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

} // namespace

QString NoxServerConfig::accountUrl()
{
    return configured("NOXDISK_ACCOUNT_URL", NOXDISK_DEFAULT_ACCOUNT_URL);
}

QString NoxServerConfig::relayUrl()
{
    return configured("NOXDISK_RELAY_URL", NOXDISK_DEFAULT_RELAY_URL);
}

QString NoxServerConfig::webUrl()
{
    return configured("NOXDISK_WEB_URL", NOXDISK_DEFAULT_WEB_URL);
}

QString NoxServerConfig::relayHost()
{
    // Parses the already trimmed relay address; the host is empty when that address has none.
    return QUrl(relayUrl()).host();
}
