#include "NoxUser.h"

#include <QSettings>

#include "NoxSettings.h"
#include "NoxUtils.h"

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

constexpr int kGuestDigits = 8;

QString guestNick()
{
    return QStringLiteral("游客") + NoxUtils::randomDigits(kGuestDigits);
}

} // namespace

NoxUser::NoxUser()
{
    load();
}

void NoxUser::setPassword(const QString& plain)
{
    m_password = NoxUtils::sha256Hex(plain);
}

void NoxUser::load()
{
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
    m_state = settings.value(kState, -1).toInt();
    settings.endGroup();

    if (m_state == -1)
        m_state = NeverSignedIn;
    else if (m_state == SignedIn)
        m_state = SignedInBefore; // a new run has to sign in again
    if (m_nick.isEmpty())
        m_nick = guestNick();
}

void NoxUser::save() const
{
    QSettings settings;
    settings.beginGroup(kGroup);
    settings.setValue(kId, m_id);
    settings.setValue(kGuestId, m_guestId);
    settings.setValue(kPhone, m_phone);
    settings.setValue(kNick, m_nick);
    settings.setValue(kPassword, m_password);
    settings.setValue(kGender, m_gender);
    settings.setValue(kEmail, m_email);
    settings.setValue(kHeadPath, m_headPath);
    settings.setValue(kHeadUrl, m_headUrl);
    settings.setValue(kState, m_state);
    settings.endGroup();
    settings.sync();
}
