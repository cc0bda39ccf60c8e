/*
 * Builds a version-1 file checksum from two MD5 digests, one over the name and size and one over
 * the content, then hashes their uppercase hex text together.
 */
#include "NoxFileChecksum.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 kWholeFileLimit = 500;
constexpr int kSamples = 5;
constexpr qint64 kSampleBytes = 100;

QByteArray md5Upper(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper();
}

} // namespace

QString fileChecksum(const QString& path, int csVersion, const QString& name)
{
    const QFileInfo info(path);
    if (csVersion != 1 || !info.isFile())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 size = file.size();
    const QString label = name.isEmpty() ? info.fileName() : name;
    const QByteArray head = md5Upper((label + QLatin1Char('-') + QString::number(size)).toUtf8());
    QByteArray body;
    if (size <= kWholeFileLimit) {
        body = md5Upper(file.readAll());
    } else {
        // Sampling costs the same for any size; it tells files apart by name, size and samples.
        const qint64 step = size / kSamples;
        // For size 1000, step is 200, so 100 bytes are read at offsets 0, 200, 400, 600 and 800; a
        // failed seek gives an empty result.
        for (int i = 0; i < kSamples; ++i) {
            if (!file.seek(i * step))
                return QString();
            body += md5Upper(file.read(kSampleBytes));
        }
    }
    // The hex text of head and body is hashed once more, giving 32 uppercase hex characters.
    return QString::fromLatin1(md5Upper(head + body));
}
