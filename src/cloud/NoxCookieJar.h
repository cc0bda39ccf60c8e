#pragma once

#include <QNetworkCookieJar>

// The manager's cookie jar, with a way to drop every cookie of one host.
class NoxCookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit NoxCookieJar(QObject* parent = nullptr);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    using QNetworkCookieJar::setCookiesFromUrl;
    // Removes every cookie whose domain is the URL's host or "." followed by it.
    void removeCookiesOfHost(const QUrl& url);
};
