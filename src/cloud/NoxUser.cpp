/*
 * Tracks one account and talks to the account server. Each request goes out through the helper's
 * postJson or getRequest with a record naming its kind, and handleFinished or handleTimeout routes
 * the reply back by that kind. A sign-in answer sets the state and profile, copies the session
 * cookies to the relay, then reaches the caller through reportLogin. The avatar takes two
 * requests: a check, then a download written to disk. load reads the account at construction, and
 * save writes it after most answers.
 */
#include "NoxUser.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include "NoxLocalDevice.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxSettings.h"
#include "NoxSettingsFile.h"
#include "NoxUtils.h"
#include "NoxVersion.h"

namespace {

const QString kGroup = QStringLiteral("user");
const QString kId = QStringLiteral("id");
const QString kGuestId = QStringLiteral("guestId");
const QString kPhone = QStringLiteral("phone");
const QString kNick = QStringLiteral("nick");
const QString kPassword = QStringLiteral("password");
const QString kGender = QStringLiteral("gender");
const QString kEmail = QStringLiteral("email");
const QString kHeadPath = QStringLiteral("headPath");
const QString kHeadUrl = QStringLiteral("headUrl");
const QString kState = QStringLiteral("state");

const QString kResult = QStringLiteral("result");
const QString kCmd = QStringLiteral("cmd");

constexpr int kGuestDigits = 8;
// An answer without an integer "result" reads as -1. handleLogin treats that as a failed sign-in;
// the other handlers pass it to their callbacks as it is.
constexpr int kNoResult = -1;
// The ids of sign-in records, so that a sign-out can find those in flight and an answer
// reaches the callback its request was sent for.
constexpr int kLoginRequestId = 1;
constexpr int kBackgroundLoginRequestId = 2;
// Relayed requests live under this path of the relay file server.
const char kRelayPath[] = "/noxdisk/";

QString guestNick()
{
    return QStringLiteral("游客") + NoxUtils::randomDigits(kGuestDigits);
}

int resultOf(const QJsonObject& answer)
{
    return answer.value(kResult).toInt(kNoResult);
}

void call(const NoxUser::Callback& callback, int code)
{
    if (callback)
        callback(code);
}

} // namespace

// Settings are loaded before the timer starts. The first renewal runs only after one full
// interval, not at start.
NoxUser::NoxUser()
{
    load();
    m_loginTimer = new QTimer(this);
    connect(m_loginTimer, &QTimer::timeout, this, &NoxUser::onLoginTimer);
    m_loginTimer->start(kReloginIntervalMs);
}

QString NoxUser::userUrl()
{
    return NoxServerConfig::accountUrl() + QStringLiteral("/zavorir/user");
}

QString NoxUser::smsUrl()
{
    return NoxServerConfig::accountUrl() + QStringLiteral("/zavorir/sms");
}

QString NoxUser::headUrlBase()
{
    return NoxServerConfig::accountUrl() + QStringLiteral("/zavorir/user/head");
}

QString NoxUser::avatarDir() const
{
    return NoxUtils::dataDir() + QStringLiteral("/user/") + QString::number(m_id);
}

void NoxUser::setPassword(const QString& plain)
{
    // sendLogin sends this stored hash as the password, so sign-ins carry the hash and never the
    // plain text.
    m_password = NoxUtils::sha256Hex(plain);
}

void NoxUser::addProductFields(QJsonObject& body)
{
    body.insert(QStringLiteral("mac"), NoxLocalDevice::instance()->deviceName());
    body.insert(QStringLiteral("product"), QStringLiteral("disk"));
    body.insert(QStringLiteral("noxVersionCode"), NoxVersion::kCode);
    body.insert(QStringLiteral("versionCode"), NoxVersion::kCode);
    body.insert(QStringLiteral("versionName"), QLatin1String(NoxVersion::kProductName));
}

void NoxUser::login(Callback callback)
{
    // An empty callback leaves the previous one in place.
    if (callback)
        m_loginCallback = std::move(callback);
    sendLogin(kLoginRequestId, 0);
}

