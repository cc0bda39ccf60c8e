/*
 * Data-driven check of the shared folder table: folders_data lists paths with the display name and
 * priority each should have, and folders looks each path up through the one instance and checks
 * hasDisplayName, displayName with a fallback, and priority. An empty expected name stands for "no
 * entry", so the same rows cover both known folders and paths the table must not match.
 */
#include <QtTest>

#include "NoxAlbumFolderTable.h"
#include "NoxTestHome.h"

class TestNoxAlbumFolderTable : public QObject
{
    Q_OBJECT
private slots:
    void folders_data();
    void folders();
};

void TestNoxAlbumFolderTable::folders_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<int>("priority");

    QTest::newRow("DCIM") << "/DCIM" << QStringLiteral("相册") << 9;
    QTest::newRow("Camera") << "/Camera" << QStringLiteral("相机") << 10;
    QTest::newRow("Screenshots") << "/Screenshots" << QStringLiteral("截图") << 8;
    QTest::newRow("WeiXin") << "/WeiXin" << QStringLiteral("微信") << 0;
    QTest::newRow("QQ") << "/QQ" << QStringLiteral("QQ") << 0;
    QTest::newRow("Downloads") << "/Downloads" << QStringLiteral("系统下载") << 0;
    QTest::newRow("Documents") << "/Documents" << QStringLiteral("文档") << 0;
    QTest::newRow("UCDownloads") << "/UCDownloads" << QStringLiteral("UC下载") << 0;
    // A path can have a priority without a display name; -1 is the only negative priority among
    // the rows.
    QTest::newRow("all photos last") << QStringLiteral("/全部照片") << QString() << -1;
    // Keys are exact paths: no case folding, no trailing slash, no nesting.
    QTest::newRow("other case") << "/camera" << QString() << 0;
    QTest::newRow("trailing slash") << "/Camera/" << QString() << 0;
    QTest::newRow("nested") << "/DCIM/Camera" << QString() << 0;
    QTest::newRow("empty") << "" << QString() << 0;
}

void TestNoxAlbumFolderTable::folders()
{
    QFETCH(QString, path);
    QFETCH(QString, displayName);
    QFETCH(int, priority);

    const NoxAlbumFolderTable& table = NoxAlbumFolderTable::instance();
    // An empty expected name doubles as "not in the table", so hasDisplayName must be true exactly
    // when the row gives a name.
    QCOMPARE(table.hasDisplayName(path), !displayName.isEmpty());
    const QString fallback = QStringLiteral("as listed");
    // The fallback is non-empty so a returned fallback cannot be mistaken for an empty display
    // name.
    QCOMPARE(table.displayName(path, fallback), displayName.isEmpty() ? fallback : displayName);
    QCOMPARE(table.priority(path), priority);
}

NOX_TEST_GUILESS_MAIN(TestNoxAlbumFolderTable)
#include "tst_noxalbumfoldertable.moc"
