/*
 * Strict readers for JSON that comes from outside. parseObject() accepts only a whole object.
 * int64Value() accepts only exact integers, intValue() narrows that to int, and intOrDigits() also
 * takes digit strings; each of them reports a mismatch as an empty optional.
 */
#include "SimJson.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QTextCodec>

namespace SimJson {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::string compactStd(const QJsonObject& object)
{
    return compact(object).toStdString();
}

bool parseObject(const QByteArray& text, QJsonObject* object, QString* error)
{
    // A body of only spaces or newlines fails here as "empty body", not as a parse error at offset
    // 0.
    if (text.trimmed().isEmpty()) {
        *error = QStringLiteral("empty body");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("invalid JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    // Valid JSON that is not an object, such as [1] or "x", is refused.
    if (!document.isObject()) {
        *error = QStringLiteral("the body is not a JSON object");
        return false;
    }
    *object = document.object();
    return true;
}

std::optional<qint64> int64Value(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Beyond 2^53 a double no longer holds every integer; such values are not trusted.
    constexpr double kExactLimit = 9007199254740992.0;
    // For example 3.0 gives 3, while 2.5, NaN or 1e300 give nothing.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > kExactLimit)
        return std::nullopt;
    return static_cast<qint64>(number);
}

std::optional<int> intValue(const QJsonValue& value)
{
    const std::optional<qint64> wide = int64Value(value);
    // A value that int64Value() accepts but that is beyond int, such as 3000000000, reads as
    // absent instead of wrapping.
    if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*wide);
}

std::optional<int> intOrDigits(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const QString text = value.toString();
        const int number = text.toInt(&ok);
        // The digit check refuses text that toInt() would take, such as "-5" or "+5". "0042" gives
        // 42, and a digit string too large for an int already fails in toInt().
        if (!ok || text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }))
            return std::nullopt;
        return number;
    }
    return intValue(value);
}

std::optional<QString> stringValue(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

bool isValidUtf8(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    codec->toUnicode(bytes.constData(), bytes.size(), &state);
    // remainingChars counts a multibyte sequence cut off at the end, so truncated input is refused
    // even when no character was rejected as invalid.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

} // namespace SimJson
