#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// JSON helpers shared by the peers. Everything that arrives from outside goes through the
// strict readers here, so a wrong type reads as "absent" instead of a silent 0.
namespace SimJson {

QByteArray compact(const QJsonObject& object);
std::string compactStd(const QJsonObject& object);

// Parses a body that must be one JSON object; on failure says why.
bool parseObject(const QByteArray& text, QJsonObject* object, QString* error);

// An integral JSON number that fits an int; nothing for other types or fractions.
std::optional<int> intValue(const QJsonValue& value);
std::optional<qint64> int64Value(const QJsonValue& value);
// A JSON number or a string of decimal digits (the LAN "Version" key allows both).
std::optional<int> intOrDigits(const QJsonValue& value);
std::optional<QString> stringValue(const QJsonValue& value);

bool isValidUtf8(const QByteArray& bytes);

} // namespace SimJson