void NoxUser::loginInBackground(Callback callback)
{
    // The serial rides on the record as its first parameter. reportLogin uses it to find this
    // request's callback, so overlapping background sign-ins each reach their own.
    const int serial = ++m_backgroundLoginSerial;
    if (callback)
        m_backgroundLoginCallbacks[serial] = std::move(callback);
    sendLogin(kBackgroundLoginRequestId, serial);
}

void NoxUser::sendLogin(int requestId, int serial)
{
    QJsonObject body{{kCmd, QStringLiteral("LOGIN")}, {kPhone, m_phone}, {kPassword, m_password}};
    addProductFields(body);
    auto* record = new NoxRequestRecord(KindLogin, requestId);
    record->addParam(serial)->setTimeout(kRequestTimeoutMs);
    postJson(body, userUrl(), record);
}

void NoxUser::onLoginTimer()
{
    // Keeps the session alive; a fresh session may come with a new avatar.
    loginInBackground([this](int code) {
        // Only a successful renewal checks the avatar, and its empty callback replaces whatever
        // avatar callback a caller had stored.
        if (code == 0)
            checkAvatar([](int) {});
    });
}

void NoxUser::logout()
{
    // Local state is cleared and saved first, so the stored account is already signed out even if
    // the server never answers.
    m_state = SignedOut;
    m_id = 0;
    m_password.clear();
    m_headUrl.clear();
    m_nick = guestNick();
    save();
    // A sign-in still on its way (the periodic one) must not sign the user in again.
    for (int requestId : {kLoginRequestId, kBackgroundLoginRequestId}) {
        // The loop ends only because removeRequest takes the reply out of what replyOfId finds.
        while (QNetworkReply* pending = replyOfId(requestId))
            removeRequest(pending);
    }
    // Background callers waiting on those sign-ins are dropped without a call, while
    // m_loginCallback stays for the next login.
    m_backgroundLoginCallbacks.clear();
    QJsonObject body{{kCmd, QStringLiteral("LOGOUT")}};
    addProductFields(body);
    postJson(body, userUrl(), KindLogout);
    emit logoutResult();
}

void NoxUser::requestSmsCode(const QString& phone, Callback callback)
{
    // A later request replaces this callback, so only the newest caller hears the answer. On a
    // time-out nobody is called, since handleTimeout reports sign-ins only.
    m_requestSmsCallback = std::move(callback);
    const QJsonObject body{{kCmd, QStringLiteral("request")}, {QStringLiteral("mobile"), phone}};
    postJson(body, smsUrl(), (new NoxRequestRecord(KindRequestSms))->setTimeout(kRequestTimeoutMs));
}

void NoxUser::checkSmsCode(const QString& phone, const QString& code, Callback callback)
{
    m_checkSmsCallback = std::move(callback);
    const QJsonObject body{
        {kCmd, QStringLiteral("check")}, {QStringLiteral("mobile"), phone}, {QStringLiteral("code"), code}};
    postJson(body, smsUrl(), (new NoxRequestRecord(KindCheckSms))->setTimeout(kRequestTimeoutMs));
}

void NoxUser::resetPassword(const QString& newPassword, Callback callback)
{
    m_resetCallback = std::move(callback);
    const QJsonObject body{{kCmd, QStringLiteral("RESET_PASSWORD")},
                           {QStringLiteral("newPassword"), NoxUtils::sha256Hex(newPassword)}};
    auto* record = new NoxRequestRecord(KindResetPassword);
    // The plain password travels on the record, so the hash is stored only once the server accepts
    // it.
    record->addParam(newPassword)->setTimeout(kRequestTimeoutMs);
    postJson(body, userUrl(), record);
}

void NoxUser::checkAvatar(Callback callback)
{
    if (m_state != SignedIn)
        return;
    m_avatarCallback = std::move(callback);
    getRequest(headUrlBase() + QStringLiteral("?cmd=check&noxuid=") + QString::number(m_id) +
                   QStringLiteral("&noxheadurl=") + m_headUrl,
               KindCheckAvatar);
}

