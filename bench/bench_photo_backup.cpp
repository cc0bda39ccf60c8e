// The photo backup against the phone peer on loopback:
//  1. the check before a backup when every photo of the phone is in the photo database
//     already (target: under 2 s for 10,000 photos), measured as the whole backup that finds
//     nothing to do and as the database part alone;
//  2. a backup of small photos through the backup operator against plain downloads of the
//     same photos with the device file client, one after another (target: the backup takes
//     at most 1.5 times as long).
//
//     bench_photo_backup [photos for the check, default 10000] [photos for the backup, default 1000]
//
// Build it in a release build without sanitizers.

#include <algorithm>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QTemporaryDir>

#include "NoxBackupOperator.h"
#include "NoxBackupPaths.h"
#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxPeerProcess.h"
#include "NoxPhotoDatabase.h"
#include "NoxTestHome.h"

namespace {

constexpr int kOwner = 10001;
constexpr int kPhoneType = 2;
constexpr int kPhotosPerAlbum = 100;
constexpr int kCheckPhotoBytes = 256;
constexpr int kSmallPhotoBytes = 4 * 1024;
constexpr double kCheckTargetSeconds = 2.0;
constexpr double kBackupTargetRatio = 1.5;
constexpr int kRounds = 2;

// Processes events until done() holds or the time is over; false on time-out.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // processEvents() with a time limit does not wait for events; it would spin and take a
    // core from the peers. A timer wakes the blocking wait to look at the clock.
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The phone's id of a photo: 16 hex digits of the SHA-1 of "photo:<album>/<name>".
QString photoId(const QString& album, const QString& name)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QStringLiteral("photo:%1/%2").arg(album, name).toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(16));
}

// count photos of size bytes in albums of kPhotosPerAlbum; returns the photo ids.
QStringList writeLibrary(const QString& storage, int count, int size)
{
    QDir(storage + QStringLiteral("/albums")).removeRecursively();
    QStringList ids;
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        const QString album = QStringLiteral("Album%1").arg(i / kPhotosPerAlbum, 3, 10, QLatin1Char('0'));
        const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        const QString folder = storage + QStringLiteral("/albums/") + album;
        if (i % kPhotosPerAlbum == 0)
            QDir().mkpath(folder);
        for (int b = 0; b < size; ++b)
            bytes[b] = char((b * 31 + i * 7) % 251);
        QFile file(folder + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size)
            return {};
        ids << photoId(album, name);
    }
    return ids;
}

class Bench
{
public:
    bool start(const QString& storage)
    {
        if (!m_phone.start({QStringLiteral("--storage"), storage, QStringLiteral("--device-id"), m_deviceId,
                            QStringLiteral("--owner-id"), QString::number(kOwner)})) {
            std::fprintf(stderr, "phone peer: %s\n", qPrintable(m_phone.errorString()));
            return false;
        }
        m_url = m_phone.url(QStringLiteral("http"));
        m_operator = NoxBackupOperator::instance();
        m_operator->setRouteLookup([this](int, const QString& deviceId, bool* found, bool* isLocal, QString* url) {
            *found = deviceId.compare(m_deviceId, Qt::CaseInsensitive) == 0;
            *isLocal = *found;
            *url = *found ? m_url : QString();
        });
        // The phone serves a PC that made itself known.
        int code = -999;
        NoxClientHelper::instance()->desktopStartConnect(
            1, m_url, [&code](int, int result, QString, QString, int, int) { code = result; });
        if (!waitFor([&code] { return code != -999; }, 10000) || code != 0) {
            std::fprintf(stderr, "the phone did not take the PC (%d)\n", code);
            return false;
        }
        return true;
    }

    NoxBaseFacility device() const
    {
        NoxBaseFacility phone(kOwner, 1, kPhoneType, m_deviceId, QStringLiteral("Bench phone"),
                              QStringLiteral("127.0.0.1"));
        phone.setIsLocal(true);
        phone.setUrl(m_url);
        return phone;
    }

    QString photoFolder(const QString& base) const
    {
        return NoxBackupPaths::photoFolder(base, QStringLiteral("Bench phone"), m_deviceId);
    }

    // A whole backup into base; seconds, or -1 when it failed or did not end.
    double backup(const QString& base, int* total = nullptr, int* failed = nullptr)
    {
        bool ended = false;
        int endTotal = 0;
        int endFailed = -1;
        const QMetaObject::Connection connection =
            QObject::connect(m_operator, &NoxBackupOperator::backupTaskFinished, [&](QString, int, int t, int f) {
                ended = true;
                endTotal = t;
                endFailed = f;
            });
        QElapsedTimer clock;
        clock.start();
        const bool started = m_operator->startBackup(device(), base) >= NoxBackupOperator::kFirstTaskId;
        const bool done = started && waitFor([&ended] { return ended; }, 600000);
        const double seconds = clock.nsecsElapsed() / 1e9;
        QObject::disconnect(connection);
        if (total)
            *total = endTotal;
        if (failed)
            *failed = endFailed;
        return done && endFailed == 0 ? seconds : -1;
    }

