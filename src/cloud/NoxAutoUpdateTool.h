#pragma once

#include <QString>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"
#include "NoxVersion.h"

class QTimer;

// Finds out whether a newer client is published: asks the account server once per run
// whether the user is on the test channel, then reads that channel's version page.
class NoxAutoUpdateTool : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxAutoUpdateTool* instance() { return NoxSingleton<NoxAutoUpdateTool>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxAutoUpdateTool>::destroyInstance(); }

    // Request kinds.
    enum Kind {
        KindPermission = 3001,
        KindReleasePage = 3002,
        KindTestPage = 3003,
        KindUserCheck = 3004,
    };

    static constexpr int kVersionCode = NoxVersion::kCode;
    static constexpr int kCheckIntervalMs = 600000;
    static constexpr int kPermissionTimeoutMs = 5000;
    // Bit of the permission answer that puts the user on the test channel.
    static constexpr int kTestChannelBit = 3;

    static QString permissionUrl();
    static QString releasePageUrl();
    static QString testPageUrl();

    // Periodic check: the permission first, then the channel's page.
    void checkUpdate();
    // Check asked for by the user: answers newVersion() or notNewVersion().
    void checkNow();
    // The download page of the user's channel.
    QString downloadPageUrl() const;

    QString versionName() const { return m_versionName; }
    int permission() const { return m_permission; }
    bool hasNewVersion() const { return m_hasNewVersion; }
    int versionCode() const { return m_versionCode; }

signals:
    void newVersion();
    void notNewVersion();

protected slots:
    void handleFinished(QNetworkReply* reply) override;
    void handleTimeout(QNetworkReply* reply) override;

private slots:
    void onCheckUpdateTimer();

private:
    friend class NoxSingleton<NoxAutoUpdateTool>;
    NoxAutoUpdateTool();

    QString pageUrl() const;
    void handlePermission(QNetworkReply* reply);
    // Reads "key=value" lines; a line without exactly one "=" is skipped.
    void parsePage(const QByteArray& page);

    QString m_versionName;
    int m_permission = -1; // -1 not asked yet, 1 test channel, 0 release
    bool m_hasNewVersion = false;
    int m_versionCode = 0;
    QTimer* m_checkTimer;
};
