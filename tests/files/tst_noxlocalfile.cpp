/*
 * Tests how NoxLocalFile classifies and splits local files. classOfSuffix maps a suffix to a file
 * class, and classify does the same for a path, treating a missing file by its suffix and an
 * existing folder as Folder. The constructor from a path reads name, suffix, size and modification
 * time from disk, while the constructor from saved values takes them as given and reclassifies
 * only when the saved class is missing.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxLocalFile.h"
#include "NoxTestHome.h"

class TestNoxLocalFile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void classOfSuffix_data();
    void classOfSuffix();
    void fromPath_data();
    void fromPath();
    void folder();
    void sizeBeyondFourGiB();
    void fromSaved_data();
    void fromSaved();

private:
    // One temporary folder serves the whole test case; initTestCase checks it once before any test
    // uses it.
    QTemporaryDir m_dir;
};

void TestNoxLocalFile::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestNoxLocalFile::classOfSuffix_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("fileType");

    using F = NoxAbstractFile;
    // Each row is a space-separated list of suffixes expected to share one class; the loop below
    // turns every suffix into its own test row.
    const struct
    {
        const char* suffixes;
        int fileType;
    } rows[] = {
        {"jpg jpeg png JPG", F::Image},
        {"mp4 3gp rmvb", F::Video},
        // wmv has always been audio here, whatever the public list says.
        {"mp3 wmv", F::Audio},
        {"doc docx", F::Word},
        {"ppt pptx pps pot", F::PowerPoint},
        {"xls xlsx xla xlc xlm xlt xlw", F::Excel},
        {"pdf PDF", F::Pdf},
        {"zip rar gz bz2", F::Archive},
        {"apk", F::AndroidPackage},
        {"txt asc", F::PlainText},
        {"htm html ico json 7z log flv aac amr", F::Other},
        // No suffix, or one the list does not know.
        {" nosuchsuffix", F::Other},
        // Types whose names only contain a media word or "rar" are no pictures or archives:
        // a disc image, an AppImage, a libtool library, a video link.
        {"iso dmg img appimage la gvp", F::Other},
    };
    for (const auto& row : rows) {
        // Splitting on spaces turns the leading space of " nosuchsuffix" into an empty suffix,
        // whose row is named "(empty)".
        for (const QString& suffix : QString::fromLatin1(row.suffixes).split(QLatin1Char(' ')))
            QTest::newRow(qPrintable(suffix.isEmpty() ? QStringLiteral("(empty)") : suffix)) << suffix << row.fileType;
    }
}

void TestNoxLocalFile::classOfSuffix()
{
    QFETCH(QString, suffix);
    QFETCH(int, fileType);

    QCOMPARE(NoxLocalFile::classOfSuffix(suffix), fileType);
    // The path of a file that does not exist is classified by its suffix alone.
    const QString path = m_dir.filePath(QStringLiteral("missing.") + suffix);
    // For the empty suffix the file name is "missing.", which ends in a dot, and it must still
    // come out as Other.
    QCOMPARE(NoxLocalFile::classify(path), suffix.isEmpty() ? int(NoxAbstractFile::Other) : fileType);
}

void TestNoxLocalFile::fromPath_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("fileType");

    using F = NoxAbstractFile;
    // "report.final.PDF" splits at the last dot into "report.final" and "PDF"; the suffix keeps
    // its case, yet the class is still Pdf.
    QTest::newRow("last dot splits, suffix lower-cased for lookup only") << "report.final.PDF"
                                                                         << "report.final"
                                                                         << "PDF" << int(F::Pdf);
    QTest::newRow("no suffix is other, still a file") << "README"
                                                      << "README"
                                                      << "" << int(F::Other);
    QTest::newRow("wmv shows as audio") << "clip.wmv"
                                        << "clip"
                                        << "wmv" << int(F::Audio);
    // A name ending in a dot keeps the dot and has an empty suffix.
    QTest::newRow("trailing dot stays in the name") << "notes."
                                                    << "notes."
                                                    << "" << int(F::Other);
    QTest::newRow("Chinese name") << "照片.jpeg"
                                  << "照片"
                                  << "jpeg" << int(F::Image);
    // A name that is only a dot and a suffix gives an empty name and suffix "txt", unlike
    // NoxRemoteFile, which keeps a dot file whole as its name.
    QTest::newRow("dot file") << ".txt"
                              << ""
                              << "txt" << int(F::PlainText);
}

void TestNoxLocalFile::fromPath()
{
    QFETCH(QString, fileName);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(int, fileType);

    const QString path = m_dir.filePath(fileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("12345"), qint64(5));
    // The file is reopened after writing so the modification time is set last; the fixed time in
    // milliseconds lets time() be compared exactly.
    file.close();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1500000000123);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    file.close();

    const NoxLocalFile local(path);
    // The path given is made absolute.
    QCOMPARE(local.path(), QFileInfo(path).absoluteFilePath());
    QCOMPARE(local.name(), name);
    QCOMPARE(local.suffix(), suffix);
    QCOMPARE(local.fileName(), fileName);
    QCOMPARE(local.fileType(), fileType);
    QVERIFY(local.isFile());
    QVERIFY(!local.isFolder());
    QCOMPARE(local.size(), qint64(5));
    QCOMPARE(local.time(), when.toMSecsSinceEpoch());
}

void TestNoxLocalFile::folder()
{
    // A folder is a folder whatever its name looks like.
    const QString path = m_dir.filePath(QStringLiteral("holiday.jpg"));
    // mkpath makes a folder named like a picture; being a folder wins over the ".jpg" suffix.
    QVERIFY(QDir().mkpath(path));

    const NoxLocalFile local(path);
    QCOMPARE(local.fileType(), int(NoxAbstractFile::Folder));
    QVERIFY(local.isFolder());
    QVERIFY(!local.isFile());
    QCOMPARE(NoxLocalFile::classify(path), int(NoxAbstractFile::Folder));
}

void TestNoxLocalFile::sizeBeyondFourGiB()
{
    // 5 << 30 is 5368709120, plus 7 is 5368709127, above 2^32 = 4294967296, so a size held in 32
    // bits would wrap.
    const qint64 size = (qint64(5) << 30) + 7;
    const QString path = m_dir.filePath(QStringLiteral("disk.mp4"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // resize makes a sparse file; where the file system refuses, the test is skipped, not failed.
    if (!file.resize(size))
        QSKIP("The temporary folder cannot hold a sparse file of 5 GiB");
    file.close();

    const NoxLocalFile local(path);
    QCOMPARE(local.size(), size);
    QVERIFY(local.isVideo());
    QVERIFY(file.remove());

    // After the file is removed, the saved-values constructor must keep the 64-bit size without
    // reading the disk.
    const NoxLocalFile saved(path, QStringLiteral("disk.mp4"), NoxAbstractFile::Video, size, 1);
    QCOMPARE(saved.size(), size);
}

void TestNoxLocalFile::fromSaved_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("savedType");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("fileType");

    using F = NoxAbstractFile;
    // A saved class is kept even when the suffix points to another class.
    QTest::newRow("saved class kept") << "a.b.txt" << int(F::Image) << "a.b"
                                      << "txt" << int(F::Image);
    QTest::newRow("no dot") << "Makefile" << int(F::Other) << "Makefile"
                            << "" << int(F::Other);
    QTest::newRow("trailing dot") << "notes." << int(F::Other) << "notes."
                                  << "" << int(F::Other);
    // A missing "fileType" reads as -1; the path is classified again instead.
    QTest::newRow("missing class") << "song.mp3" << -1 << "song"
                                   << "mp3" << int(F::Audio);
    // Bits outside kTypeMask are dropped, leaving Pdf and no other flags.
    QTest::newRow("class with foreign bits") << "x.pdf" << (int(F::Pdf) | 0x200) << "x"
                                             << "pdf" << int(F::Pdf);
}

void TestNoxLocalFile::fromSaved()
{
    QFETCH(QString, fileName);
    QFETCH(int, savedType);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(int, fileType);

    // The path does not exist and is kept exactly as given, not made absolute.
    const QString path = QStringLiteral("/nowhere/") + fileName;
    const NoxLocalFile local(path, fileName, savedType, 42, 99);
    QCOMPARE(local.path(), path);
    QCOMPARE(local.name(), name);
    QCOMPARE(local.suffix(), suffix);
    QCOMPARE(local.fileName(), fileName);
    QCOMPARE(local.fileType(), fileType);
    QCOMPARE(local.flags() & ~NoxAbstractFile::kTypeMask, 0);
    QCOMPARE(local.size(), qint64(42));
    QCOMPARE(local.time(), qint64(99));
}

NOX_TEST_GUILESS_MAIN(TestNoxLocalFile)
#include "tst_noxlocalfile.moc"
