#include "NoxSettings.h"

#include <QCoreApplication>
#include <QSettings>

#include "NoxSettingsFile.h"

namespace {

const char kOrganisation[] = "Brellwick";
const char kOrganisationDomain[] = "brellwick.com";
const char kApplication[] = "NoxDisk";

const QString kBackupDefaultPhoto = QStringLiteral("backup/default/photo");
const QString kBackupPathPhoto = QStringLiteral("backup/path/photo");
const QString kPolicyClose = QStringLiteral("policy/close");
const QString kNotifyDownload = QStringLiteral("notify/download");
const QString kNotifyUpload = QStringLiteral("notify/upload");
const QString kUarLastTime = QStringLiteral("uar/lastTime");
const QString kUarPath = QStringLiteral("uar/path");

} // namespace

void NoxSettings::applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QLatin1String(kOrganisation));
    QCoreApplication::setOrganizationDomain(QLatin1String(kOrganisationDomain));
    QCoreApplication::setApplicationName(QLatin1String(kApplication));
}

NoxSettings::NoxSettings()
{
    applyApplicationIdentity();
    m_settings = new QSettings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kOrganisation),
                               QLatin1String(kApplication));
}

NoxSettings::~NoxSettings()
{
    m_settings->sync();
    delete m_settings;
}

void NoxSettings::store(const QString& key, const QVariant& value)
{
    // Written so that a failing disk never leaves a half settings file; then this object
    // reads the file again.
    if (!NoxSettingsFile::writeGroup(QString(), {{key, value}}))
        m_settings->setValue(key, value); // kept for this run at least
    m_settings->sync();
}

bool NoxSettings::readDefaultTrue(const QString& key)
{
    if (!m_settings->contains(key)) {
        store(key, true);
        return true;
    }
    return m_settings->value(key, true).toBool();
}

bool NoxSettings::backupDefaultPhoto() const
{
    return m_settings->value(kBackupDefaultPhoto, true).toBool();
}

void NoxSettings::setBackupDefaultPhoto(bool on)
{
    store(kBackupDefaultPhoto, on);
}

QString NoxSettings::backupPathPhoto() const
{
    return m_settings->value(kBackupPathPhoto, QString()).toString();
}

void NoxSettings::setBackupPathPhoto(const QString& path)
{
    store(kBackupPathPhoto, path);
}

bool NoxSettings::policyClose()
{
    return readDefaultTrue(kPolicyClose);
}

void NoxSettings::setPolicyClose(bool on)
{
    store(kPolicyClose, on);
}

bool NoxSettings::notifyDownload()
{
    return readDefaultTrue(kNotifyDownload);
}

void NoxSettings::setNotifyDownload(bool on)
{
    store(kNotifyDownload, on);
}

bool NoxSettings::notifyUpload()
{
    return readDefaultTrue(kNotifyUpload);
}

void NoxSettings::setNotifyUpload(bool on)
{
    store(kNotifyUpload, on);
}

qint64 NoxSettings::uarLastTime() const
{
    return m_settings->value(kUarLastTime, 0).toLongLong();
}

void NoxSettings::setUarLastTime(qint64 msecs)
{
    store(kUarLastTime, msecs);
}

QString NoxSettings::uarPath() const
{
    return m_settings->value(kUarPath, QString()).toString();
}

void NoxSettings::setUarPath(const QString& path)
{
    store(kUarPath, path);
}
