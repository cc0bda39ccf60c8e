/*
 * Tests the backup's worker parts: the photo export task, the resume offset for an upload, the
 * history file of backup records, and thumbnail making with its loader thread. The helpers in the
 * anonymous namespace build inputs. A bitwise CRC-32 lets pngHeaderClaiming forge a PNG whose
 * header is valid but claims any size, and record fills a history entry with fixed values. The
 * export tests start the task, which runs on its own, and wait for its taskFinished signal through
 * QSignalSpy. The loader test polls until enough imgLoaded signals arrive. All tests share one
 * temporary directory, and each keeps to its own subfolder.
 */
#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxBackupHistRec.h"
#include "NoxBackupPhotoOutputTask.h"
#include "NoxBackupPhotoTransferUploadTask.h"
#include "NoxLocalImgLoadTheard.h"
#include "NoxTestHome.h"

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    // Parent folders are made first, because the tests write into subfolders that do not exist
    // yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failing QVERIFY returns from this helper only. The calling test goes on, with the failure
    // already recorded.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so comparing against the expected content also
    // catches a missing file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= quint8(c);
        // This uses the reflected polynomial 0xEDB88320, an all-ones start and a final inversion,
        // which is the CRC-32 that PNG chunks carry. 0u - (crc & 1u) is all ones when the low bit
        // is set and zero otherwise, so the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A well-formed PNG header that claims the given size, with the pixel data of one pixel.
QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    QImage tiny(1, 1, QImage::Format_RGB32);
    tiny.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    tiny.save(&buffer, "PNG");
    // IHDR: type at 12, data (width and height first, big-endian) at 16..28, CRC at 29.
    for (int i = 0; i < 4; ++i) {
        // The 8-byte signature and the 4-byte chunk length come first, so IHDR's type starts at
        // byte 12. Width and height are written big-endian; for example, 60000 becomes the bytes
        // 00 00 EA 60.
        png[16 + i] = char((width >> (24 - 8 * i)) & 0xFF);
        png[20 + i] = char((height >> (24 - 8 * i)) & 0xFF);
    }
    // The CRC covers the 4 type bytes and the 13 data bytes, 17 in all. Rewriting it keeps the
    // chunk valid, so only the claimed size can make a reader refuse the picture.
    const quint32 crc = crc32(png.mid(12, 17));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = char((crc >> (24 - 8 * i)) & 0xFF);
    return png;
}

NoxBackupHistRec record(const QString& deviceId, int total, int notBackedUp)
{
    NoxBackupHistRec rec;
    rec.userId = 7;
    rec.deviceId = deviceId;
    rec.deviceType = 2;
    rec.deviceName = QStringLiteral("手机 %1").arg(deviceId);
    // This value is above 2^32, so it fits only the qint64 that historyLayout expects.
    rec.lastTime = 1700000000123LL;
    rec.photoFolder = QStringLiteral("/photos/诺克优盘-相册备份/") + deviceId;
    rec.total = total;
    rec.notBackedUp = notBackedUp;
    return rec;
}

} // namespace

class TestNoxBackupTasks : public QObject
{
    Q_OBJECT
private slots:
    void exportReportsEveryFileCountingDown();
    void exportCancelFinishesTheCurrentFile();
    void exportCountsFailedCopies();

    void uploadOffset_data();
    void uploadOffset();

    void historyRoundTrip();
    void historyLayout();
    void historyDamaged_data();
    void historyDamaged();
    void historyIsReplacedNotTruncated();

    void thumbnailIsCentredSquare();
    void thumbnailRefusesHugeOrBrokenPictures_data();
    void thumbnailRefusesHugeOrBrokenPictures();
    void loaderThreadEmitsForPicturesAndVideos();

private:
    // One directory serves every test in the class. Each test works in its own subfolder, so files
    // from one test do not affect another.
    QTemporaryDir m_dir;
};

