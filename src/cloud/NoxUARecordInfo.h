#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

// One line of the usage record: the action's name ("Act"), when it happened ("Time", ms
// since the epoch, taken at creation) and the action's own keys.
class NoxUARecordInfo : public QObject
{
    Q_OBJECT
public:
    explicit NoxUARecordInfo(const QString& act, QObject* parent = nullptr);

    void insert(const QString& key, const QJsonValue& value);
    QString act() const;
    qint64 time() const;
    QJsonObject json() const { return m_json; }
    // Compact JSON text followed by a line end, as the record file holds it.
    QByteArray line() const;

private:
    QJsonObject m_json;
};
