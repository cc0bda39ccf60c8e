/*
 * Tests for the transfer list on disk: NoxTransferListFile writes download, upload and finished
 * records as one compact JSON line each and reads them back with task ids from a caller's
 * generator, and NoxTransferListWriter decides when to save. Records from download() and upload()
 * go into m_lists, which cleanup() frees after each test; load() wraps the loader's result in
 * Loaded so those records are freed with it. init() gives each test a fresh temporary directory
 * and ids starting at 100. Other tests cover bad lines, a save that fails under a file size limit
 * and a writer killed mid-run.
 */
#include <csignal>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxLocalFile.h"
#include "NoxRemoteFile.h"
#include "NoxTestHome.h"
#include "NoxTransferListFile.h"
#include "NoxTransferListWriter.h"

namespace {

// 5 GiB plus 17 bytes, 5368709137, more than 32 bits hold, so sizes and offsets must survive save
// and load as 64-bit values.
constexpr qint64 kBeyond4GiB = 5LL * 1024 * 1024 * 1024 + 17;

// Returns an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Owns what load() hands over.
struct Loaded
{
    NoxTransferListFile::Lists lists;
    // Deletes every record in all three lists, so each set of loaded pointers must belong to
    // exactly one Loaded.
    ~Loaded()
    {
        qDeleteAll(lists.downloads);
        qDeleteAll(lists.uploads);
        qDeleteAll(lists.finished);
    }
};

} // namespace

class TestNoxTransferList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void roundTrip();
    void linesAreCompactWithSortedKeys();
    void unfinishedTransfersAreSavedPausedAtTheBytesHeld();
    void markPausedAtExit();
    void savedValuesReadBack_data();
    void savedValuesReadBack();
    void badLinesAreSkippedAndTheRestKept();
    void emptyListsWriteAnEmptyFile();
    void missingFileGivesEmptyLists();
    void failedWriteKeepsThePreviousList();
    void runningLineLoadsPausedAtThePartialFile();
    void stateChangesAreWrittenSoonAndCoalesced();
    void progressAloneWaitsButNeverDelaysAStateChange();
    void killedWriterLeavesAWholeList();

private:
    NoxFileDownloadInfo* download(int taskId, const QString& localPath);
    NoxFileUploadInfo* upload(int taskId, const QString& localPath);
    Loaded load();

    // Allocated per test so cleanup() can delete it, which removes the directory and every file
    // the test left in it.
    QTemporaryDir* m_dir = nullptr;
    QString m_listPath;
    // Next task id that load() hands out; init() resets it to 100, so the first record a test
    // loads gets 100.
    int m_nextId = 0;
    // Records a test builds and hands to save or to the writer; cleanup() frees them.
    NoxTransferListFile::Lists m_lists;
};

void TestNoxTransferList::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    // The list file's name; the failed-write and killed-writer tests count files starting with
    // fileConvertData to see that nothing is left beside it.
    m_listPath = m_dir->filePath(QStringLiteral("fileConvertData.NoxInfo"));
    m_nextId = 100;
}

void TestNoxTransferList::cleanup()
{
    qDeleteAll(m_lists.downloads);
    qDeleteAll(m_lists.uploads);
    qDeleteAll(m_lists.finished);
    // Emptied after freeing so the next test does not see dangling pointers.
    m_lists = {};
    delete m_dir;
    m_dir = nullptr;
}

// Every download shares one remote file of kBeyond4GiB bytes; roundTrip reads the other numbers
// back as uid 10001, device type 2 and category 9.
NoxFileDownloadInfo* TestNoxTransferList::download(int taskId, const QString& localPath)
{
    auto* file = new NoxRemoteFile(QStringLiteral("id7"), QStringLiteral("/Movies/trip.final.mp4"),
                                   NoxRemoteFile::WireVideo, kBeyond4GiB, 1700000000000);
    return new NoxFileDownloadInfo(taskId, 10001, 2, QStringLiteral("SIMPHONE0001"), file, localPath, 9);
}

