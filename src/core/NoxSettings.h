#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include "NoxSingleton.h"

class QSettings;

// The user's preferences, kept in the native settings store (organisation "Brellwick",
// application "NoxDisk", user scope). Every setter writes through at once.
class NoxSettings : public QObject
{
    Q_OBJECT
public:
    static NoxSettings* instance() { return NoxSingleton<NoxSettings>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxSettings>::destroyInstance(); }
    ~NoxSettings() override;

    // Sets the application identity every QSettings of the program uses.
    static void applyApplicationIdentity();

    bool backupDefaultPhoto() const;
    void setBackupDefaultPhoto(bool on);
    QString backupPathPhoto() const;
    void setBackupPathPhoto(const QString& path);
    bool policyClose();
    void setPolicyClose(bool on);
    bool notifyDownload();
    void setNotifyDownload(bool on);
    bool notifyUpload();
    void setNotifyUpload(bool on);
    qint64 uarLastTime() const;
    void setUarLastTime(qint64 msecs);
    QString uarPath() const;
    void setUarPath(const QString& path);

private:
    friend class NoxSingleton<NoxSettings>;
    NoxSettings();
    // Keys that are written as true when read for the first time.
    bool readDefaultTrue(const QString& key);
    void store(const QString& key, const QVariant& value);
    QVariant value(const QString& key, const QVariant& fallback) const;

    QSettings* m_settings; // read only: every write goes through NoxSettingsFile
    QMap<QString, QVariant> m_unsaved; // values the file refused, newest per key
};
