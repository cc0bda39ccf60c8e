/*
 * Tests NoxRemoteFile and NoxRemoteCategory, built from phone listings or from saved entries. A
 * listing entry maps its wire type to a file class, strips trailing slashes from the path, and
 * splits the last part of the path into name and suffix, except for folders and names starting
 * with a dot. fromSaved takes a class already in our own numbering and parents the new object to
 * the given owner. A category entry is a folder at "/", named from its number when the number is
 * known.
 */
#include <QPointer>
#include <QtTest>

#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxTestHome.h"

class TestNoxRemoteFile : public QObject
{
    Q_OBJECT
private slots:
    void listingEntry_data();
    void listingEntry();
    void wireTypeClasses_data();
    void wireTypeClasses();
    void copyIsIndependent();
    void sizesBeyondFourGiB();
    void savedEntry_data();
    void savedEntry();
    void categoryNames_data();
    void categoryNames();
};

void TestNoxRemoteFile::listingEntry_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("wireType");
    QTest::addColumn<QString>("keptPath");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("fileType");

    using F = NoxAbstractFile;
    // Trailing slashes are stripped, and a folder's name is never split into a suffix.
    QTest::newRow("folder with trailing slash") << "/photos/" << 100 << "/photos"
                                                << "photos"
                                                << "" << int(F::Folder);
    // The top folder keeps its single slash and has an empty name.
    QTest::newRow("top stays /") << "/" << 100 << "/"
                                 << ""
                                 << "" << int(F::Folder);
    // Every trailing slash is removed, not just one.
    QTest::newRow("doubled trailing slashes") << "/a/y.jpg//" << 200 << "/a/y.jpg"
                                              << "y"
                                              << "jpg" << int(F::Image);
    QTest::newRow("folder keeps dots") << "/a/backup.old" << 100 << "/a/backup.old"
                                       << "backup.old"
                                       << "" << int(F::Folder);
    // A name starting with a dot is all name, with an empty suffix.
    QTest::newRow("dot file is a name") << "/home/.bashrc" << 500 << "/home/.bashrc"
                                        << ".bashrc"
                                        << "" << int(F::PlainText);
    QTest::newRow("last dot splits") << "/docs/report.final.PDF" << 504 << "/docs/report.final.PDF"
                                     << "report.final"
                                     << "PDF" << int(F::Pdf);
    QTest::newRow("trailing dot kept") << "/a/notes." << 500 << "/a/notes."
                                       << "notes."
                                       << "" << int(F::PlainText);
    // A dot in a parent folder does not count; only the last part of the path is split.
    QTest::newRow("dot in a folder only") << "/a.b/c" << 700 << "/a.b/c"
                                          << "c"
                                          << "" << int(F::UnknownFile);
    // With no slash the whole path is the file name.
    QTest::newRow("no folder part") << "IMG_1.jpg" << 200 << "IMG_1.jpg"
                                    << "IMG_1"
                                    << "jpg" << int(F::Image);
    QTest::newRow("unknown kind splits too") << "/x/data.bin" << 700 << "/x/data.bin"
                                             << "data"
                                             << "bin" << int(F::UnknownFile);
    QTest::newRow("Chinese name") << "/文档/报告.docx" << 501 << "/文档/报告.docx"
                                  << "报告"
                                  << "docx" << int(F::Word);
    // An empty path with wire type 0 gives empty parts and UnknownFile.
    QTest::newRow("empty path") << "" << 0 << ""
                                << ""
                                << "" << int(F::UnknownFile);
}

void TestNoxRemoteFile::listingEntry()
{
    QFETCH(QString, path);
    QFETCH(int, wireType);
    QFETCH(QString, keptPath);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(int, fileType);

    // Arguments are id, path, wire type, size and time.
    const NoxRemoteFile file(QStringLiteral("id-1"), path, wireType, 1234, 5678);
    QCOMPARE(file.path(), keptPath);
    QCOMPARE(file.name(), name);
    QCOMPARE(file.suffix(), suffix);
    QCOMPARE(file.fileType(), fileType);
    QCOMPARE(file.flags() & ~NoxAbstractFile::kTypeMask, 0);
    QCOMPARE(file.id(), QStringLiteral("id-1"));
    QCOMPARE(file.size(), qint64(1234));
    QCOMPARE(file.time(), qint64(5678));
    // The full name comes back whole: nothing of the name is lost in the split.
    const QString lastPart = keptPath.mid(keptPath.lastIndexOf(QLatin1Char('/')) + 1);
    QCOMPARE(file.fileName(), lastPart);
}

