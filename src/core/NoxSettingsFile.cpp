#include "NoxSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include "NoxSettings.h"

namespace {

const QFileDevice::Permissions kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool writeWhole(QFileDevice& file, const QByteArray& bytes)
{
    return file.write(bytes) == bytes.size() && file.flush();
}

// Whether the file at path holds exactly the keys and values of expected. The file is
// parsed afresh: QSettings would answer from its in-process cache for a path it wrote.
bool readsBackAs(const QString& path, const QSettings& expected)
{
    const QSettings check(path, QSettings::IniFormat);
    const QStringList keys = expected.allKeys();
    if (check.status() != QSettings::NoError || check.allKeys().size() != keys.size())
        return false;
    for (const QString& key : keys) {
        const QVariant meant = expected.value(key);
        QVariant read = check.value(key);
        if (!read.isValid() || !read.convert(meant.userType()) || read != meant)
            return false;
    }
    return true;
}

} // namespace

bool NoxSettingsFile::writeGroup(const QString& group, const QList<QPair<QString, QVariant>>& values)
{
    NoxSettings::applyApplicationIdentity();
    const QString target = QSettings().fileName();
    const QTemporaryDir scratch;
    if (!scratch.isValid())
        return false;

    // The new content is made by QSettings itself, so the format stays its own.
    const QString draftPath = scratch.filePath(QStringLiteral("draft.conf"));
    if (QFileInfo::exists(target) && !QFile::copy(target, draftPath))
        return false;
    QSettings draft(draftPath, QSettings::IniFormat);
    draft.beginGroup(group);
    for (const auto& [key, value] : values)
        draft.setValue(key, value);
    draft.endGroup();
    draft.sync();
    if (draft.status() != QSettings::NoError)
        return false;
    QFile draftFile(draftPath);
    if (!draftFile.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = draftFile.readAll();

    // The draft may itself have been cut short without QSettings noticing: check a copy
    // written with every byte accounted for.
    QFile checkFile(scratch.filePath(QStringLiteral("check.conf")));
    if (!checkFile.open(QIODevice::WriteOnly) || !writeWhole(checkFile, content))
        return false;
    checkFile.close();
    if (!readsBackAs(checkFile.fileName(), draft))
        return false;

    QDir().mkpath(QFileInfo(target).absolutePath());
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The file holds the password hash the server accepts: for the user's eyes only, also
    // when an older file was readable by others.
    if (!file.setPermissions(kPrivate) || !writeWhole(file, content)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