void TestNoxBackupTasks::exportReportsEveryFileCountingDown()
{
    const QString src = m_dir.path() + QStringLiteral("/export1/src/");
    const QString dst = m_dir.path() + QStringLiteral("/export1/dst/");
    NoxBackupPhotoOutputTask::Pairs pairs;
    for (int i = 0; i < 4; ++i) {
        writeFile(src + QStringLiteral("p%1.jpg").arg(i), QByteArray(1000 + i, char('a' + i)));
        pairs.append({src + QStringLiteral("p%1.jpg").arg(i), dst + QStringLiteral("album/p%1.jpg").arg(i)});
    }
    // The first argument is the task id, which every progress signal repeats.
    NoxBackupPhotoOutputTask task(10000042, pairs, nullptr);
    QSignalSpy progress(&task, &NoxBackupPhotoOutputTask::updateOutputProgress);
    QSignalSpy finished(&task, &NoxBackupTask::taskFinished);
    task.execute();
    // execute returns while copying is still under way, so the task reports Running and the
    // results arrive later through signals.
    QCOMPARE(task.state(), int(NoxBackupTask::Running));
    QVERIFY(finished.wait(5000));
    QCOMPARE(progress.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(progress.at(i).at(0).toInt(), 10000042);
        // The second argument counts the files still to do, the current one included: 4, 3, 2, 1
        // for p0 to p3.
        QCOMPARE(progress.at(i).at(1).toInt(), 4 - i);
        QCOMPARE(progress.at(i).at(2).toInt(), 4);
        QCOMPARE(progress.at(i).at(3).toString(), QStringLiteral("p%1.jpg").arg(i));
        QCOMPARE(readAll(dst + QStringLiteral("album/p%1.jpg").arg(i)), QByteArray(1000 + i, char('a' + i)));
    }
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(1).toInt(), 0);
    QCOMPARE(finished.first().at(2).toInt(), 0); // nothing failed
}

void TestNoxBackupTasks::exportCancelFinishesTheCurrentFile()
{
    const QString src = m_dir.path() + QStringLiteral("/export2/src/");
    const QString dst = m_dir.path() + QStringLiteral("/export2/dst/");
    NoxBackupPhotoOutputTask::Pairs pairs;
    // At 4 MB each, a copy takes long enough for a cancel to land in the middle of the run.
    const QByteArray big(4 * 1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i) {
        writeFile(src + QStringLiteral("p%1.jpg").arg(i), big);
        pairs.append({src + QStringLiteral("p%1.jpg").arg(i), dst + QStringLiteral("p%1.jpg").arg(i)});
    }
    NoxBackupPhotoOutputTask task(10000043, pairs, nullptr);
    // The user cancels while the second file is being copied.
    connect(
        &task, &NoxBackupPhotoOutputTask::updateOutputProgress, &task,
        [&task](int, int wait, int, QString) {
            // With five files the counts run 5, 4, 3 and so on, so 4 is the signal for p1. The
            // direct connection calls cancel inside the emit itself, before the task moves on, so
            // the run stops right after p1.
            if (wait == 4)
                task.cancel();
        },
        Qt::DirectConnection);
    QSignalSpy progress(&task, &NoxBackupPhotoOutputTask::updateOutputProgress);
    QSignalSpy finished(&task, &NoxBackupTask::taskFinished);
    task.execute();
    QVERIFY(finished.wait(10000));
    // There are two progress signals, for p0 and p1; p2 never starts.
    QCOMPARE(progress.size(), 2);
    QCOMPARE(finished.first().at(1).toInt(), 0);
    QCOMPARE(readAll(dst + QStringLiteral("p1.jpg")), big); // finished, not cut
    QVERIFY(!QFile::exists(dst + QStringLiteral("p2.jpg")));
}

void TestNoxBackupTasks::exportCountsFailedCopies()
{
    const QString src = m_dir.path() + QStringLiteral("/export3/src/");
    const QString dst = m_dir.path() + QStringLiteral("/export3/dst/");
    writeFile(src + QStringLiteral("a.jpg"), "new a");
    writeFile(src + QStringLiteral("b.jpg"), "new b");
    writeFile(dst + QStringLiteral("a.jpg"), "user's own a");
    // a.jpg already exists at its target and gone.jpg has no source, so both count as failed.
    // b.jpg comes after them and is still copied.
    const NoxBackupPhotoOutputTask::Pairs pairs{{src + QStringLiteral("a.jpg"), dst + QStringLiteral("a.jpg")},
                                                {src + QStringLiteral("gone.jpg"), dst + QStringLiteral("gone.jpg")},
                                                {src + QStringLiteral("b.jpg"), dst + QStringLiteral("b.jpg")}};
    NoxBackupPhotoOutputTask task(10000044, pairs, nullptr);
    QSignalSpy finished(&task, &NoxBackupTask::taskFinished);
    task.execute();
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().at(1).toInt(), 0);
    // The third argument of taskFinished is the number of failed copies.
    QCOMPARE(finished.first().at(2).toInt(), 2);
    QCOMPARE(readAll(dst + QStringLiteral("a.jpg")), QByteArray("user's own a")); // never overwritten
    QCOMPARE(readAll(dst + QStringLiteral("b.jpg")), QByteArray("new b"));
}

