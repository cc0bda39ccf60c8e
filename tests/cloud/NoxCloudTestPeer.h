#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include "NoxPeerProcess.h"
#include "NoxUser.h"
#include "NoxUtils.h"

// The cloud peer seeded with two users, the first with an avatar picture, and the client's
// server addresses pointed at it (account server and relay on the one HTTPS listener unless
// the relay is given another host name for the same listener).
class NoxCloudTestPeer
{
public:
    static constexpr int kUserId = 10001;
    static constexpr const char* kPhone = "13800000000";
    static constexpr const char* kPassword = "demo1234";
    static constexpr const char* kNick = "演示用户";
    static constexpr int kGender = 1;
    // A second user without an avatar.
    static constexpr int kPlainUserId = 10002;
    static constexpr const char* kPlainPhone = "13900000000";
    static constexpr const char* kPlainPassword = "plain5678";

    NoxPeerProcess peer{NoxPeerProcess::kCloud};

    bool start(const QStringList& arguments = {})
    {
        // Loopback only: no proxy may see the client's traffic.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        const QDir dir(peer.workDir());
        QImage avatar(24, 24, QImage::Format_RGB32);
        avatar.fill(QColor(200, 40, 40));
        if (!avatar.save(dir.filePath(QStringLiteral("avatar.png"))))
            return false;
        avatarBytes = readAll(dir.filePath(QStringLiteral("avatar.png")));
        const QJsonArray users{
            QJsonObject{{"phone", kPhone},
                        {"passwordSha256", NoxUtils::sha256Hex(QLatin1String(kPassword))},
                        {"id", kUserId},
                        {"nick", QString::fromUtf8(kNick)},
                        {"gender", kGender},
                        {"avatar", "avatar.png"}},
            QJsonObject{{"phone", kPlainPhone},
                        {"passwordSha256", NoxUtils::sha256Hex(QLatin1String(kPlainPassword))},
                        {"id", kPlainUserId},
                        {"nick", "plain"}},
        };
        QFile seed(dir.filePath(QStringLiteral("users.json")));
        if (!seed.open(QIODevice::WriteOnly) || seed.write(QJsonDocument(users).toJson()) < 0)
            return false;
        seed.close();
        if (!peer.start(QStringList{QStringLiteral("--users"), seed.fileName()} + arguments))
            return false;
        pointClientAt(QStringLiteral("127.0.0.1"));
        return true;
    }

    // The relay's host as the client knows it; the account server stays at 127.0.0.1.
    void pointClientAt(const QString& relayHost)
    {
        qputenv("NOXDISK_ACCOUNT_URL", accountUrl().toUtf8());
        qputenv("NOXDISK_RELAY_URL", QStringLiteral("https://%1:%2").arg(relayHost).arg(peer.port("https")).toUtf8());
    }

    QString accountUrl() const { return peer.url(QStringLiteral("https"), QStringLiteral("https")); }

    // The arguments of a phone peer that keeps its files in storage and registers with this
    // cloud peer as the seeded user's phone, so the relay reaches it.
    QStringList phoneArguments(const QString& storage, const QString& deviceId) const
    {
        return {QStringLiteral("--storage"), storage,  QStringLiteral("--cloud-url"), accountUrl(),
                QStringLiteral("--device-id"), deviceId, QStringLiteral("--owner-id"),  QString::number(kUserId)};
    }

    // Signs the seeded user in (relayed requests run under its session); true when the
    // account server said yes.
    static bool signIn()
    {
        NoxUser* user = NoxUser::instance();
        user->setPhone(QLatin1String(kPhone));
        user->setPassword(QLatin1String(kPassword));
        QSignalSpy result(user, &NoxUser::loginResult);
        user->login();
        return result.wait(8000) && result.first().first().toInt() == 0;
    }

    // set-endpoint; true when the peer took it.
    bool setEndpoint(const QString& path, QJsonObject setting)
    {
        setting.insert(QStringLiteral("path"), path);
        return peer.control(QStringLiteral("set-endpoint"), setting).value(QStringLiteral("code")).toInt(-1) == 0;
    }

    bool reset() { return peer.control(QStringLiteral("reset")).value(QStringLiteral("code")).toInt(-1) == 0; }

    // The latest journal event of that name that arrives within the time (earlier ones count).
    QJsonObject waitForEvent(const QString& name, int timeoutMs = 5000)
    {
        QJsonObject match;
        peer.waitForJournal([&name](const QJsonObject& e) { return e.value(QStringLiteral("event")) == name; },
                            timeoutMs, &match);
        return match;
    }

    // Journaled requests to path, oldest first.
    QList<QJsonObject> requestsTo(const QString& path)
    {
        QList<QJsonObject> found;
        for (const QJsonObject& entry : peer.journal()) {
            if (entry.value(QStringLiteral("path")).toString() == path)
                found.append(entry);
        }
        return found;
    }

    bool registerPhone(const QJsonObject& registration)
    {
        const NoxPeerReply reply =
            NoxPeerProcess::post(accountUrl() + QStringLiteral("/__sim/registerPhone"),
                                 QJsonDocument(registration).toJson(QJsonDocument::Compact), {},
                                 NoxPeerProcess::trusting(QStringLiteral(NOXDISK_DEV_CA_CERT_PATH)));
        return reply.json().value(QStringLiteral("code")).toInt(-1) == 0;
    }

    QByteArray avatarBytes;

private:
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};
