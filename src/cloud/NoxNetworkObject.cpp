#include "NoxNetworkObject.h"

#include <QDebug>
#include <QHttpMultiPart>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "NoxCookieJar.h"
#include "NoxStreamReply.h"

static void initCertificateResource()
{
    Q_INIT_RESOURCE(noxcert);
}

NoxNetworkObject::NoxNetworkObject()
{
    QLoggingCategory::setFilterRules(QStringLiteral("qt.network.ssl=false"));
    m_cookieJar = new NoxCookieJar;
    m_manager.setCookieJar(m_cookieJar);
    connect(&m_manager, &QNetworkAccessManager::finished, this, &NoxNetworkObject::finished);
    connect(&m_manager, &QNetworkAccessManager::finished, this, &NoxNetworkObject::receiveResponse);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this, &NoxNetworkObject::onSslErrors);

    // A peer that stops sending must not hold a request (and one of the host's few
    // connections) for good; replies that keep moving are not limited.
    m_manager.setTransferTimeout(kTransferTimeoutMs);

    // The maker's servers are trusted because they chain to this certificate.
    initCertificateResource();
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromPath(QLatin1String(kTrustedCertificate), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (!certificates.isEmpty()) {
        // Added to the system's roots, not instead of them. Qt stops loading the system roots
        // on demand once a configuration's list is set, so they are listed here explicitly.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> authorities = configuration.caCertificates();
        for (const QSslCertificate& root : QSslConfiguration::systemCaCertificates()) {
            if (!authorities.contains(root))
                authorities.append(root);
        }
        if (!authorities.contains(certificates.first()))
            authorities.append(certificates.first());
        configuration.setCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(configuration);
    } else {
        qWarning() << "NoxNetworkObject: no trusted certificate at" << kTrustedCertificate;
    }
}

NoxNetworkObject::~NoxNetworkObject() = default;

QNetworkRequest NoxNetworkObject::buildRequest(const QString& url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, QLatin1String(kUserAgent));
    return request;
}

// The extra headers go last, as raw headers in UTF-8.
static void addExtraHeaders(QNetworkRequest& request, const QMap<QString, QString>* headers)
{
    if (!headers)
        return;
    for (auto it = headers->cbegin(); it != headers->cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
}

QNetworkReply* NoxNetworkObject::get(const QString& url, const QMap<QString, QString>* headers)
{
    QNetworkRequest request = buildRequest(url);
    addExtraHeaders(request, headers);
    return m_manager.get(request);
}

// A JSON POST on a connection of its own ("Connection: close").
static QNetworkRequest jsonRequest(const QNetworkRequest& base, const QMap<QString, QString>* headers)
{
    QNetworkRequest request = base;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
    request.setRawHeader("Connection", "close");
    addExtraHeaders(request, headers);
    return request;
}

QNetworkReply* NoxNetworkObject::post(const QString& url, const QMap<QString, QString>* headers,
                                      const QByteArray& body)
{
    return m_manager.post(jsonRequest(buildRequest(url), headers), body);
}

QNetworkReply* NoxNetworkObject::postStreaming(const QString& url, const QMap<QString, QString>* headers,
                                               const QByteArray& body)
{
    auto* reply = new NoxStreamReply(jsonRequest(buildRequest(url), headers), body, m_cookieJar, this);
    // Reported like the manager's own replies.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { emit finished(reply); });
    connect(reply, &NoxStreamReply::sslErrorsSeen, this,
            [this, reply](const QList<QSslError>& errors) { onSslErrors(reply, errors); });
    return reply;
}

QNetworkReply* NoxNetworkObject::postMultipart(const QString& url, const QMap<QString, QString>* headers,
                                               QHttpMultiPart* multiPart, qint64 contentLength)
{
    QNetworkRequest request = buildRequest(url);
    request.setHeader(QNetworkRequest::ContentLengthHeader, contentLength);
    addExtraHeaders(request, headers);
    return m_manager.post(request, multiPart);
}

QList<QNetworkCookie> NoxNetworkObject::cookiesForUrl(const QString& url) const
{
    return m_cookieJar->cookiesForUrl(QUrl(url));
}

void NoxNetworkObject::setCookiesForUrl(const QString& url, const QList<QNetworkCookie>& cookies)
{
    m_cookieJar->removeCookiesOfHost(QUrl(url));
    m_cookieJar->setCookiesFromUrl(cookies, QUrl(url));
}

void NoxNetworkObject::receiveResponse(QNetworkReply* reply)
{
    Q_UNUSED(reply)
}

void NoxNetworkObject::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    // Logged only: the errors are not ignored, so the request fails like any other.
    qDebug() << "NoxNetworkUtil::onSslErrors reply->url:" << reply->url();
    for (const QSslError& error : errors) {
        qDebug() << "NoxNetworkUtil::onSslErrors error:" << error.errorString();
        qDebug() << "NoxNetworkUtil::onSslErrors certificate:" << error.certificate();
    }
}