void TestNoxRemoteFile::wireTypeClasses_data()
{
    QTest::addColumn<int>("wireType");
    QTest::addColumn<int>("fileType");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("isImage");
    QTest::addColumn<bool>("isVideo");
    QTest::addColumn<bool>("isDocument");

    using F = NoxAbstractFile;
    // Wire types map by exact value: 100 to Folder, 200 to Image, 300 to Video, 400 to Audio, 500
    // to 504 to text and office types, 600 and 601 to archives, and every other value, 700
    // included, to UnknownFile.
    QTest::newRow("100 folder") << 100 << int(F::Folder) << true << false << false << false;
    QTest::newRow("200 image") << 200 << int(F::Image) << false << true << false << false;
    QTest::newRow("300 video") << 300 << int(F::Video) << false << false << true << false;
    QTest::newRow("400 audio") << 400 << int(F::Audio) << false << false << false << false;
    // isDocument is true for 500 to 504 only.
    QTest::newRow("500 text") << 500 << int(F::PlainText) << false << false << false << true;
    QTest::newRow("501 Word") << 501 << int(F::Word) << false << false << false << true;
    QTest::newRow("502 PowerPoint") << 502 << int(F::PowerPoint) << false << false << false << true;
    QTest::newRow("503 Excel") << 503 << int(F::Excel) << false << false << false << true;
    QTest::newRow("504 PDF") << 504 << int(F::Pdf) << false << false << false << true;
    QTest::newRow("600 archive") << 600 << int(F::Archive) << false << false << false << false;
    QTest::newRow("601 Android package") << 601 << int(F::AndroidPackage) << false << false << false << false;
    QTest::newRow("700 other") << 700 << int(F::UnknownFile) << false << false << false << false;
    QTest::newRow("0") << 0 << int(F::UnknownFile) << false << false << false << false;
    QTest::newRow("negative") << -100 << int(F::UnknownFile) << false << false << false << false;
    // 101 shows that only the exact listed values count.
    QTest::newRow("close to folder") << 101 << int(F::UnknownFile) << false << false << false << false;
}

void TestNoxRemoteFile::wireTypeClasses()
{
    QFETCH(int, wireType);
    QFETCH(int, fileType);
    QFETCH(bool, isFolder);
    QFETCH(bool, isImage);
    QFETCH(bool, isVideo);
    QFETCH(bool, isDocument);

    const NoxRemoteFile file(QString(), QStringLiteral("/x/entry"), wireType, 0, 0);
    QCOMPARE(file.fileType(), fileType);
    QCOMPARE(file.isFolder(), isFolder);
    // Every class but the folder counts as a file.
    QCOMPARE(file.isFile(), !isFolder);
    QCOMPARE(file.isImage(), isImage);
    QCOMPARE(file.isVideo(), isVideo);
    QCOMPARE(file.isDocument(), isDocument);
}

void TestNoxRemoteFile::copyIsIndependent()
{
    auto* original = new NoxRemoteFile(QStringLiteral("p9"), QStringLiteral("/a/clip.mp4"), 300, 99, 7);
    original->setChecked(true);
    QObject owner;
    // The copy gets its own parent and is checked after the original is deleted; the QPointer
    // would turn null if the copy had been destroyed with it.
    QPointer<NoxRemoteFile> copy = new NoxRemoteFile(*original, &owner);
    delete original;

    QVERIFY(copy);
    QCOMPARE(copy->parent(), &owner);
    QCOMPARE(copy->id(), QStringLiteral("p9"));
    QCOMPARE(copy->path(), QStringLiteral("/a/clip.mp4"));
    QCOMPARE(copy->fileName(), QStringLiteral("clip.mp4"));
    QVERIFY(copy->isVideo());
    QCOMPARE(copy->size(), qint64(99));
    QCOMPARE(copy->time(), qint64(7));
    // The checked state is copied along with the listing fields.
    QVERIFY(copy->isChecked());
}

void TestNoxRemoteFile::sizesBeyondFourGiB()
{
    // 6 << 30 plus 1 is 6442450945, and the time 1700000000123 ms is also above 2^32, so both
    // fields must be 64-bit.
    const qint64 size = (qint64(6) << 30) + 1;
    const qint64 time = 1700000000123;
    const NoxRemoteFile file(QString(), QStringLiteral("/movies/long.mkv"), 300, size, time);
    QCOMPARE(file.size(), size);
    QCOMPARE(file.time(), time);
    const NoxRemoteFile copy(file);
    QCOMPARE(copy.size(), size);

    NoxRemoteCategory card(11);
    // 100 << 30 is 107374182400 bytes, far beyond 32 bits.
    card.setUsedSize(qint64(100) << 30);
    card.setAvailableSize((qint64(27) << 30) + 5);
    QCOMPARE(card.usedSize(), qint64(100) << 30);
    QCOMPARE(card.availableSize(), (qint64(27) << 30) + 5);
}