void NoxUser::handleFinished(QNetworkReply* reply)
{
    NoxRequestRecord* record = recordOf(reply);
    if (!record || record->type <= 0) {
        reply->deleteLater();
        return;
    }
    const NoxRequestRecord sent = *record;
    const int kind = record->type;
    const QString param = record->stringParam(0);
    removeRequest(reply);
    reply->deleteLater();

    // The avatar body is the picture itself, so it must be handled before the JSON parsing below.
    if (kind == KindGetAvatar) {
        storeAvatar(reply, param);
        return;
    }
    // Invalid JSON and JSON that is not an object both give an empty object here, as does a
    // literal {}.
    const QJsonObject answer = QJsonDocument::fromJson(readReplyBody(reply)).object();
    if (answer.isEmpty()) {
        // A failed request or an answer that is not a JSON object. Only a sign-in reports
        // it (as no answer): its caller would otherwise wait for good.
        if (kind == KindLogin)
            reportLogin(sent, kCodeNoAnswer);
        return;
    }
    switch (kind) {
    case KindLogin:
        handleLogin(sent, answer);
        break;
    case KindCheckAvatar:
        save();
        handleAvatarCheck(answer);
        break;
    case KindResetPassword: {
        const int result = resultOf(answer);
        // param is the plain password kept on the record, and setPassword hashes it. A failed
        // reset leaves the old hash.
        if (result == 0)
            setPassword(param);
        save();
        call(m_resetCallback, result);
        break;
    }
    case KindRequestSms:
        save();
        call(m_requestSmsCallback, resultOf(answer));
        break;
    case KindCheckSms:
        save();
        call(m_checkSmsCallback, resultOf(answer));
        break;
    default: // sign-out: the answer changes nothing
        save();
        break;
    }
}

void NoxUser::handleLogin(const NoxRequestRecord& record, const QJsonObject& answer)
{
    const int result = resultOf(answer);
    if (result != 0) {
        // On failure only the state changes; id, nick and gender keep their last values.
        m_state = SignedOut;
    } else {
        m_state = SignedIn;
        m_id = answer.value(kId).toInt(0);
        m_nick = answer.value(kNick).toString();
        m_gender = answer.value(kGender).toInt(0);
        // The relay cookies are in place before save and reportLogin, so callbacks can use the
        // relay at once.
        copySessionToRelay();
    }
    save();
    reportLogin(record, result);
}

void NoxUser::reportLogin(const NoxRequestRecord& record, int code)
{
    if (record.id == kBackgroundLoginRequestId) {
        // When the serial is not in the map, as after a sign-out cleared it, no callback runs, but
        // loginResult is still emitted.
        const auto found = m_backgroundLoginCallbacks.find(record.intParam(0));
        if (found != m_backgroundLoginCallbacks.end()) {
            // The callback is moved out and its entry erased before the call. A callback that
            // starts another background sign-in can then change the map without touching this
            // entry.
            const Callback callback = std::move(found->second);
            m_backgroundLoginCallbacks.erase(found);
            call(callback, code);
        }
    } else {
        call(m_loginCallback, code);
    }
    emit loginResult(code);
}

void NoxUser::copySessionToRelay()
{
    // Each cookie the account server set is copied, with the relay's host as its domain and
    // kRelayPath as its path.
    const QList<QNetworkCookie> session = cookiesForUrl(userUrl());
    QList<QNetworkCookie> relayCookies;
    for (QNetworkCookie cookie : session) {
        cookie.setDomain(NoxServerConfig::relayHost());
        cookie.setPath(QLatin1String(kRelayPath));
        relayCookies.append(cookie);
    }
    // Storing for the relay replaces every cookie of its host. When one server is both the
    // account server and the relay, that would drop the session the account server needs.
    if (QUrl(NoxServerConfig::accountUrl()).host().compare(NoxServerConfig::relayHost(), Qt::CaseInsensitive) == 0)
        relayCookies.append(session);
    setCookiesForUrl(NoxServerConfig::relayUrl() + QLatin1String(kRelayPath), relayCookies);
}

