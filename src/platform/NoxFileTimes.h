#pragma once

#include <QDateTime>
#include <QString>

namespace NoxFileTimes {

// Sets the creation (where the system has a settable one), access and modification time
// of a file. Returns false when the file cannot be changed.
bool setFileTime(const QString& path, const QDateTime& time);

} // namespace NoxFileTimes
