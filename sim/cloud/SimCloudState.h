#pragma once

#include <map>
#include <mutex>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// What the maker's servers know: the users (from a seed file), the phones that registered,
// and the versions the web server publishes. Shared by every listener's threads.
class SimCloudState
{
public:
    struct User
    {
        QString phone;
        QString passwordSha256; // lower-case hex of SHA-256 of the password
        int id = 0;
        QString nick;
        int gender = 0;
        QString avatarPath; // absolute; empty when the user has none
    };

    struct Version
    {
        int code = 96;
        QString name = QStringLiteral("V3.4.0");
        QString raw; // set: served instead of the two lines
    };

    // What the account server keeps per session cookie.
    struct Session
    {
        int uid = 0;           // 0: the session has not signed in
        QString verifiedPhone; // phone number whose SMS code this session checked
    };

    // Name of the session cookie the account server sets; the relay requires it too.
    static constexpr const char* kSessionCookie = "NOXSESSION";

    enum class Channel
    {
        Release,
        Test,
    };

    // Seed: a JSON array of users, or an object with "users": [...]. Each user has "phone",
    // "passwordSha256", "id" and "nick", optionally "gender" and "avatar" (a file path,
    // relative to the seed's folder).
    bool loadUsers(const QString& seedPath, QString* error);
    QList<User> users() const;
    std::optional<User> userById(int id) const;
    std::optional<User> userByPhone(const QString& phone) const;
    static QJsonObject toJson(const User& user);

    // A phone's registration replaces an earlier one of the same owner and device id.
    bool registerPhone(const QJsonObject& registration, QString* error);
    QJsonArray phones() const;
    QJsonArray phonesOf(int uid) const;

    // Account server: sessions by cookie value, SMS codes, password changes.
    QString createSession(const Session& session);
    std::optional<Session> session(const QString& token) const;
    void updateSession(const QString& token, const Session& session);
    void endSession(const QString& token);
    bool setPassword(const QString& phone, const QString& passwordSha256);
    // A new code for the phone number replaces the one before; it lasts five minutes.
    QString issueSmsCode(const QString& phone);
    // True when the code is the phone's current one; it is then used up. A few wrong tries
    // also use it up.
    bool takeSmsCode(const QString& phone, const QString& code);

    Version version(Channel channel) const;
    void setVersion(Channel channel, const Version& version);
    // The page text: "VERSION_CODE=<code>\r\nversionName=<name>\r\n" unless raw is set.
    QByteArray versionPage(Channel channel) const;

    // Published versions back to their defaults; sessions and SMS codes forgotten, passwords
    // back to the seed's; users and phones stay.
    void reset();

private:
    mutable std::mutex m_mutex;
    QList<User> m_users;
    QList<User> m_seedUsers;
    std::map<QString, Session> m_sessions;
    struct SmsCode
    {
        QString code;
        qint64 expiresAt = 0; // ms since the epoch
        int triesLeft = 0;
    };
    std::map<QString, SmsCode> m_smsCodes; // by phone number
    QList<QJsonObject> m_phones;
    Version m_release;
    Version m_test;
};