void TestNoxRemoteFile::savedEntry_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("savedType");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("fileType");

    using F = NoxAbstractFile;
    // The saved class is used as it stands and is not read as a wire type.
    QTest::newRow("saved class, not the wire type") << "/a/IMG_2.JPG"
                                                    << "IMG_2.JPG" << int(F::Image) << "IMG_2"
                                                    << "JPG" << int(F::Image);
    QTest::newRow("saved folder keeps dots") << "/a/old.d"
                                             << "old.d" << int(F::Folder) << "old.d"
                                             << "" << int(F::Folder);
    // A local class such as Other is kept and not turned into UnknownFile.
    QTest::newRow("local class kept") << "/a/notes"
                                      << "notes" << int(F::Other) << "notes"
                                      << "" << int(F::Other);
    // A missing "fileType" reads as -1: no class of ours, so a file of unknown kind.
    QTest::newRow("missing class") << "/a/x.bin"
                                   << "x.bin" << -1 << "x"
                                   << "bin" << int(F::UnknownFile);
    // A value that is none of our classes also becomes UnknownFile.
    QTest::newRow("no class at all") << "/a/y.bin"
                                     << "y.bin" << 0x1FC << "y"
                                     << "bin" << int(F::UnknownFile);
    // With an empty file name the name comes from the path once its trailing slash is stripped, so
    // "/a/clip.mp4/" gives "clip" and "mp4".
    QTest::newRow("empty name taken from the path") << "/a/clip.mp4/"
                                                    << "" << int(F::Video) << "clip"
                                                    << "mp4" << int(F::Video);
}

void TestNoxRemoteFile::savedEntry()
{
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QFETCH(int, savedType);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(int, fileType);

    QObject owner;
    // The new file is a child of owner, which deletes it when the test returns.
    NoxRemoteFile* file = NoxRemoteFile::fromSaved(path, fileName, savedType, &owner);
    QCOMPARE(file->parent(), &owner);
    QCOMPARE(file->name(), name);
    QCOMPARE(file->suffix(), suffix);
    QCOMPARE(file->fileType(), fileType);
    QVERIFY(file->id().isEmpty());
    // Saved paths lose their trailing slashes as listing paths do.
    QVERIFY(!file->path().endsWith(QLatin1Char('/')));
}

void TestNoxRemoteFile::categoryNames_data()
{
    QTest::addColumn<int>("category");
    QTest::addColumn<QString>("received");
    QTest::addColumn<QString>("name");

    // Numbers 1, 2, 3, 9, 11 and 12 have fixed names that ignore whatever name was received.
    QTest::newRow("1") << 1 << "" << QStringLiteral("我的优盘");
    QTest::newRow("2") << 2 << "" << QStringLiteral("相册");
    QTest::newRow("3") << 3 << "" << QStringLiteral("手机相册");
    QTest::newRow("9") << 9 << "" << QStringLiteral("手机存储");
    QTest::newRow("11") << 11 << "" << QStringLiteral("SD卡");
    QTest::newRow("12") << 12 << "" << QStringLiteral("优盘");
    QTest::newRow("known number wins over a name") << 11 << "Card" << QStringLiteral("SD卡");
    // Any other number keeps the received name, and without one its name is empty.
    QTest::newRow("other number keeps its name") << 20 << "Cloud"
                                                 << "Cloud";
    QTest::newRow("other number without a name") << 5 << ""
                                                 << "";
}

void TestNoxRemoteFile::categoryNames()
{
    QFETCH(int, category);
    QFETCH(QString, received);
    QFETCH(QString, name);

    const NoxRemoteCategory entry(category, received);
    QCOMPARE(entry.category(), category);
    QCOMPARE(entry.name(), name);
    QCOMPARE(entry.fileName(), name);
    // Every category entry is a folder at "/", with its name also serving as its file name.
    QCOMPARE(entry.path(), QStringLiteral("/"));
    QVERIFY(entry.isFolder());
}

NOX_TEST_GUILESS_MAIN(TestNoxRemoteFile)
#include "tst_noxremotefile.moc"