// Uploads target /Documents in category 1; roundTrip reads the total size back as the local file's
// size.
NoxFileUploadInfo* TestNoxTransferList::upload(int taskId, const QString& localPath)
{
    return new NoxFileUploadInfo(taskId, 10001, 2, QStringLiteral("SIMPHONE0001"), new NoxLocalFile(localPath),
                                 QStringLiteral("/Documents"), 1);
}

Loaded TestNoxTransferList::load()
{
    Loaded loaded;
    // Each loaded record takes the next id in file order: a download, an upload and a finished
    // record get 100, 101 and 102, and no id is taken when nothing is loaded.
    loaded.lists = NoxTransferListFile::load(m_listPath, [this] { return m_nextId++; });
    return loaded;
}

void TestNoxTransferList::roundTrip()
{
    const QString local = m_dir->filePath(QStringLiteral("trip.final.mp4"));
    auto* down = download(1, local);
    down->setState(NoxFileConvertInfo::Paused);
    down->setProgress(42);
    // Byte counts above 4 GiB check that 64-bit values are kept whole.
    down->setHaveRead(kBeyond4GiB - 5);
    down->setConvertedSize(kBeyond4GiB - 5);
    down->setChecksum(QStringLiteral("C553011DCD6BD3A10D8B526C120F1135"));
    down->setCsVersion(1);
    // Non-ASCII device and user names must come back unchanged.
    down->setDeviceName(QStringLiteral("我的手机"));
    down->setUnick(QStringLiteral("小明"));
    down->setRemoteServer(QStringLiteral("relay-7"));
    m_lists.downloads.append(down);
    // A paused download reads back at its partial file's size; a sparse one keeps this cheap.
    QFile partial(down->partialPath());
    QVERIFY(partial.open(QIODevice::WriteOnly));
    QVERIFY(partial.resize(kBeyond4GiB - 5));
    partial.close();

    const QString source = m_dir->filePath(QStringLiteral("report.PDF"));
    // 3000 bytes, so the loaded upload's totalSize can be checked against the source file.
    writeAll(source, QByteArray(3000, 'r'));
    auto* up = upload(2, source);
    up->setState(NoxFileConvertInfo::Failed);
    up->setUploadFid(QStringLiteral("fid-9"));
    m_lists.uploads.append(up);

    auto* done = download(3, m_dir->filePath(QStringLiteral("done.mp4")));
    done->setState(NoxFileConvertInfo::Finished);
    done->setFinishedTime(1700000123456);
    m_lists.finished.append(done);

    // The originals stay in m_lists, owned by the test; the loaded copies are separate records.
    QVERIFY(NoxTransferListFile::save(m_listPath, m_lists));
    const Loaded loaded = load();
    QCOMPARE(loaded.lists.downloads.size(), 1);
    QCOMPARE(loaded.lists.uploads.size(), 1);
    QCOMPARE(loaded.lists.finished.size(), 1);

    const NoxFileDownloadInfo* d = loaded.lists.downloads.first();
    QCOMPARE(d->taskId(), 100); // ids come from the loader, in file order
    QCOMPARE(d->type(), int(NoxFileConvertInfo::Download));
    QCOMPARE(d->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(d->progress(), 42);
    QCOMPARE(d->version(), 1);
    QCOMPARE(d->uid(), 10001);
    QCOMPARE(d->deviceType(), 2);
    QCOMPARE(d->deviceId(), QStringLiteral("SIMPHONE0001"));
    QCOMPARE(d->remoteServer(), QStringLiteral("relay-7"));
    QCOMPARE(d->haveRead(), kBeyond4GiB - 5);
    QCOMPARE(d->convertedSize(), kBeyond4GiB - 5);
    // totalSize comes from the remote file's size, not from haveRead.
    QCOMPARE(d->totalSize(), kBeyond4GiB);
    QCOMPARE(d->deviceName(), QStringLiteral("我的手机"));
    QCOMPARE(d->unick(), QStringLiteral("小明"));
    QCOMPARE(d->localPath(), local);
    QCOMPARE(d->category(), 9);
    QCOMPARE(d->checksum(), QStringLiteral("C553011DCD6BD3A10D8B526C120F1135"));
    QCOMPARE(d->csVersion(), 1);
    QVERIFY(d->remoteFile());
    QCOMPARE(d->remoteFile()->path(), QStringLiteral("/Movies/trip.final.mp4"));
    QCOMPARE(d->remoteFile()->fileName(), QStringLiteral("trip.final.mp4"));
    QCOMPARE(d->remoteFile()->fileType(), int(NoxAbstractFile::Video));
    // The retry budget is not among the saved keys, so every loaded record starts with the full
    // budget.
    QCOMPARE(d->retryBudget(), NoxFileConvertInfo::kRetryBudget);

    const NoxFileUploadInfo* u = loaded.lists.uploads.first();
    QCOMPARE(u->taskId(), 101);
    QCOMPARE(u->state(), int(NoxFileConvertInfo::Failed));
    QCOMPARE(u->remotePath(), QStringLiteral("/Documents"));
    QCOMPARE(u->category(), 1);
    QCOMPARE(u->uploadFid(), QStringLiteral("fid-9"));
    QCOMPARE(u->totalSize(), qint64(3000));
    QVERIFY(u->localFile());
    QCOMPARE(u->localFile()->path(), source);
    QCOMPARE(u->localFile()->fileName(), QStringLiteral("report.PDF"));
    // The capitalised .PDF extension still maps to the Pdf type.
    QCOMPARE(u->localFile()->fileType(), int(NoxAbstractFile::Pdf));

    const NoxFileConvertInfo* f = loaded.lists.finished.first();
    // The finished record is loaded third and so takes 102; its finish time is kept to the
    // millisecond.
    QCOMPARE(f->taskId(), 102);
    QCOMPARE(f->finishedTime(), qint64(1700000123456));
}

void TestNoxTransferList::linesAreCompactWithSortedKeys()
{
    m_lists.downloads.append(download(1, m_dir->filePath(QStringLiteral("a.mp4"))));
    m_lists.downloads.first()->setState(NoxFileConvertInfo::Failed);
    // content() gives the bytes save() would write, without touching the disk.
    const QByteArray content = NoxTransferListFile::content(m_lists);
    QVERIFY(content.endsWith('\n'));
    QCOMPARE(content.count('\n'), 1);
    // No space anywhere means no indentation and no space after separators.
    QVERIFY(!content.contains(' '));
    const QJsonObject object = QJsonDocument::fromJson(content).object();
    const QStringList expected{"category", "checksum", "convertedSize", "csVersion", "deviceId", "deviceName",
                               "deviceType", "fileName", "fileType", "finishedTime", "haveRead", "localPath",
                               "progress", "remotePath", "remoteServer", "state", "totalSize", "type",
                               "uid", "unick", "version"};
    // keys() returns keys sorted, so this checks the set: exactly these 21, with neither task id
    // nor retry budget among them.
    QCOMPARE(object.keys(), expected);
    // Keys appear in the text in the same sorted order.
    int at = 0;
    for (const QString& key : expected) {
        // The search starts at the previous hit, so a key written before its predecessor is not
        // found, indexOf gives -1 and next >= at fails.
        const int next = content.indexOf('"' + key.toUtf8() + "\":", at);
        QVERIFY2(next >= at, qPrintable(key));
        at = next;
    }
}

void TestNoxTransferList::unfinishedTransfersAreSavedPausedAtTheBytesHeld()
{
    const QString local = m_dir->filePath(QStringLiteral("movie.mp4"));
    auto* running = download(1, local);
    running->setState(NoxFileConvertInfo::Transferring);
    running->setHaveRead(10);            // stale: the partial file holds more by now
    running->setConvertedSize(999999);   // progress may run ahead of what reached the disk
    writeAll(running->partialPath(), QByteArray(4321, 'x'));
    // A waiting download with no partial file on disk.
    auto* waitingWithoutPart = download(2, m_dir->filePath(QStringLiteral("gone.mp4")));
    waitingWithoutPart->setHaveRead(77);

    const QString source = m_dir->filePath(QStringLiteral("up.bin"));
    writeAll(source, QByteArray(5000, 'u'));
    auto* sending = upload(3, source);
    sending->setState(NoxFileConvertInfo::Transferring);
    // For an upload the convertedSize is what the saved line keeps as bytes held, as the load
    // below shows with 2048.
    sending->setConvertedSize(2048);
    m_lists.downloads << running << waitingWithoutPart;
    m_lists.uploads << sending;

    // save writes the paused form without changing the records in memory.
    QVERIFY(NoxTransferListFile::save(m_listPath, m_lists));
    // Saving while running leaves the live records alone.
    QCOMPARE(running->state(), int(NoxFileConvertInfo::Transferring));
    QCOMPARE(sending->haveRead(), qint64(0));

    const Loaded loaded = load();
    QCOMPARE(loaded.lists.downloads.size(), 2);
    QCOMPARE(loaded.lists.downloads[0]->state(), int(NoxFileConvertInfo::Paused));
    // Taken from the 4321-byte partial file, neither the stale 10 nor the converted size of
    // 999999.
    QCOMPARE(loaded.lists.downloads[0]->haveRead(), qint64(4321));
    QCOMPARE(loaded.lists.downloads[1]->state(), int(NoxFileConvertInfo::Paused));
    // With no partial file the 77 recorded bytes cannot be used, so the download starts over at 0.
    QCOMPARE(loaded.lists.downloads[1]->haveRead(), qint64(0));
    QCOMPARE(loaded.lists.uploads.size(), 1);
    QCOMPARE(loaded.lists.uploads[0]->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(loaded.lists.uploads[0]->haveRead(), qint64(2048));
}

void TestNoxTransferList::markPausedAtExit()
{
    auto* running = download(1, m_dir->filePath(QStringLiteral("m.mp4")));
    running->setState(NoxFileConvertInfo::Transferring);
    writeAll(running->partialPath(), QByteArray(100, 'x'));
    auto* failed = download(2, m_dir->filePath(QStringLiteral("f.mp4")));
    failed->setState(NoxFileConvertInfo::Failed);
    failed->setHaveRead(5);
    m_lists.downloads << running << failed;

    // Unlike save, markPaused changes the live records: the transferring download becomes Paused
    // with haveRead taken from its 100-byte partial file.
    NoxTransferListFile::markPaused(m_lists);
    QCOMPARE(running->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(running->haveRead(), qint64(100));
    // A failed record keeps its state and its byte count.
    QCOMPARE(failed->state(), int(NoxFileConvertInfo::Failed));
    QCOMPARE(failed->haveRead(), qint64(5));
}

void TestNoxTransferList::savedValuesReadBack_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("progress");
    QTest::addColumn<qint64>("haveRead");
    QTest::addColumn<qint64>("finishedTime");
    QTest::addColumn<int>("csVersion");
    QTest::addColumn<int>("category");
    QTest::addColumn<int>("state");

    // Shared start of each line: a type 0 record, which loads as a download, with a remote path
    // and file name; each row adds its own keys.
    const QString head = QStringLiteral(R"({"type":0,"remotePath":"/a/b.txt","fileName":"b.txt","fileType":340,)");
    // Progress is clamped into 0..100, so 150 reads as 100 and -5 as 0.
    QTest::newRow("progress above 100") << head + R"("progress":150,"state":4,"category":9})" << 100 << qint64(0)
                                        << qint64(-1) << -1 << 9 << 4;
    QTest::newRow("negative progress") << head + R"("progress":-5,"state":4})" << 0 << qint64(0) << qint64(-1) << -1
                                       << -1 << 4;
    // Defaults for absent keys: progress 0, haveRead 0, finishedTime -1, csVersion -1, category -1
    // and state -1.
    QTest::newRow("missing keys take defaults") << head + R"("x":1})" << 0 << qint64(0) << qint64(-1) << -1 << -1
                                                << -1;
    // A value of the wrong JSON type falls back to its default, even text that looks like a number
    // for progress, csVersion, category and state.
    QTest::newRow("values of another type") << head + R"("progress":"50","haveRead":true,"finishedTime":"soon",)"
                                                      R"("csVersion":"1","category":"9","state":"2"})"
                                            << 0 << qint64(0) << qint64(-1) << -1 << -1 << -1;
    // haveRead is the exception: numeric text is read as a 64-bit count, so "6000000000" gives
    // 6000000000, more than 32 bits hold.
    QTest::newRow("numeric text is a 64-bit value") << head + R"("haveRead":"6000000000","finishedTime":12,)"
                                                              R"("csVersion":1,"state":3})"
                                                    << 0 << qint64(6000000000) << qint64(12) << 1 << -1 << 3;
    // Numbers too large for their field, 1e300 here, fall back to their defaults instead of being
    // cut to a limit.
    QTest::newRow("out of range numbers") << head + R"("haveRead":1e300,"finishedTime":-1e300,"progress":1e300})"
                                          << 0 << qint64(0) << qint64(-1) << -1 << -1 << -1;
}

void TestNoxTransferList::savedValuesReadBack()
{
    QFETCH(QString, line);
    writeAll(m_listPath, line.toUtf8() + '\n');
    const Loaded loaded = load();
    // Depending on its state the record lands among downloads or among finished, so exactly one is
    // expected across both.
    QCOMPARE(loaded.lists.downloads.size() + loaded.lists.finished.size(), 1);
    const NoxFileConvertInfo* record = loaded.lists.downloads.isEmpty()
        ? loaded.lists.finished.first()
        : static_cast<NoxFileConvertInfo*>(loaded.lists.downloads.first());
    QTEST(record->progress(), "progress");
    QTEST(record->haveRead(), "haveRead");
    QTEST(record->finishedTime(), "finishedTime");
    QTEST(record->state(), "state");
    const auto* download = qobject_cast<const NoxFileDownloadInfo*>(record);
    // Whichever list it lands in, a record from a type 0 line is a download record, which carries
    // csVersion and category.
    QVERIFY(download);
    QTEST(download->csVersion(), "csVersion");
    QTEST(download->category(), "category");
    // The format version reads as 1 for every row.
    QCOMPARE(record->version(), 1);
}

void TestNoxTransferList::badLinesAreSkippedAndTheRestKept()
{
    // Six non-empty lines, of which only the type 0 and type 1 lines with their file fields
    // survive; the type 2 line, the text that is not JSON, the array and the object without a type
    // are each dropped.
    const QByteArray content = R"({"type":2,"state":0})"
                               "\n"
                               "not json at all\n"
                               "\n"
                               R"({"type":0,"state":4,"localPath":"/tmp/x","remotePath":"/x","fileName":"x","fileType":4})"
                               "\n"
                               R"([1,2,3])"
                               "\n"
                               R"({"state":4})"
                               "\n"
                               R"({"type":1,"state":3,"localPath":"/tmp/y.txt","fileName":"y.txt","fileType":340})"
                               "\n";
    writeAll(m_listPath, content);
    const Loaded loaded = load();
    QCOMPARE(loaded.lists.downloads.size(), 1);
    QCOMPARE(loaded.lists.uploads.size(), 1);
    QCOMPARE(loaded.lists.finished.size(), 0);
    QCOMPARE(loaded.lists.downloads.first()->localPath(), QStringLiteral("/tmp/x"));
    // The upload's file type comes from the extension of y.txt.
    QCOMPARE(loaded.lists.uploads.first()->localFile()->fileType(), int(NoxAbstractFile::PlainText));
}

void TestNoxTransferList::emptyListsWriteAnEmptyFile()
{
    writeAll(m_listPath, "old content\n");
    // Empty lists still replace the old content with a zero-byte file instead of keeping or
    // deleting it.
    QVERIFY(NoxTransferListFile::save(m_listPath, m_lists));
    QVERIFY(QFile::exists(m_listPath));
    QCOMPARE(QFileInfo(m_listPath).size(), qint64(0));
}

void TestNoxTransferList::missingFileGivesEmptyLists()
{
    const Loaded loaded = load();
    QVERIFY(loaded.lists.downloads.isEmpty());
    QVERIFY(loaded.lists.uploads.isEmpty());
    QVERIFY(loaded.lists.finished.isEmpty());
    // No id is drawn when there is no file.
    QCOMPARE(m_nextId, 100);
}

void TestNoxTransferList::failedWriteKeepsThePreviousList()
{
    auto* kept = download(1, m_dir->filePath(QStringLiteral("kept.mp4")));
    kept->setState(NoxFileConvertInfo::Failed);
    m_lists.downloads.append(kept);
    QVERIFY(NoxTransferListFile::save(m_listPath, m_lists));
    const QByteArray before = readAll(m_listPath);
    QVERIFY(!before.isEmpty());

    // A list much longer than the file size limit: the write fails part-way, as on a full disk.
    for (int i = 0; i < 200; ++i)
        m_lists.downloads.append(download(10 + i, m_dir->filePath(QStringLiteral("f%1.mp4").arg(i))));
    // The current limit is saved so it can be put back.
    struct rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tight = old;
    // Room for the earlier list plus 512 bytes, far less than 201 records need, so the write runs
    // out part-way.
    tight.rlim_cur = rlim_t(before.size() + 512);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignored, the
    // write fails with an error instead. It is set before the limit is tightened.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool saved = NoxTransferListFile::save(m_listPath, m_lists);
    // Limit and handler are restored before any check, so a failing check cannot leave them in
    // force for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!saved);
    // The earlier list stays intact byte for byte, and exactly one file with that prefix remains,
    // so no half-written file is left beside it.
    QCOMPARE(readAll(m_listPath), before);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).filter(QStringLiteral("fileConvertData")).size(), 1);
}

