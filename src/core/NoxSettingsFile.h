#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

// Writes the application's settings so that a write that fails half-way (disk full, quota,
// file size limit) leaves the earlier file whole. QSettings alone does not guarantee that:
// its INI writer ignores a short write and renames the cut-off file over the old one.
namespace NoxSettingsFile {

// Sets the keys of group in the user-scope settings of the application (keeping everything
// else) and replaces the file only once the whole new content is written and reads back
// as meant; the file is readable and writable by the user only. False when nothing was
// changed.
bool writeGroup(const QString& group, const QList<QPair<QString, QVariant>>& values);

} // namespace NoxSettingsFile
