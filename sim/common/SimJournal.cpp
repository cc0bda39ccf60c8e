/*
 * Writes the journal as JSON lines. open() binds the file in append mode, append() stamps an entry
 * and writes it as one flushed line, and clear() truncates the file; each step takes the mutex, so
 * several threads may append at once.
 */
#include "SimJournal.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "SimJson.h"

bool SimJournal::open(const QString& path, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot open journal %1: %2").arg(path, m_file.errorString());
        return false;
    }
    m_path = path;
    return true;
}

bool SimJournal::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file.isOpen();
}

void SimJournal::append(QJsonObject entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file.isOpen())
        return;
    // The counter moves only while the file is open. The entry arrives as a copy, so the caller's
    // object never gets "seq" or "time".
    entry.insert(QStringLiteral("seq"), ++m_seq);
    entry.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    QByteArray line = SimJson::compact(entry);
    line.append('\n');
    m_file.write(line);
    m_file.flush();
}

void SimJournal::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The file is in append mode, so the next write lands at the new end and the lines start again
    // at offset 0.
    if (m_file.isOpen())
        m_file.resize(0);
}

void SimJournal::addBody(QJsonObject& entry, const QByteArray& body)
{
    entry.insert(QStringLiteral("bodySize"), body.size());
    if (body.isEmpty())
        return;
    entry.insert(QStringLiteral("bodySha256"),
                 QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
    // An empty body keeps only "bodySize" 0, and a 70000-byte or non-UTF-8 body keeps only its
    // size and digest.
    if (body.size() > kMaxTextBody || !SimJson::isValidUtf8(body))
        return;
    entry.insert(QStringLiteral("body"), QString::fromUtf8(body));
    // A body such as "42" stays under "body" with no "json", because only objects and arrays are
    // kept.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject())
        entry.insert(QStringLiteral("json"), document.object());
    else if (document.isArray())
        entry.insert(QStringLiteral("json"), document.array());
}
