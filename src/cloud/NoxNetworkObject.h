#pragma once

#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QObject>
#include <QSslError>

#include "NoxSingleton.h"

class NoxCookieJar;
class QHttpMultiPart;
class QNetworkReply;

// The one network manager of the process: cookie jar, trusted certificate, and the
// building of every request.
class NoxNetworkObject : public QObject
{
    Q_OBJECT
public:
    static NoxNetworkObject* instance() { return NoxSingleton<NoxNetworkObject>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxNetworkObject>::destroyInstance(); }
    ~NoxNetworkObject() override;

    static constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like "
                                              "Gecko) Chrome/53.0.2785.116 Safari/537.36";
    static constexpr const char* kTrustedCertificate = ":cert/server.zavorir.cert";
    // A request whose peer sends nothing for this long is aborted. Longer than the relay
    // holds a push fetch.
    static constexpr int kTransferTimeoutMs = 60000;

    QNetworkReply* get(const QString& url, const QMap<QString, QString>* headers);
    QNetworkReply* post(const QString& url, const QMap<QString, QString>* headers, const QByteArray& body);
    // A POST whose answer is a large body (a file): read on a connection of its own whose
    // buffers are bounded, so a slow reader holds the sender back instead of filling memory.
    QNetworkReply* postStreaming(const QString& url, const QMap<QString, QString>* headers, const QByteArray& body);
    QNetworkReply* postMultipart(const QString& url, const QMap<QString, QString>* headers,
                                 QHttpMultiPart* multiPart, qint64 contentLength);

    QList<QNetworkCookie> cookiesForUrl(const QString& url) const;
    // Replaces every cookie of the URL's host with the given ones.
    void setCookiesForUrl(const QString& url, const QList<QNetworkCookie>& cookies);

    QNetworkAccessManager* manager() { return &m_manager; }

signals:
    void finished(QNetworkReply* reply);

public slots:
    void receiveResponse(QNetworkReply* reply);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    friend class NoxSingleton<NoxNetworkObject>;
    NoxNetworkObject();
    static QNetworkRequest buildRequest(const QString& url);

    QNetworkAccessManager m_manager;
    NoxCookieJar* m_cookieJar;
};