void TestNoxBackupTasks::uploadOffset_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<qint64>("offset");
    const QString sum = QStringLiteral("C553011DCD6BD3A10D8B526C120F1135");
    // resumeOffset keeps the server's haveRead only when checksum and csVersion match the local
    // ones and 0 < haveRead <= file size (10000 here). Any other answer restarts the upload at 0.
    QTest::newRow("same file: resume") << QJsonObject{{"haveRead", 4000}, {"checksum", sum}, {"csVersion", 1}}
                                       << qint64(4000);
    QTest::newRow("other checksum") << QJsonObject{{"haveRead", 4000}, {"checksum", "0000"}, {"csVersion", 1}}
                                    << qint64(0);
    QTest::newRow("other version") << QJsonObject{{"haveRead", 4000}, {"checksum", sum}, {"csVersion", 2}} << qint64(0);
    QTest::newRow("no checksum") << QJsonObject{{"haveRead", 4000}} << qint64(0);
    QTest::newRow("nothing held") << QJsonObject{{"haveRead", 0}, {"checksum", sum}, {"csVersion", 1}} << qint64(0);
    QTest::newRow("more than the file") << QJsonObject{{"haveRead", 10001}, {"checksum", sum}, {"csVersion", 1}}
                                        << qint64(0);
    QTest::newRow("negative") << QJsonObject{{"haveRead", -5}, {"checksum", sum}, {"csVersion", 1}} << qint64(0);
    // A value equal to the file size is inside the range, so it is kept.
    QTest::newRow("whole file") << QJsonObject{{"haveRead", 10000}, {"checksum", sum}, {"csVersion", 1}}
                                << qint64(10000);
}

void TestNoxBackupTasks::uploadOffset()
{
    QFETCH(QJsonObject, answer);
    QFETCH(qint64, offset);
    QCOMPARE(NoxBackupPhotoTransferUploadTask::resumeOffset(answer, QStringLiteral("C553011DCD6BD3A10D8B526C120F1135"),
                                                            1, 10000),
             offset);
}

void TestNoxBackupTasks::historyRoundTrip()
{
    const QString path = m_dir.path() + QStringLiteral("/hist1/backupRecordData.NoxInfo");
    const QList<NoxBackupHistRec> records{record(QStringLiteral("A1"), 10, 0), record(QStringLiteral("B2"), 3, 2)};
    QVERIFY(NoxBackupHistRec::writeFile(path, records));
    const QList<NoxBackupHistRec> read = NoxBackupHistRec::readFile(path);
    QCOMPARE(read.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(read.at(i).userId, records.at(i).userId);
        QCOMPARE(read.at(i).deviceId, records.at(i).deviceId);
        QCOMPARE(read.at(i).deviceType, records.at(i).deviceType);
        QCOMPARE(read.at(i).deviceName, records.at(i).deviceName);
        QCOMPARE(read.at(i).kind, records.at(i).kind);
        QCOMPARE(read.at(i).lastTime, records.at(i).lastTime);
        QCOMPARE(read.at(i).photoFolder, records.at(i).photoFolder);
        QCOMPARE(read.at(i).total, records.at(i).total);
        QCOMPARE(read.at(i).notBackedUp, records.at(i).notBackedUp);
    }
}

void TestNoxBackupTasks::historyLayout()
{
    // The stored format: qint32 1, qint32 count, then the fields in order.
    const QString path = m_dir.path() + QStringLiteral("/hist2/backupRecordData.NoxInfo");
    QVERIFY(NoxBackupHistRec::writeFile(path, {record(QStringLiteral("A1"), 10, 1)}));
    QByteArray expected;
    QDataStream out(&expected, QIODevice::WriteOnly);
    // The qint32 1 after the device name is the kind field, which record leaves at its default.
    // The field order matches the compares in historyRoundTrip.
    out << qint32(1) << qint32(1) << qint32(7) << QStringLiteral("A1") << qint32(2) << QStringLiteral("手机 A1")
        << qint32(1) << qint64(1700000000123LL) << QStringLiteral("/photos/诺克优盘-相册备份/A1") << qint32(10)
        << qint32(1);
    QCOMPARE(readAll(path), expected);
}

