#pragma once

#include <QJsonObject>
#include <QString>

// Readers of the transfer list's values: a key that is missing or of another type takes
// the given default, so one damaged value never costs the whole record.
namespace NoxTransferJson {

int intOf(const QJsonObject& object, const char* key, int fallback);
// Accepts any number or numeric text within the 64-bit range.
qint64 int64Of(const QJsonObject& object, const char* key, qint64 fallback);
QString stringOf(const QJsonObject& object, const char* key);

} // namespace NoxTransferJson