void NoxUser::handleAvatarCheck(const QJsonObject& answer)
{
    // The local picture counts as current only when the server returns 0 and the file named by
    // m_headPath still exists. Otherwise a download follows.
    if (resultOf(answer) == 0 && !m_headPath.isEmpty() && QFileInfo::exists(m_headPath)) {
        call(m_avatarCallback, kAvatarCurrent);
        return;
    }
    const QString serverHeadUrl = answer.value(QStringLiteral("noxheadurl")).toString();
    auto* record = new NoxRequestRecord(KindGetAvatar);
    // storeAvatar adopts the server's head URL only after the picture is on disk. A failed
    // download leaves m_headUrl unchanged, so the next check asks again.
    record->addParam(serverHeadUrl);
    getRequest(headUrlBase() + QStringLiteral("?cmd=get&noxuid=") + QString::number(m_id) +
                   QStringLiteral("&noxheadurl=") + serverHeadUrl,
               record);
}

void NoxUser::storeAvatar(QNetworkReply* reply, const QString& headUrl)
{
    // An error page or an empty body is no picture: the one we have stays.
    if (reply->error() != QNetworkReply::NoError)
        return;
    const QByteArray picture = readReplyBody(reply);
    if (picture.isEmpty())
        return;
    const QString dir = avatarDir();
    NoxUtils::makePath(dir);
    const QString tmpPath = dir + QStringLiteral("/head.tmp");
    const QString pngPath = dir + QStringLiteral("/head.png");
    const QString jpgPath = dir + QStringLiteral("/head.jpg");
    QFile tmp(tmpPath);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    // A short write or a failed flush counts as a failure, and the partial file is removed.
    const bool written = tmp.write(picture) == picture.size() && tmp.flush();
    tmp.close();
    if (!written) {
        QFile::remove(tmpPath);
        return;
    }
    // QFile::rename does not overwrite either, so the old head.png is removed first.
    QFile::remove(pngPath);
    QFile::rename(tmpPath, pngPath);
    // QFile::copy does not overwrite: an old head.jpg would outlive the new picture.
    QFile::remove(jpgPath);
    QFile::copy(pngPath, jpgPath);
    m_headPath = QFileInfo(pngPath).absoluteFilePath();
    m_headUrl = headUrl;
    save();
    call(m_avatarCallback, kAvatarStored);
}

void NoxUser::handleTimeout(QNetworkReply* reply)
{
    const NoxRequestRecord* record = recordOf(reply);
    reply->deleteLater();
    if (record && record->type == KindLogin)
        reportLogin(*record, kCodeNoAnswer);
}

void NoxUser::load()
{
    // The application identity is set first, because a default-constructed QSettings takes its
    // location from the organization and application names.
    NoxSettings::applyApplicationIdentity();
    QSettings settings;
    settings.beginGroup(kGroup);
    m_id = settings.value(kId, 0).toInt();
    m_guestId = settings.value(kGuestId, 0).toInt();
    m_phone = settings.value(kPhone).toString();
    m_nick = settings.value(kNick).toString();
    m_password = settings.value(kPassword).toString();
    m_gender = settings.value(kGender, 0).toInt();
    m_email = settings.value(kEmail).toString();
    m_headPath = settings.value(kHeadPath).toString();
    m_headUrl = settings.value(kHeadUrl).toString();
    // A missing state key reads as 0 (SignedOut), not as the member's initial -1.
    m_state = settings.value(kState, 0).toInt();
    settings.endGroup();

    // Only a stored -1 means never signed in. A stored 2 becomes 1, so isLogin is false until a
    // sign-in succeeds in this run, while hasAccount stays true.
    if (m_state == -1)
        m_state = NeverSignedIn;
    else if (m_state == SignedIn)
        m_state = SignedInBefore; // a new run has to sign in again
    if (m_nick.isEmpty())
        m_nick = guestNick();
}

void NoxUser::save() const
{
    const QList<QPair<QString, QVariant>> values{
        {kId, m_id},       {kGuestId, m_guestId},   {kPhone, m_phone},
        {kNick, m_nick},   {kPassword, m_password}, {kGender, m_gender},
        {kEmail, m_email}, {kHeadPath, m_headPath}, {kHeadUrl, m_headUrl},
        {kState, m_state},
    };
    if (!NoxSettingsFile::writeGroup(kGroup, values))
        qWarning() << "NoxUser: the account could not be saved; the settings keep the one before";
}
