/*
 * Decides whether a newer client is published in two steps. A JSON post to the account server
 * stores the user's channel in m_permission. After that, each check fetches that channel's
 * plain-text page and parses its lines. A ten-minute timer drives checkUpdate, and
 * handlePermission calls checkUpdate again, so the first successful permission answer leads
 * straight to a page request. Once m_hasNewVersion is set, nothing here clears it.
 */
#include "NoxAutoUpdateTool.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QTimer>

#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxUser.h"

namespace {

const QString kPermissionPath = QStringLiteral("/zavorir/update/permission?bt=noxdisk");
const QString kReleasePagePath = QStringLiteral("/download/check/disk_pc_release");
const QString kTestPagePath = QStringLiteral("/download/check/disk_pc_release_test");
const QString kReleaseDownloadPath = QStringLiteral("/download/disk_pc_release.html");
const QString kTestDownloadPath = QStringLiteral("/download/disk_pc_release_test.html");

const QByteArray kVersionCodeKey = QByteArrayLiteral("VERSION_CODE");
const QByteArray kVersionNameKey = QByteArrayLiteral("versionName");

} // namespace

NoxAutoUpdateTool::NoxAutoUpdateTool()
{
    m_checkTimer = new QTimer(this);
    connect(m_checkTimer, &QTimer::timeout, this, &NoxAutoUpdateTool::onCheckUpdateTimer);
    // The first check happens only when this interval first elapses, not at construction.
    m_checkTimer->start(kCheckIntervalMs);
}

QString NoxAutoUpdateTool::permissionUrl()
{
    return NoxServerConfig::accountUrl() + kPermissionPath;
}

QString NoxAutoUpdateTool::releasePageUrl()
{
    return NoxServerConfig::webUrl() + kReleasePagePath;
}

QString NoxAutoUpdateTool::testPageUrl()
{
    return NoxServerConfig::webUrl() + kTestPagePath;
}

QString NoxAutoUpdateTool::pageUrl() const
{
    // Until the permission is known (-1), this falls back to the release page, so an early
    // checkNow reads that page.
    return m_permission == 1 ? testPageUrl() : releasePageUrl();
}

QString NoxAutoUpdateTool::downloadPageUrl() const
{
    return NoxServerConfig::webUrl() + (m_permission == 1 ? kTestDownloadPath : kReleaseDownloadPath);
}

void NoxAutoUpdateTool::onCheckUpdateTimer()
{
    checkUpdate();
}

void NoxAutoUpdateTool::checkUpdate()
{
    // Until a permission answer has been read, every tick is spent asking for it. A timed-out or
    // unreadable answer leaves -1, so the next tick asks again.
    if (m_permission < 0) {
        const QJsonObject body{{QStringLiteral("cmd"), QStringLiteral("permission")},
                               {QStringLiteral("uid"), NoxUser::instance()->id()}};
        postJson(body, permissionUrl(), (new NoxRequestRecord(KindPermission))->setTimeout(kPermissionTimeoutMs));
        return;
    }
    getRequest(pageUrl(), m_permission == 1 ? KindTestPage : KindReleasePage);
}

void NoxAutoUpdateTool::checkNow()
{
    getRequest(pageUrl(), KindUserCheck);
}

void NoxAutoUpdateTool::handleFinished(QNetworkReply* reply)
{
    NoxRequestRecord* record = recordOf(reply);
    if (!record || record->type <= 0) {
        reply->deleteLater();
        return;
    }
    // The kind is copied first because removeRequest deletes the record. The reply stays readable
    // below, since deleteLater frees it only once control returns to the event loop.
    const int kind = record->type;
    removeRequest(reply);
    reply->deleteLater();

    if (kind == KindPermission) {
        handlePermission(reply);
        return;
    }
    if (kind != KindReleasePage && kind != KindTestPage && kind != KindUserCheck)
        return;
    // An error page or a failed request is no version page: it must not read as "no news".
    if (reply->error() != QNetworkReply::NoError)
        return;
    const QByteArray page = readReplyBody(reply);
    if (page.isEmpty())
        return;

    // A periodic check emits only on the change from no news to news, so a standing update is
    // announced once. A user's check always gets one of the two signals.
    const bool knewBefore = m_hasNewVersion;
    parsePage(page);
    if (kind == KindUserCheck) {
        if (m_hasNewVersion)
            emit newVersion();
        else
            emit notNewVersion();
    } else if (!knewBefore && m_hasNewVersion) {
        emit newVersion();
    }
}

void NoxAutoUpdateTool::handlePermission(QNetworkReply* reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(readReplyBody(reply));
    // No answer at all is handled like a time-out: the next tick asks again, instead of
    // guessing a channel from nothing.
    if (!document.isObject())
        return;
    const int result = document.object().value(QStringLiteral("result")).toInt(-1);
    // Example: result 8 gives (8 >> 3) & 1 = 1, the test channel; result 5 gives 0, release.
    m_permission = (result >> kTestChannelBit) & 1;
    checkUpdate();
}

void NoxAutoUpdateTool::handleTimeout(QNetworkReply* reply)
{
    reply->deleteLater();
}

void NoxAutoUpdateTool::parsePage(const QByteArray& page)
{
    for (QByteArray line : page.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QList<QByteArray> parts = line.split('=');
        if (parts.size() != 2)
            continue;
        if (parts[0] == kVersionCodeKey) {
            m_versionCode = parts[1].toInt();
            // A value that is no number reads as 0 and so never counts as newer.
            if (m_versionCode > kVersionCode)
                m_hasNewVersion = true;
        } else if (parts[0] == kVersionNameKey) {
            m_versionName = QString::fromUtf8(parts[1]);
        }
    }
}
