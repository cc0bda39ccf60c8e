#pragma once

#include <mutex>

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QString>

// What a peer received, one compact JSON object per line, flushed line by line so that a
// test can read it while the peer runs. Without a file nothing is kept.
class SimJournal
{
public:
    // Bodies up to this size are journaled as text; larger or binary ones only by digest.
    static constexpr qint64 kMaxTextBody = 64 * 1024;

    bool open(const QString& path, QString* error);
    bool isOpen() const;
    QString path() const { return m_path; }

    // Adds "time" (UTC, ISO 8601 with milliseconds) and "seq" (1, 2, ... per run).
    void append(QJsonObject entry);
    // Empties the file; "seq" goes on counting.
    void clear();

    // "bodySize", "bodySha256", "body" (small UTF-8 text) and "json" (when it parses).
    static void addBody(QJsonObject& entry, const QByteArray& body);

private:
    mutable std::mutex m_mutex;
    QFile m_file;
    QString m_path;
    qint64 m_seq = 0;
};
