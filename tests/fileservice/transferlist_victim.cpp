// Keeps a transfer list busy until it is killed: downloads grow their partial files, records
// change state, and the writer follows. Prints "ready" once the list is on disk, then one
// line per round.
#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxLocalFile.h"
#include "NoxRemoteFile.h"
#include "NoxTransferListWriter.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Exactly two arguments are expected, the list path and a working folder; any other count
    // exits with status 2.
    if (argc != 3)
        return 2;
    const QString listPath = QString::fromLocal8Bit(argv[1]);
    const QString work = QString::fromLocal8Bit(argv[2]);

    NoxTransferListFile::Lists lists;
    for (int i = 0; i < 3; ++i) {
        // The 1 << 24 passed here is the file size, 16 MiB, so the partial files written below
        // stay far from complete.
        auto* file = new NoxRemoteFile(QString(), QStringLiteral("/phone/file%1.bin").arg(i), NoxRemoteFile::WireImage,
                                       1 << 24, 0);
        auto* download = new NoxFileDownloadInfo(i + 1, 10001, 2, QStringLiteral("SIMPHONE0001"), file,
                                                 work + QStringLiteral("/file%1.bin").arg(i), 9);
        download->setState(NoxFileConvertInfo::Transferring);
        lists.downloads.append(download);
    }
    // The upload needs a real source file on disk, so 64 KiB of 's' bytes are written first.
    QFile source(work + QStringLiteral("/source.bin"));
    source.open(QIODevice::WriteOnly);
    source.write(QByteArray(1 << 16, 's'));
    source.close();
    auto* upload = new NoxFileUploadInfo(9, 10001, 2, QStringLiteral("SIMPHONE0001"), new NoxLocalFile(source.fileName()),
                                         QStringLiteral("/phone"), 1);
    upload->setState(NoxFileConvertInfo::Transferring);
    lists.uploads.append(upload);

    // The writer gets a getter that returns the current lists each time it is called, so later
    // changes to the records show up in the next write.
    NoxTransferListWriter writer(listPath, [&lists] { return lists; });
    // A failed first write exits with status 3; "ready" is printed only after the list is on disk
    // and is flushed at once, so a reader of the pipe sees it without delay.
    if (!writer.writeNow())
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);

    int round = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Round-robin over the three downloads: rounds 0, 1 and 2 pick file0, file1 and file2, and
        // round 3 picks file0 again.
        NoxFileDownloadInfo* download = lists.downloads[round % lists.downloads.size()];
        QFile partial(download->partialPath());
        if (partial.open(QIODevice::Append)) {
            // Each round appends 4 KiB filled with a letter that cycles through a to z, so the
            // partial file keeps growing.
            partial.write(QByteArray(4096, char('a' + round % 26)));
            partial.close();
        }
        upload->setConvertedSize(upload->convertedSize() + 1024);
        writer.progressed();
        // Every seventh round (0, 7, 14, ...) also flips one download between Transferring and
        // Waiting and reports a state change; progress is reported every round.
        if (round % 7 == 0) {
            download->setState(download->state() == NoxFileConvertInfo::Transferring ? NoxFileConvertInfo::Waiting
                                                                                     : NoxFileConvertInfo::Transferring);
            writer.stateChanged();
        }
        ++round;
        std::printf("round %d\n", round);
        std::fflush(stdout);
    });
    // A 2 ms timer keeps the writes frequent; nothing stops the loop, so the process runs until it
    // is killed.
    timer.start(2);
    return app.exec();
}
