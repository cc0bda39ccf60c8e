/*
 * Typed readers for the values of a transfer list record. Each returns its fallback, or an empty
 * string, when the key is missing or holds another type.
 */
#include "NoxTransferJson.h"

#include <QJsonValue>

namespace NoxTransferJson {

int intOf(const QJsonObject& object, const char* key, int fallback)
{
    return object.value(QLatin1String(key)).toInt(fallback);
}

qint64 int64Of(const QJsonObject& object, const char* key, qint64 fallback)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // JSON numbers arrive as doubles: 4096.0 returns 4096, 1e19 is out of range and returns the
    // fallback, and fractions are truncated toward zero.
    if (value.isDouble()) {
        const double number = value.toDouble();
        // 2^63 is the first double past the range; NaN fails both comparisons.
        if (number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            return qint64(number);
        return fallback;
    }
    if (value.isString()) {
        bool ok = false;
        // Text such as " 123 " parses after trimming; any text that is not an integer returns the
        // fallback.
        const qint64 number = value.toString().trimmed().toLongLong(&ok);
        return ok ? number : fallback;
    }
    return fallback;
}

QString stringOf(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace NoxTransferJson
