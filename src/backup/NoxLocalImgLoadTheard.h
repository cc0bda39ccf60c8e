#pragma once

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QThread>

// Makes the 80 x 80 thumbnails of backed-up pictures for the photo pages, on its own thread.
// Videos are not decoded: their thumbnail comes from the phone.
class NoxLocalImgLoadTheard : public QThread
{
    Q_OBJECT
public:
    static constexpr int kSide = 80;
    static constexpr int kIdleMs = 500;
    // Pictures declaring more pixels than this are refused instead of decoded.
    static constexpr qint64 kMaxPixels = 100LL * 1000 * 1000;
    static constexpr int kMaxSide = 65535;

    explicit NoxLocalImgLoadTheard(const QString& thumbnailFolder, QObject* parent = nullptr);
    ~NoxLocalImgLoadTheard() override;

    // key names the thumbnail file (key + ".png" in the thumbnail folder).
    void enqueue(const QString& key, const QString& sourcePath);
    // Writes the thumbnail of a picture; false for a file that is no readable picture of a
    // sane size. Decodes at the thumbnail's size only.
    static bool makeThumbnail(const QString& sourcePath, const QString& targetPath);

signals:
    void imgLoaded(QString key, QString path);

protected:
    void run() override;

private:
    bool takeNext(QPair<QString, QString>* item);

    const QString m_folder;
    QMutex m_mutex;
    QList<QPair<QString, QString>> m_queue;
};
