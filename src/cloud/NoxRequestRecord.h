#pragma once

#include <QList>
#include <QString>
#include <QVariant>

class QFile;

// What a service keeps about one request in flight: its caller's id, its kind, its
// deadline and the values the reply handler needs back.
struct NoxRequestRecord
{
    explicit NoxRequestRecord(int requestType, int requestId = -1);

    int id = -1;
    int type = 0;
    qint64 deadline = -1; // milliseconds since the epoch; -1: never expires
    int flag = 0;          // 1: cancelled, progress and data are ignored
    QList<QVariant> params;
    QFile* file = nullptr; // open destination of a download

    // ms <= 0 means no time-out. Returns the record so that creation and sending chain.
    NoxRequestRecord* setTimeout(qint64 ms);
    NoxRequestRecord* addParam(const QVariant& value);
    NoxRequestRecord* addFileParam(QFile* destination);

    int intParam(int i) const;
    qint64 longParam(int i) const;
    QString stringParam(int i) const;
};