void TestNoxBackupTasks::historyDamaged_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("records");
    QByteArray good;
    {
        QDataStream out(&good, QIODevice::WriteOnly);
        // good holds version 1, count 2 and two complete records, A and B.
        out << qint32(1) << qint32(2);
        for (const QString& id : {QStringLiteral("A"), QStringLiteral("B")})
            out << qint32(7) << id << qint32(2) << id << qint32(1) << qint64(5) << QStringLiteral("/p") << qint32(3)
                << qint32(0);
    }
    QByteArray negative = good;
    {
        QDataStream out(&negative, QIODevice::Append);
        // Two more records follow good's two: C, whose last field is -1, and then a well-formed D.
        // Only A and B are expected back.
        out << qint32(7) << QStringLiteral("C") << qint32(2) << QStringLiteral("C") << qint32(1) << qint64(5)
            << QStringLiteral("/p") << qint32(3) << qint32(-1);
        out << qint32(7) << QStringLiteral("D") << qint32(2) << QStringLiteral("D") << qint32(1) << qint64(5)
            << QStringLiteral("/p") << qint32(3) << qint32(0);
    }
    QByteArray badHead;
    {
        QDataStream out(&badHead, QIODevice::WriteOnly);
        // Only the version differs from good's header. The "version 0" row joins this header with
        // good's records from byte 8 on.
        out << qint32(0) << qint32(1);
    }
    QTest::newRow("good") << good << 2;
    // Dropping 3 bytes breaks B's last qint32, so only A is read.
    QTest::newRow("cut short") << good.left(good.size() - 3) << 1;
    QTest::newRow("negative count ends reading") << negative << 2;
    QTest::newRow("version 0") << badHead + good.mid(8) << 0;
    QTest::newRow("empty") << QByteArray() << 0;
    // The first 12 bytes are the version, the count and A's user id. The next 4 give the
    // deviceId's QString byte length, just under 2^31, with no data after it, and no records are
    // expected.
    QTest::newRow("string claims 2 GB") << good.left(12) + QByteArray("\x7f\xff\xff\xf0", 4) << 0;
}

void TestNoxBackupTasks::historyDamaged()
{
    QFETCH(QByteArray, content);
    QFETCH(int, records);
    // Each row writes its own file, named by the data tag.
    const QString path = m_dir.path() + QStringLiteral("/hist3/") + QTest::currentDataTag();
    writeFile(path, content);
    QCOMPARE(NoxBackupHistRec::readFile(path).size(), records);
}

void TestNoxBackupTasks::historyIsReplacedNotTruncated()
{
    const QString path = m_dir.path() + QStringLiteral("/hist4/backupRecordData.NoxInfo");
    QVERIFY(NoxBackupHistRec::writeFile(path, {record(QStringLiteral("A1"), 10, 0)}));
    const QByteArray before = readAll(path);
    // The new content is written beside the file and only then takes its place: a file
    // open for reading still sees the old complete history, never a truncated one.
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QVERIFY(
        NoxBackupHistRec::writeFile(path, {record(QStringLiteral("A1"), 10, 0), record(QStringLiteral("B2"), 1, 0)}));
    QCOMPARE(reader.readAll(), before);
    QCOMPARE(NoxBackupHistRec::readFile(path).size(), 2);
}

