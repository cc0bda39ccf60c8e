/*
 * Keeps the user's preferences. Reads go to a QSettings on the native store, while every setter
 * goes through store(), which hands all pending values to NoxSettingsFile and then syncs the
 * reader. Values the file refused wait in m_unsaved, answer reads before the store does, and are
 * sent again with the next write.
 */
#include "NoxSettings.h"

#include <QCoreApplication>
#include <QDebug>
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
    delete m_settings;
}

void NoxSettings::store(const QString& key, const QVariant& value)
{
    // Written so that a failing disk never leaves a half settings file; then this object
    // reads the file again. What could not be written is kept for this run only, and goes
    // out with the next write that succeeds; m_settings itself never writes the file.
    m_unsaved.insert(key, value);
    // Every pending key goes out, not only this one. For example, a failed setPolicyClose(false)
    // followed by a working setNotifyUpload(true) writes both values.
    QList<QPair<QString, QVariant>> values;
    for (auto it = m_unsaved.cbegin(); it != m_unsaved.cend(); ++it)
        values.append({it.key(), it.value()});
    // An empty group name puts the keys at the top level, where keys such as "uar/path" are read
    // from.
    if (NoxSettingsFile::writeGroup(QString(), values))
        m_unsaved.clear();
    else
        qWarning() << "NoxSettings: the settings could not be written; the file keeps the ones before";
    // sync() lets the reader pick up the new file, so value() finds the stored values once
    // m_unsaved has been cleared.
    m_settings->sync();
}

QVariant NoxSettings::value(const QString& key, const QVariant& fallback) const
{
    const auto unsaved = m_unsaved.constFind(key);
    if (unsaved != m_unsaved.cend())
        return unsaved.value();
    return m_settings->value(key, fallback);
}

bool NoxSettings::readDefaultTrue(const QString& key)
{
    // A key found neither among the pending values nor in the store is written as true on its
    // first read. backupDefaultPhoto() differs: it only falls back to true and writes nothing.
    if (!m_unsaved.contains(key) && !m_settings->contains(key)) {
        store(key, true);
        return true;
    }
    return value(key, true).toBool();
}

bool NoxSettings::backupDefaultPhoto() const
{
    return value(kBackupDefaultPhoto, true).toBool();
}

void NoxSettings::setBackupDefaultPhoto(bool on)
{
    store(kBackupDefaultPhoto, on);
}

QString NoxSettings::backupPathPhoto() const
{
    return value(kBackupPathPhoto, QString()).toString();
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
    return value(kUarLastTime, 0).toLongLong();
}

void NoxSettings::setUarLastTime(qint64 msecs)
{
    store(kUarLastTime, msecs);
}

QString NoxSettings::uarPath() const
{
    return value(kUarPath, QString()).toString();
}

void NoxSettings::setUarPath(const QString& path)
{
    store(kUarPath, path);
}
