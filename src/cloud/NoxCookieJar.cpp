/*
 * A cookie store for the network manager that can drop one host's cookies and keep all others.
 */
#include "NoxCookieJar.h"

#include <QNetworkCookie>
#include <QUrl>

NoxCookieJar::NoxCookieJar(QObject* parent)
    : QNetworkCookieJar(parent)
{
}

QList<QNetworkCookie> NoxCookieJar::cookiesForUrl(const QUrl& url) const
{
    return QNetworkCookieJar::cookiesForUrl(url);
}

void NoxCookieJar::removeCookiesOfHost(const QUrl& url)
{
    const QString host = url.host();
    const QString dotted = QLatin1Char('.') + host;
    QList<QNetworkCookie> cookies = allCookies();
    // Walking backwards keeps removeAt from shifting entries not yet visited. A subdomain's
    // cookies are not matched and stay.
    for (int i = cookies.size() - 1; i >= 0; --i) {
        const QString domain = cookies.at(i).domain();
        if (domain == host || domain == dotted)
            cookies.removeAt(i);
    }
    setAllCookies(cookies);
}