    // Plain downloads of the photos into folder, one after another; seconds, or -1.
    double plainDownloads(const QStringList& ids, const QString& folder)
    {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        NoxClientHelper* helper = NoxClientHelper::instance();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < ids.size(); ++i) {
            int code = -999;
            helper->downloadBackupPhotoV2(
                m_nextId++, m_url, ids.at(i), folder + QStringLiteral("/%1.jpg").arg(i), QString(), -1,
                [](int, qint64, qint64) {}, [&code](int, int result) { code = result; });
            if (!waitFor([&code] { return code != -999; }, 30000) || code != 0) {
                std::fprintf(stderr, "plain download %d: code %d\n", i, code);
                return -1;
            }
        }
        return clock.nsecsElapsed() / 1e9;
    }

    // The phone's list answer, as the backup asks for it.
    QJsonObject photoList()
    {
        QJsonObject answer;
        int code = -999;
        NoxClientHelper::instance()->getAllPhotosV2(m_nextId++, m_url, [&](int, int result, const QJsonObject& object) {
            code = result;
            answer = object;
        });
        waitFor([&code] { return code != -999; }, 30000);
        return code == 0 ? answer : QJsonObject();
    }

private:
    const QString m_deviceId = QStringLiteral("BENCHPHOTO01");
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    QString m_url;
    NoxBackupOperator* m_operator = nullptr;
    int m_nextId = 100;
};

int countFiles(const QString& folder)
{
    return int(QDir(folder).entryList(QDir::Files).size());
}

} // namespace

int main(int argc, char** argv)
{
    NoxTestHome home;
    QCoreApplication app(argc, argv);
    const int checkCount = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    const int backupCount = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    QTemporaryDir dir;
    const QString storage = dir.path() + QStringLiteral("/phone");
    Bench bench;
    if (!bench.start(storage))
        return 1;
    bool ok = true;

    // 2. Backup of small photos against plain downloads; the rounds alternate, the best of
    // each counts.
    const QStringList smallIds = writeLibrary(storage, backupCount, kSmallPhotoBytes);
    double bestPlain = -1;
    double bestBackup = -1;
    std::printf("backup of %d photos of %d KiB against plain downloads of the same photos\n", backupCount,
                kSmallPhotoBytes / 1024);
    for (int round = 1; round <= kRounds; ++round) {
        const double plain = bench.plainDownloads(smallIds, dir.path() + QStringLiteral("/plain"));
        const QString base = dir.path() + QStringLiteral("/backup%1").arg(round);
        const double backup = bench.backup(base);
        const int files = countFiles(bench.photoFolder(base));
        std::printf("  round %d: plain downloads %7.3f s   backup %7.3f s   (%d files backed up)\n", round, plain,
                    backup, files);
        if (plain < 0 || backup < 0 || files != backupCount) {
            ok = false;
            continue;
        }
        bestPlain = bestPlain < 0 ? plain : std::min(bestPlain, plain);
        bestBackup = bestBackup < 0 ? backup : std::min(bestBackup, backup);
    }
    const double ratio = bestPlain > 0 ? bestBackup / bestPlain : -1;
    std::printf("  best: plain %.3f s (%.2f ms a photo), backup %.3f s (%.2f ms a photo)\n", bestPlain,
                bestPlain * 1000 / backupCount, bestBackup, bestBackup * 1000 / backupCount);
    std::printf("  backup/plain ratio %.2f (target <= %.2f): %s\n\n", ratio, kBackupTargetRatio,
                ratio > 0 && ratio <= kBackupTargetRatio ? "met" : "MISSED");

    // 1. The check before a backup of a phone whose photos are all backed up.
    const QStringList checkIds = writeLibrary(storage, checkCount, kCheckPhotoBytes);
    const QString base = dir.path() + QStringLiteral("/check");
    std::printf("check before a backup of %d photos, all in the photo database with their files\n", checkCount);
    int total = 0;
    const double first = bench.backup(base, &total);
    const QString photoFolder = bench.photoFolder(base);
    const int files = countFiles(photoFolder);
    std::printf("  first backup (filling the database): %.2f s, %d photos, %d files\n", first, total, files);
    if (first < 0 || files != checkCount)
        ok = false;

    double bestWhole = -1;
    for (int round = 1; round <= kRounds; ++round) {
        const double whole = bench.backup(base, &total);
        std::printf("  round %d: backup that finds everything %.3f s (%d photos counted)\n", round, whole, total);
        if (whole < 0 || total != checkCount)
            ok = false;
        else
            bestWhole = bestWhole < 0 ? whole : std::min(bestWhole, whole);
    }
    // The database part alone: the phone's list answer against the database, as the
    // operator does it after the answer came.
    const QJsonObject answer = bench.photoList();
    QList<NoxBackupAlbumInfo> albums;
    QList<NoxBackupPhotoInfo> photos;
    QElapsedTimer clock;
    clock.start();
    NoxBackupOperator::parsePhotoList(answer, albums, photos);
    const double parsed = clock.nsecsElapsed() / 1e9;
    const QString dbDir = NoxBackupPaths::databaseDir(QStringLiteral("BENCHPHOTO01"), photoFolder);
    NoxPhotoDatabase::createOrOpen(dbDir, albums);
    const double opened = clock.nsecsElapsed() / 1e9;
    const int done = NoxPhotoDatabase::checkPhotos(dbDir, photos);
    const double checked = clock.nsecsElapsed() / 1e9;
    std::printf("  database part: parse %.3f s, albums written %.3f s, photos checked %.3f s; "
                "%d backed up, %d left to download\n",
                parsed, opened - parsed, checked - opened, done, int(photos.size()));
    if (done != checkCount || !photos.isEmpty())
        ok = false;
    std::printf("  check before a backup: %.3f s for the whole backup, %.3f s of it in the database "
                "(target < %.1f s): %s\n",
                bestWhole, checked, kCheckTargetSeconds,
                bestWhole > 0 && bestWhole < kCheckTargetSeconds ? "met" : "MISSED");

    NoxBackupOperator::destroyInstance();
    NoxClientHelper::destroyInstance();
    return ok ? 0 : 1;
}
