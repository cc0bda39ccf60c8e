/*
 * Holds the cloud's mutable state in memory: users loaded from a seed file, registered phones, the
 * published version of each channel, sign-in sessions and pending SMS codes. Each method takes the
 * one mutex m_mutex for its own access, and queries hand back copies. loadUsers checks every entry
 * before touching state, so a bad file leaves the previous users in place. reset returns users to
 * the seeded list (undoing setPassword) and clears versions, sessions and SMS codes, while
 * registered phones survive it.
 */
#include "SimCloudState.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include "SimJson.h"

// The file may be a bare array of users or an object whose "users" is an array; error must be
// writable whenever false is returned.
bool SimCloudState::loadUsers(const QString& seedPath, QString* error)
{
    QFile file(seedPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read users %1: %2").arg(seedPath, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    QJsonArray entries;
    // When the JSON is valid but has the wrong shape, parseError still reports no error, so the
    // message carries only the path.
    if (document.isArray())
        entries = document.array();
    else if (document.isObject() && document.object().value(QStringLiteral("users")).isArray())
        entries = document.object().value(QStringLiteral("users")).toArray();
    else {
        *error = QStringLiteral("users %1: expected an array of users (%2)").arg(seedPath, parseError.errorString());
        return false;
    }
    // Upper-case hex digests are rejected, so seeds must be written in lower case.
    static const QRegularExpression sha256Hex(QStringLiteral("^[0-9a-f]{64}$"));
    const QDir baseDir = QFileInfo(seedPath).absoluteDir();
    QList<User> users;
    QSet<int> ids;
    QSet<QString> phones;
    // The first failing entry ends the load, and its index in the message counts from 0; an entry
    // that is not an object reads as empty and fails on "phone".
    for (int i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        // fail returns false so that each check can leave loadUsers with a single return.
        const auto fail = [&](const QString& why) {
            *error = QStringLiteral("users %1, entry %2: %3").arg(seedPath).arg(i).arg(why);
            return false;
        };
        User user;
        const std::optional<QString> phone = SimJson::stringValue(entry.value(QStringLiteral("phone")));
        const std::optional<QString> hash = SimJson::stringValue(entry.value(QStringLiteral("passwordSha256")));
        const std::optional<int> id = SimJson::intValue(entry.value(QStringLiteral("id")));
        const std::optional<QString> nick = SimJson::stringValue(entry.value(QStringLiteral("nick")));
        if (!phone || phone->isEmpty())
            return fail(QStringLiteral("\"phone\" (string) is required"));
        if (!hash || !sha256Hex.match(*hash).hasMatch())
            return fail(QStringLiteral("\"passwordSha256\" must be 64 lower-case hex digits"));
        if (!id || *id <= 0)
            return fail(QStringLiteral("\"id\" must be a positive integer"));
        if (!nick)
            return fail(QStringLiteral("\"nick\" (string) is required"));
        // Duplicates are checked within this file only: a second entry with id 7 fails even if its
        // phone differs.
        if (ids.contains(*id) || phones.contains(*phone))
            return fail(QStringLiteral("id or phone number used twice"));
        user.phone = *phone;
        user.passwordSha256 = *hash;
        user.id = *id;
        user.nick = *nick;
        user.gender = SimJson::intValue(entry.value(QStringLiteral("gender"))).value_or(0);
        const QString avatar = entry.value(QStringLiteral("avatar")).toString();
        if (!avatar.isEmpty()) {
            // A relative avatar resolves against the seed file's directory, so "a.png" beside the
            // seed must exist there.
            user.avatarPath = baseDir.absoluteFilePath(avatar);
            if (!QFileInfo(user.avatarPath).isFile())
                return fail(QStringLiteral("avatar %1 does not exist").arg(user.avatarPath));
        }
        ids.insert(user.id);
        phones.insert(user.phone);
        users.append(user);
    }
    // Validation ran without the lock; it is held only to swap in the finished list.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users = users;
    // The seed copy is what reset restores.
    m_seedUsers = users;
    return true;
}

QList<SimCloudState::User> SimCloudState::users() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users;
}

std::optional<SimCloudState::User> SimCloudState::userById(int id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const User& user : m_users) {
        if (user.id == id)
            return user;
    }
    return std::nullopt;
}

std::optional<SimCloudState::User> SimCloudState::userByPhone(const QString& phone) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const User& user : m_users) {
        if (user.phone == phone)
            return user;
    }
    return std::nullopt;
}

// The avatar goes out as the resolved absolute path, not as written in the seed.
QJsonObject SimCloudState::toJson(const User& user)
{
    return QJsonObject{
        {QStringLiteral("phone"), user.phone},   {QStringLiteral("passwordSha256"), user.passwordSha256},
        {QStringLiteral("id"), user.id},         {QStringLiteral("nick"), user.nick},
        {QStringLiteral("gender"), user.gender}, {QStringLiteral("avatar"), user.avatarPath},
    };
}