void TestNoxTransferList::runningLineLoadsPausedAtThePartialFile()
{
    const QString local = m_dir->filePath(QStringLiteral("r.bin"));
    // The partial file sits beside the destination with .NoxDiskDownload appended; its 4321 bytes
    // decide the loaded haveRead.
    writeAll(local + QStringLiteral(".NoxDiskDownload"), QByteArray(4321, 'p'));
    const QString line = QStringLiteral(R"({"type":0,"state":1,"haveRead":10,"localPath":"%1","remotePath":"/r.bin",)"
                                        R"("fileName":"r.bin","fileType":4})").arg(local);
    writeAll(m_listPath, line.toUtf8() + '\n');
    const Loaded loaded = load();
    QCOMPARE(loaded.lists.downloads.size(), 1);
    // A line in state 1 with haveRead 10 loads as Paused at the partial file's size.
    QCOMPARE(loaded.lists.downloads.first()->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(loaded.lists.downloads.first()->haveRead(), qint64(4321));
}

void TestNoxTransferList::stateChangesAreWrittenSoonAndCoalesced()
{
    int writes = 0;
    // The writer calls this for the lists each time it writes, so writes counts the saves.
    NoxTransferListWriter writer(m_listPath, [&] {
        ++writes;
        return m_lists;
    });
    auto* record = download(1, m_dir->filePath(QStringLiteral("c.bin")));
    m_lists.downloads.append(record);
    // 50 changes in a row; the last, at i = 49, sets Failed.
    for (int i = 0; i < 50; ++i) {
        record->setState(i % 2 ? NoxFileConvertInfo::Failed : NoxFileConvertInfo::Waiting);
        writer.stateChanged();
    }
    // All 50 collapse into a single write within five state delays, and the file then carries the
    // last change's state.
    QTRY_COMPARE_WITH_TIMEOUT(writes, 1, 5 * NoxTransferListWriter::kStateDelayMs);
    QVERIFY(readAll(m_listPath).contains(R"("state":3)"));
    QVERIFY(writer.flush()); // nothing pending: no second write
    QCOMPARE(writes, 1);
}

void TestNoxTransferList::progressAloneWaitsButNeverDelaysAStateChange()
{
    int writes = 0;
    NoxTransferListWriter writer(m_listPath, [&] {
        ++writes;
        return m_lists;
    });
    writer.progressed();
    // Two state delays pass with only progress pending, and nothing is written.
    QTest::qWait(2 * NoxTransferListWriter::kStateDelayMs);
    QCOMPARE(writes, 0);
    writer.stateChanged();
    // The limit is below the progress delay, so the state change must be written without waiting
    // out the earlier progress.
    QTRY_COMPARE_WITH_TIMEOUT(writes, 1, NoxTransferListWriter::kProgressDelayMs - 500);
    writer.progressed();
    QVERIFY(writer.flush()); // pending progress is written on demand, as at exit
    QCOMPARE(writes, 2);
}

void TestNoxTransferList::killedWriterLeavesAWholeList()
{
    // A separate program that keeps rewriting a list in its work directory and prints "round N"
    // after each round.
    const QString victim = NoxTestHome::binary(QStringLiteral("nox_transferlist_victim"));
    QVERIFY2(QFileInfo::exists(victim), qPrintable(victim));
    // A few kill points spread over the victim's rounds; bench/ runs many more.
    for (const int rounds : {1, 9, 40, 123, 301}) {
        QTemporaryDir work;
        const QString list = work.filePath(QStringLiteral("fileConvertData.NoxInfo"));
        QProcess process;
        // The victim gets the list path and the directory for its own partial files.
        process.start(victim, {list, work.path()});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        // Reads until the line for the chosen round arrives, allowing 10 seconds between outputs.
        while (!out.contains(QByteArray("round ") + QByteArray::number(rounds) + '\n')) {
            QVERIFY2(process.waitForReadyRead(10000), "the victim stopped reporting");
            out += process.readAllStandardOutput();
        }
        process.kill(); // SIGKILL: no exit handler runs
        QVERIFY(process.waitForFinished());

        // Ids do not matter here, so each record gets 1; owner frees the records at the end of the
        // round.
        const auto loaded = NoxTransferListFile::load(list, [] { return 1; });
        Loaded owner;
        owner.lists = loaded;
        // At every kill point the list must load whole: three downloads and one upload, all
        // paused, each download at its partial file's size.
        QCOMPARE(loaded.downloads.size(), 3);
        QCOMPARE(loaded.uploads.size(), 1);
        for (const NoxFileDownloadInfo* record : loaded.downloads) {
            QCOMPARE(record->state(), int(NoxFileConvertInfo::Paused));
            QCOMPARE(record->haveRead(), QFileInfo(record->localPath() + ".NoxDiskDownload").size());
        }
        QCOMPARE(loaded.uploads.first()->state(), int(NoxFileConvertInfo::Paused));
        // Only the list itself and the victim's own files: no scratch file left behind that a
        // later start could mistake for the list.
        QCOMPARE(QDir(work.path()).entryList({QStringLiteral("fileConvertData*")}, QDir::Files).size(), 1);
    }
}

NOX_TEST_MAIN(TestNoxTransferList)
#include "tst_noxtransferlist.moc"
