/*
 * Builds the JSON body that announces a phone to the cloud peer and posts it with a short-lived
 * HTTP client. registration() only packs the identity, the claimed address and the file-service
 * port. registerPhone() checks the URL, splits it into an origin and a path prefix, and sends the
 * body. Anything other than a 200 answer whose JSON "code" is 0 counts as a refusal, and the
 * reason goes into *error.
 */
#include "SimPhoneCloudLink.h"

#include <QUrl>

#include <httplib.h>

#include "SimJson.h"

namespace SimPhoneCloudLink {

namespace {
// Seconds. A cloud that never answers makes registration fail within these bounds instead of
// blocking the caller.
constexpr int kConnectTimeoutSec = 3;
constexpr int kReadTimeoutSec = 5;
} // namespace

QJsonObject registration(const SimPhoneIdentity& identity, const QString& ip, int httpPort)
{
    return QJsonObject{
        {QStringLiteral("uid"), identity.ownerId},
        {QStringLiteral("ownerName"), identity.ownerName},
        {QStringLiteral("deviceId"), identity.deviceId},
        {QStringLiteral("deviceName"), identity.deviceName},
        {QStringLiteral("deviceType"), identity.deviceType},
        {QStringLiteral("appVersion"), identity.appVersion},
        {QStringLiteral("ip"), ip},
        {QStringLiteral("port"), httpPort},
        {QStringLiteral("networkState"), 1},
        {QStringLiteral("mobileDataPolicy"), 0},
    };
}

bool registerPhone(const QString& cloudUrl, const QString& caPath, const QJsonObject& registration, QString* error)
{
    const QUrl url(cloudUrl);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        *error = QStringLiteral("not an http(s) URL: %1").arg(cloudUrl);
        return false;
    }
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    // The client takes only scheme, host and port; the URL's path is kept apart and becomes the
    // prefix of the endpoint below.
    const std::string origin = QStringLiteral("%1://%2:%3").arg(scheme, url.host()).arg(port).toStdString();
    httplib::Client client(origin);
    if (scheme == QLatin1String("https")) {
        // Certificate checking against caPath applies only to https; an http URL is sent without
        // TLS.
        client.set_ca_cert_path(caPath.toStdString());
        client.enable_server_certificate_verification(true);
    }
    client.set_connection_timeout(kConnectTimeoutSec);
    client.set_read_timeout(kReadTimeoutSec);
    QString prefix = url.path();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    const std::string path = (prefix + QStringLiteral("/__sim/registerPhone")).toStdString();
    const httplib::Result result = client.Post(path.c_str(), SimJson::compactStd(registration), "application/json");
    // An empty result means no HTTP answer came at all (connect, TLS or timeout failure), which is
    // reported apart from a refusal.
    if (!result) {
        *error = QStringLiteral("cannot reach %1: %2")
                     .arg(cloudUrl, QString::fromStdString(httplib::to_string(result.error())));
        return false;
    }
    QJsonObject answer;
    QString parseError;
    // The checks run left to right, so the body is parsed only on status 200. A missing or
    // non-integer "code" reads as -1 and counts as refused, and the error quotes at most 200
    // characters of the body.
    if (result->status != 200 || !SimJson::parseObject(QByteArray::fromStdString(result->body), &answer, &parseError) ||
        answer.value(QStringLiteral("code")).toInt(-1) != 0) {
        *error = QStringLiteral("registration refused: status %1, %2")
                     .arg(result->status)
                     .arg(QString::fromStdString(result->body).left(200));
        return false;
    }
    return true;
}

} // namespace SimPhoneCloudLink
