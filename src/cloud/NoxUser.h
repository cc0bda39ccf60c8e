#pragma once

#include <functional>
#include <map>

#include <QJsonObject>
#include <QString>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"

class QTimer;

// The signed-in account, kept in the settings group "user": sign-in and sign-out at the
// account server, the session kept alive every 30 minutes, SMS codes, password reset and
// the avatar picture. After a sign-in the session cookie is copied to the relay, so that
// relayed requests run under the same session.
class NoxUser : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxUser* instance() { return NoxSingleton<NoxUser>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxUser>::destroyInstance(); }

    using Callback = std::function<void(int)>;

    // Sign-in states.
    enum State
    {
        SignedOut = 0,
        SignedInBefore = 1, // signed in at the last save, not yet again in this run
        SignedIn = 2,
        NeverSignedIn = 3,
    };

    // Kinds of the request records.
    enum RequestKind
    {
        KindLogin = 1001,
        KindLogout = 1002,
        KindCheckAvatar = 1004,
        KindGetAvatar = 1005,
        KindResetPassword = 1006,
        KindRequestSms = 4001,
        KindCheckSms = 4002,
    };

    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr int kReloginIntervalMs = 30 * 60 * 1000;
    // The code a sign-in reports when it got no usable answer in time.
    static constexpr int kCodeNoAnswer = 2;
    // Codes of the avatar callback.
    static constexpr int kAvatarCurrent = 0;
    static constexpr int kAvatarStored = 2;

    int id() const { return m_id; }
    int guestId() const { return m_guestId; }
    QString phone() const { return m_phone; }
    QString nick() const { return m_nick; }
    QString password() const { return m_password; }
    int gender() const { return m_gender; }
    QString email() const { return m_email; }
    QString headPath() const { return m_headPath; }
    QString headUrl() const { return m_headUrl; }
    int state() const { return m_state; }
    bool isLogin() const { return m_state == SignedIn; }
    bool hasAccount() const { return m_state == SignedIn || m_state == SignedInBefore; }

    void setPhone(const QString& phone) { m_phone = phone; }
    // Keeps only the SHA-256 of the password.
    void setPassword(const QString& plain);

    // Signs in with the stored phone and password. A given callback replaces the stored
    // one; each answer (or time-out) calls the callback stored at that moment.
    void login(Callback callback = Callback());
    // A sign-in the program starts by itself (session renewal, before a report). Its callback
    // goes with this request only: the stored callback of the user's own sign-in stays, and
    // hears only the answers to the user's requests.
    void loginInBackground(Callback callback = Callback());
    // Forgets the session at once and tells the server; its answer is not awaited.
    void logout();
    void requestSmsCode(const QString& phone, Callback callback);
    void checkSmsCode(const QString& phone, const QString& code, Callback callback);
    // Follows a successful SMS check; the plain password is hashed here.
    void resetPassword(const QString& newPassword, Callback callback);
    // Only when signed in: 0 when the local picture is current, 2 when a new one was stored.
    void checkAvatar(Callback callback);

    void load();
    void save() const;

    // The fields every sign-in and sign-out carries.
    static void addProductFields(QJsonObject& body);
    static QString userUrl();
    static QString smsUrl();
    static QString headUrlBase();
    // Folder of the signed-in user's avatar files: <data dir>/user/<id>.
    QString avatarDir() const;

signals:
    void loginResult(int code);
    void logoutResult();

private slots:
    void onLoginTimer();

protected:
    NoxUser();

    void handleFinished(QNetworkReply* reply) override;
    void handleTimeout(QNetworkReply* reply) override;

    int m_id = 0;
    int m_guestId = 0;
    QString m_phone;
    QString m_nick;
    QString m_password;
    int m_gender = 0;
    QString m_email;
    QString m_headPath;
    QString m_headUrl;
    int m_state = -1;

private:
    friend class NoxSingleton<NoxUser>;

    void handleLogin(const NoxRequestRecord& record, const QJsonObject& answer);
    void handleAvatarCheck(const QJsonObject& answer);
    void storeAvatar(QNetworkReply* reply, const QString& headUrl);
    void copySessionToRelay();
    void sendLogin(int requestId, int serial);
    // Calls the callback the sign-in of record asked for and tells every listener.
    void reportLogin(const NoxRequestRecord& record, int code);

    Callback m_loginCallback;
    std::map<int, Callback> m_backgroundLoginCallbacks; // by the request's serial
    int m_backgroundLoginSerial = 0;
    Callback m_avatarCallback;
    Callback m_requestSmsCallback;
    Callback m_checkSmsCallback;
    Callback m_resetCallback;
    QTimer* m_loginTimer;
};
