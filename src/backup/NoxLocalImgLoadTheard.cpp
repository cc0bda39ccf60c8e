/*
 * Runs a polling worker thread that turns queued (key, source path) pairs into square PNG
 * thumbnails. enqueue appends under the mutex; run takes the oldest pair, classifies the file and
 * emits imgLoaded with the key and the target path. For a video it emits at once without writing
 * anything. For a picture it emits only after makeThumbnail succeeded, and any other file is
 * dropped without a signal. The destructor stops the loop and waits for it before clearing the
 * queue.
 */
#include "NoxLocalImgLoadTheard.h"

#include <QImage>
#include <QImageReader>
#include <QMutexLocker>

#include "NoxAbstractFile.h"
#include "NoxLocalFile.h"
#include "NoxUtils.h"

// The folder is stored with a trailing slash, so run can append key + ".png" to it directly.
NoxLocalImgLoadTheard::NoxLocalImgLoadTheard(const QString& thumbnailFolder, QObject* parent)
    : QThread(parent),
      m_folder(thumbnailFolder.endsWith(QLatin1Char('/')) ? thumbnailFolder : thumbnailFolder + QLatin1Char('/'))
{
}

NoxLocalImgLoadTheard::~NoxLocalImgLoadTheard()
{
    // run checks this flag only between items and after each idle sleep, so the wait below can
    // last up to kIdleMs plus the thumbnail in progress.
    requestInterruption();
    quit();
    wait();
    QMutexLocker locker(&m_mutex);
    m_queue.clear();
}

void NoxLocalImgLoadTheard::enqueue(const QString& key, const QString& sourcePath)
{
    QMutexLocker locker(&m_mutex);
    m_queue.append(qMakePair(key, sourcePath));
}

bool NoxLocalImgLoadTheard::takeNext(QPair<QString, QString>* item)
{
    QMutexLocker locker(&m_mutex);
    if (m_queue.isEmpty())
        return false;
    *item = m_queue.takeFirst();
    return true;
}

bool NoxLocalImgLoadTheard::makeThumbnail(const QString& sourcePath, const QString& targetPath)
{
    QImageReader reader(sourcePath);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    // The size is only what the file claims; refuse what would take the memory of the
    // process before decoding anything.
    if (!size.isValid() || size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide ||
        qint64(size.width()) * size.height() > kMaxPixels)
        return false;
    // Example: a 400 x 300 picture gives side 300 and the clip (50, 0, 300, 300), which is its
    // centred square, decoded straight to 80 x 80.
    const int side = qMin(size.width(), size.height());
    reader.setClipRect(QRect((size.width() - side) / 2, (size.height() - side) / 2, side, side));
    reader.setScaledSize(QSize(kSide, kSide));
    QImage image = reader.read();
    if (image.isNull())
        return false;
    // If the reader returned another size than the one asked for, the image is forced to 80 x 80
    // here.
    if (image.size() != QSize(kSide, kSide))
        image = image.scaled(kSide, kSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    NoxUtils::makeParentPath(targetPath);
    return image.save(targetPath, "PNG");
}

void NoxLocalImgLoadTheard::run()
{
    while (!isInterruptionRequested()) {
        QPair<QString, QString> item;
        if (!takeNext(&item)) {
            // With nothing queued the thread sleeps and polls again; there is no wakeup when
            // enqueue is called.
            msleep(kIdleMs);
            continue;
        }
        const QString target = m_folder + item.first + QStringLiteral(".png");
        // Only Video and Image lead anywhere; every other classification skips the item silently.
        const int type = NoxLocalFile::classify(item.second);
        if (type == NoxAbstractFile::Video) {
            emit imgLoaded(item.first, target);
        } else if (type == NoxAbstractFile::Image) {
            if (makeThumbnail(item.second, target))
                emit imgLoaded(item.first, target);
        }
    }
}