bool SimCloudState::registerPhone(const QJsonObject& registration, QString* error)
{
    const std::optional<int> uid = SimJson::intValue(registration.value(QStringLiteral("uid")));
    const std::optional<QString> deviceId = SimJson::stringValue(registration.value(QStringLiteral("deviceId")));
    const std::optional<int> deviceType = SimJson::intValue(registration.value(QStringLiteral("deviceType")));
    const std::optional<QString> ip = SimJson::stringValue(registration.value(QStringLiteral("ip")));
    const std::optional<int> port = SimJson::intValue(registration.value(QStringLiteral("port")));
    // uid is not range-checked and ip may be empty; only port is bounded to 1..65535.
    if (!uid || !deviceId || deviceId->isEmpty() || !deviceType || !ip || !port || *port <= 0 || *port > 65535) {
        *error = QStringLiteral("needs \"uid\" (int), \"deviceId\" (string), \"deviceType\" (int), \"ip\" (string) "
                                "and \"port\" (1..65535)");
        return false;
    }
    // The whole registration is stored, extra fields included, stamped with the UTC time it
    // arrived.
    QJsonObject phone = registration;
    phone.insert(QStringLiteral("registeredAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    std::lock_guard<std::mutex> lock(m_mutex);
    // An earlier entry with the same uid and a deviceId equal ignoring case is dropped, so
    // re-registering moves the phone to the end of the list.
    for (auto it = m_phones.begin(); it != m_phones.end();) {
        const bool same = it->value(QStringLiteral("uid")).toInt() == *uid &&
                          it->value(QStringLiteral("deviceId")).toString().compare(*deviceId, Qt::CaseInsensitive) == 0;
        it = same ? m_phones.erase(it) : it + 1;
    }
    m_phones.append(phone);
    return true;
}

QJsonArray SimCloudState::phones() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray result;
    for (const QJsonObject& phone : m_phones)
        result.append(phone);
    return result;
}

QJsonArray SimCloudState::phonesOf(int uid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray result;
    for (const QJsonObject& phone : m_phones) {
        if (phone.value(QStringLiteral("uid")).toInt() == uid)
            result.append(phone);
    }
    return result;
}

// Any channel other than Release reads the test version.
SimCloudState::Version SimCloudState::version(Channel channel) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return channel == Channel::Release ? m_release : m_test;
}

void SimCloudState::setVersion(Channel channel, const Version& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    (channel == Channel::Release ? m_release : m_test) = version;
}

QByteArray SimCloudState::versionPage(Channel channel) const
{
    const Version published = version(channel);
    // Raw text that is set, even as an empty but non-null string, is served as is; otherwise code
    // 12 with name "1.2" gives "VERSION_CODE=12\r\nversionName=1.2\r\n".
    if (!published.raw.isNull())
        return published.raw.toUtf8();
    return QStringLiteral("VERSION_CODE=%1\r\nversionName=%2\r\n").arg(published.code).arg(published.name).toUtf8();
}

void SimCloudState::reset()
{
    // Registered phones are left untouched.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_release = Version();
    m_test = Version();
    m_users = m_seedUsers;
    m_sessions.clear();
    m_smsCodes.clear();
}

QString SimCloudState::createSession(const Session& session)
{
    QString token;
    // Four random 32-bit values, each as eight zero-padded hex digits, make a 32-character token.
    for (int i = 0; i < 4; ++i)
        token += QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[token] = session;
    return token;
}

std::optional<SimCloudState::Session> SimCloudState::session(const QString& token) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_sessions.find(token);
    if (found == m_sessions.end())
        return std::nullopt;
    return found->second;
}

// An unknown or ended token is ignored rather than creating a session.
void SimCloudState::updateSession(const QString& token, const Session& session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_sessions.find(token);
    if (found != m_sessions.end())
        found->second = session;
}

void SimCloudState::endSession(const QString& token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(token);
}

// Returns false when no user has that phone; the new hash lasts until reset.
bool SimCloudState::setPassword(const QString& phone, const QString& passwordSha256)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (User& user : m_users) {
        if (user.phone == phone) {
            user.passwordSha256 = passwordSha256;
            return true;
        }
    }
    return false;
}

QString SimCloudState::issueSmsCode(const QString& phone)
{
    constexpr qint64 kLifetimeMs = 5 * 60 * 1000;
    constexpr int kTries = 5;
    // bounded gives 0..999999, padded to six digits, so 42 becomes "000042".
    const QString code = QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(1000000), 6, 10, QLatin1Char('0'));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Issuing again for the same phone replaces the old code and restarts its lifetime and tries.
    m_smsCodes[phone] = SmsCode{code, QDateTime::currentMSecsSinceEpoch() + kLifetimeMs, kTries};
    return code;
}

bool SimCloudState::takeSmsCode(const QString& phone, const QString& code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_smsCodes.find(phone);
    if (found == m_smsCodes.end())
        return false;
    SmsCode& pending = found->second;
    // Expiry is checked only here; stale codes stay stored until taken or reset.
    const bool valid = QDateTime::currentMSecsSinceEpoch() < pending.expiresAt;
    if (valid && pending.code == code) {
        m_smsCodes.erase(found);
        return true;
    }
    // An expired code is dropped on any attempt; a wrong one costs a try, so with 5 tries the
    // fifth miss reaches 0 and removes it.
    if (!valid || --pending.triesLeft <= 0)
        m_smsCodes.erase(found);
    return false;
}
