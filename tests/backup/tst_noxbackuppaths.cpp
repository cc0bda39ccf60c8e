/*
 * Tests the path rules for photo backups: where a phone's backup folder goes under a base folder,
 * how device and photo names become single path parts, how a free photo file name is picked, and
 * when a path counts as inside a folder. Each _data method supplies rows that its paired test
 * fetches with QFETCH. Each temporary folder is removed when its test returns, so every check on
 * disk starts from an empty folder.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxBackupPaths.h"
#include "NoxTestHome.h"
#include "NoxUtils.h"

class TestNoxBackupPaths : public QObject
{
    Q_OBJECT
private slots:
    void places();
    void photoFolderStaysInside_data();
    void photoFolderStaysInside();
    void newPhotoPath_data();
    void newPhotoPath();
    void isInside_data();
    void isInside();
};

void TestNoxBackupPaths::places()
{
    // photoFolder ends in the device name, a dash and the 32-digit MD5 hex of the id, so two
    // phones with the same name still get different folders.
    const QString id = QStringLiteral("phone-1");
    const QString folder = NoxBackupPaths::photoFolder(QStringLiteral("/data/photos"), QStringLiteral("小米 13"), id);
    QCOMPARE(folder, QStringLiteral("/data/photos/诺克优盘-相册备份/小米 13-") + NoxUtils::md5Hex(id));
    // A base folder ending in "/" gets no second one.
    QCOMPARE(NoxBackupPaths::photoFolder(QStringLiteral("/data/photos/"), QStringLiteral("小米 13"), id), folder);
    QCOMPARE(NoxUtils::md5Hex(id).size(), 32);

    // The database directory lies under the test home's data folder, not under the photo folder:
    // one level for the hash of the phone id, one for the hash of the photo folder, then a closing
    // slash. Because of that slash, databaseFile's plain append names a file inside the directory.
    const QString dir = NoxBackupPaths::databaseDir(id, folder);
    QCOMPARE(dir, NoxTestHome::current().dataDir() + QStringLiteral("/backup/") + NoxUtils::md5Hex(id) +
                      QLatin1Char('/') + NoxUtils::md5Hex(folder) + QLatin1Char('/'));
    QCOMPARE(NoxBackupPaths::databaseFile(dir), dir + QStringLiteral(".photoInfo.db"));
}

void TestNoxBackupPaths::photoFolderStaysInside_data()
{
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<QString>("safeName");

    QTest::newRow("plain") << "Pixel 7"
                           << "Pixel 7";
    QTest::newRow("parent") << ".."
                            << "_";
    QTest::newRow("current") << "."
                             << "_";
    QTest::newRow("climbing") << "../../etc"
                              << ".._.._etc";
    QTest::newRow("slash") << "/"
                           << "_";
    QTest::newRow("absolute") << "/home/user/x"
                              << "_home_user_x";
    QTest::newRow("backslashes") << "..\\..\\x"
                                 << ".._.._x";
    QTest::newRow("drive letter") << "C:"
                                  << "C_";
    QTest::newRow("drive path") << "C:\\Windows"
                                << "C__Windows";
    // The explicit length of 5 keeps the embedded NUL; without it the string would end at "..". In
    // the expected "..__x", the NUL and the slash each become one underscore.
    QTest::newRow("NUL cuts nothing") << QString::fromUtf16(u"..\u0000/x", 5) << "..__x";
    QTest::newRow("control characters") << "a\tb\nc"
                                        << "a_b_c";
    QTest::newRow("Windows refuses") << "a*b?c\"d<e>f|g"
                                     << "a_b_c_d_e_f_g";
    QTest::newRow("empty") << ""
                           << "_";
    QTest::newRow("blanks and dots") << " . . "
                                     << "_";
    QTest::newRow("trailing dot") << "name."
                                  << "name";
    // Reserved names get a leading underscore. The match ignores case and looks at the part before
    // a dot, as "com1.txt" shows, while a longer word such as "CONSOLE" is left alone.
    QTest::newRow("reserved name") << "CON"
                                   << "_CON";
    QTest::newRow("reserved with suffix") << "com1.txt"
                                          << "_com1.txt";
    QTest::newRow("not reserved") << "CONSOLE"
                                  << "CONSOLE";
    // Both cut rows come to 180 bytes in UTF-8: 60 characters of 3 bytes each, and 36 pairs of 1 +
    // 4 bytes. The second is 108 UTF-16 units and ends after a whole surrogate pair.
    QTest::newRow("long Chinese name is cut") << QString(300, QChar(0x624B)) << QString(60, QChar(0x624B));
    QTest::newRow("cut keeps surrogate pairs")
        << QString::fromUtf16(u"a\U0001F600").repeated(100) << QString::fromUtf16(u"a\U0001F600").repeated(36);
}

void TestNoxBackupPaths::photoFolderStaysInside()
{
    QFETCH(QString, deviceName);
    QFETCH(QString, safeName);

    QCOMPARE(NoxBackupPaths::safeFileName(deviceName), safeName);

    const QString id = QStringLiteral("AbC-9");
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = NoxBackupPaths::photoFolder(base.path(), deviceName, id);
    QCOMPARE(folder,
             base.path() + QStringLiteral("/诺克优盘-相册备份/") + safeName + QLatin1Char('-') + NoxUtils::md5Hex(id));
    // Whatever the phone is called, its photos go to exactly one folder below the backup folder.
    const QString backupFolder = base.path() + QStringLiteral("/诺克优盘-相册备份");
    QCOMPARE(QFileInfo(QDir::cleanPath(folder)).absolutePath(), backupFolder);
    QVERIFY(!folder.contains(QChar(0)));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFileInfo(folder).isDir());
    // Hidden is needed because names such as ".._.._etc" begin with a dot. Exactly one entry means
    // the name made no nested folders.
    QCOMPARE(QDir(backupFolder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
}

void TestNoxBackupPaths::newPhotoPath_data()
{
    QTest::addColumn<QString>("photoName");
    QTest::addColumn<QStringList>("expected");

    // Each expected name is created as a file in the test loop, so the next call finds it taken
    // and puts the next number before the suffix.
    QTest::newRow("suffix") << "IMG.jpg" << QStringList{"IMG.jpg", "IMG_1.jpg", "IMG_2.jpg"};
    QTest::newRow("no suffix, no dot") << "README" << QStringList{"README", "README_1", "README_2"};
    QTest::newRow("last dot") << "a.b.png" << QStringList{"a.b.png", "a.b_1.png"};
    QTest::newRow("climbing name stays inside")
        << "../../evil.jpg" << QStringList{".._.._evil.jpg", ".._.._evil_1.jpg"};
    // An empty name becomes "_", so the second candidate is "_" plus "_1", giving "__1".
    QTest::newRow("empty name") << "" << QStringList{"_", "__1"};
}

void TestNoxBackupPaths::newPhotoPath()
{
    QFETCH(QString, photoName);
    QFETCH(QStringList, expected);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    for (const QString& name : expected) {
        const QString path = NoxBackupPaths::newPhotoPath(folder.path(), photoName);
        QCOMPARE(path, folder.path() + QLatin1Char('/') + name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
}

void TestNoxBackupPaths::isInside_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");

    QTest::newRow("file") << "/p/f/a.jpg" << true;
    QTest::newRow("nested") << "/p/f/x/a.jpg" << true;
    QTest::newRow("the folder itself") << "/p/f" << false;
    QTest::newRow("the folder with slash") << "/p/f/" << false;
    // "/p/f2" starts with the text "/p/f" but is another folder, so the check has to compare whole
    // path components.
    QTest::newRow("sibling with the same start") << "/p/f2/a.jpg" << false;
    // Resolved, this path is "/p/a.jpg", which lies outside the folder.
    QTest::newRow("climbing out") << "/p/f/../a.jpg" << false;
    QTest::newRow("elsewhere") << "/etc/passwd" << false;
    QTest::newRow("empty") << "" << false;
}

void TestNoxBackupPaths::isInside()
{
    QFETCH(QString, path);
    QFETCH(bool, inside);
    QCOMPARE(NoxBackupPaths::isInside(path, QStringLiteral("/p/f")), inside);
}

NOX_TEST_GUILESS_MAIN(TestNoxBackupPaths)
#include "tst_noxbackuppaths.moc"