void TestNoxBackupTasks::thumbnailIsCentredSquare()
{
    // 300 x 100: left third blue, middle red, right third green; the thumbnail is the middle.
    QImage image(300, 100, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // Columns 100 to 199 become red and 200 to 299 green; the first third stays blue.
    for (int x = 100; x < 200; ++x)
        for (int y = 0; y < 100; ++y)
            image.setPixel(x, y, qRgb(255, 0, 0));
    for (int x = 200; x < 300; ++x)
        for (int y = 0; y < 100; ++y)
            image.setPixel(x, y, qRgb(0, 255, 0));
    // Saved under a misleading suffix: the format comes from the content.
    const QString source = m_dir.path() + QStringLiteral("/thumb1/wide.jpg");
    QDir().mkpath(QFileInfo(source).absolutePath());
    QVERIFY(image.save(source, "PNG"));
    const QString target = m_dir.path() + QStringLiteral("/thumb1/out/deep/k.png");
    // The folders out/deep do not exist yet; makeThumbnail has to create them for the load below
    // to succeed.
    QVERIFY(NoxLocalImgLoadTheard::makeThumbnail(source, target));
    QImage thumb(target, "PNG");
    // The centred 100 x 100 square, columns 100 to 199, is scaled to 80 x 80, so both x = 2 and x
    // = 77 are red. Scaling the whole picture would put blue and green at those points.
    QCOMPARE(thumb.size(), QSize(80, 80));
    QCOMPARE(QColor(thumb.pixel(2, 40)).red(), 255);
    QCOMPARE(QColor(thumb.pixel(77, 40)).red(), 255);
    QCOMPARE(QColor(thumb.pixel(40, 40)).blue(), 0);
}

void TestNoxBackupTasks::thumbnailRefusesHugeOrBrokenPictures_data()
{
    QTest::addColumn<QByteArray>("content");
    // Each header is a valid PNG that claims a size that must be refused: far too large, a width
    // near 2^31, or zero.
    QTest::newRow("claims 60000 x 60000") << pngHeaderClaiming(60000, 60000);
    QTest::newRow("claims 2^31 wide") << pngHeaderClaiming(0x7FFFFFFF, 10);
    QTest::newRow("claims 0 x 0") << pngHeaderClaiming(0, 0);
    QTest::newRow("not a picture") << QByteArray("GIF89a but not really");
    QTest::newRow("empty") << QByteArray();
}

void TestNoxBackupTasks::thumbnailRefusesHugeOrBrokenPictures()
{
    QFETCH(QByteArray, content);
    const QString source = m_dir.path() + QStringLiteral("/thumb2/") + QTest::currentDataTag() + ".png";
    writeFile(source, content);
    const QString target = m_dir.path() + QStringLiteral("/thumb2/out.png");
    QVERIFY(!NoxLocalImgLoadTheard::makeThumbnail(source, target));
    // A refused picture leaves no target file behind, not even an empty one.
    QVERIFY(!QFile::exists(target));
}

void TestNoxBackupTasks::loaderThreadEmitsForPicturesAndVideos()
{
    const QString folder = m_dir.path() + QStringLiteral("/thumb3/cache/");
    const QString pic = m_dir.path() + QStringLiteral("/thumb3/a.png");
    QDir().mkpath(QFileInfo(pic).absolutePath());
    QImage image(120, 90, QImage::Format_RGB32);
    image.fill(Qt::yellow);
    QVERIFY(image.save(pic, "PNG"));
    const QString huge = m_dir.path() + QStringLiteral("/thumb3/huge.png");
    writeFile(huge, pngHeaderClaiming(60000, 60000));
    writeFile(m_dir.path() + QStringLiteral("/thumb3/clip.mp4"), "not decoded");
    writeFile(m_dir.path() + QStringLiteral("/thumb3/notes.txt"), "dropped");

    // folder is the cache where each thumbnail is written as its key plus ".png".
    NoxLocalImgLoadTheard loader(folder);
    QSignalSpy loaded(&loader, &NoxLocalImgLoadTheard::imgLoaded);
    loader.start();
    // The loader is started before anything is queued. Huge and text come first in the queue, and
    // the test checks that they do not hold up video and pic.
    loader.enqueue(QStringLiteral("k-huge"), huge);
    loader.enqueue(QStringLiteral("k-text"), m_dir.path() + QStringLiteral("/thumb3/notes.txt"));
    loader.enqueue(QStringLiteral("k-video"), m_dir.path() + QStringLiteral("/thumb3/clip.mp4"));
    loader.enqueue(QStringLiteral("k-pic"), pic);
    // QTRY_COMPARE_WITH_TIMEOUT keeps processing events until two signals have come or 5 s have
    // passed.
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 5000);
    // Refused and unknown files are dropped without stalling the ones behind them.
    QCOMPARE(loaded.at(0).at(0).toString(), QStringLiteral("k-video"));
    // The video's signal carries the cache path, key plus ".png", even though its file holds only
    // plain text.
    QCOMPARE(loaded.at(0).at(1).toString(), folder + QStringLiteral("k-video.png"));
    QCOMPARE(loaded.at(1).at(0).toString(), QStringLiteral("k-pic"));
    // The picture's thumbnail has the same 80 x 80 size that makeThumbnail gives.
    QCOMPARE(QImage(folder + QStringLiteral("k-pic.png")).size(), QSize(80, 80));
    QVERIFY(!QFile::exists(folder + QStringLiteral("k-huge.png")));
}

NOX_TEST_GUILESS_MAIN(TestNoxBackupTasks)
#include "tst_noxbackuptasks.moc"
