/*
 * Keeps one usage-record entry as a JSON object seeded with "Act" and "Time". insert can overwrite
 * either key, and act(), time() and line() read back from that same object.
 */
#include "NoxUARecordInfo.h"

#include "NoxUtils.h"

NoxUARecordInfo::NoxUARecordInfo(const QString& act, QObject* parent)
    : QObject(parent)
{
    m_json.insert(QStringLiteral("Act"), act);
    m_json.insert(QStringLiteral("Time"), NoxUtils::currentMSecs());
}

void NoxUARecordInfo::insert(const QString& key, const QJsonValue& value)
{
    m_json.insert(key, value);
}

QString NoxUARecordInfo::act() const
{
    return m_json.value(QStringLiteral("Act")).toString();
}

qint64 NoxUARecordInfo::time() const
{
    return qint64(m_json.value(QStringLiteral("Time")).toDouble());
}

QByteArray NoxUARecordInfo::line() const
{
    return NoxUtils::jsonBytes(m_json) + '\n';
}
