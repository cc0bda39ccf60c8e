#pragma once

#include <QObject>
#include <QString>

#include "NoxSingleton.h"

// The signed-in account, kept in the settings group "user".
class NoxUser : public QObject
{
    Q_OBJECT
public:
    static NoxUser* instance() { return NoxSingleton<NoxUser>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxUser>::destroyInstance(); }

    // Sign-in states.
    enum State {
        SignedOut = 0,
        SignedInBefore = 1, // signed in at the last save, not yet again in this run
        SignedIn = 2,
        NeverSignedIn = 3,
    };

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

    void load();
    void save() const;

protected:
    NoxUser();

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
};
