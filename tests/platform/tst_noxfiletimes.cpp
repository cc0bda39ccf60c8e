/*
 * Checks NoxUtils::setFileTime on a real file: the time it is given must come back from the file
 * system as both the modification time and the access time, even when only the owner may read the
 * file, and a path that does not exist must make the call report failure.
 */
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxTestHome.h"
#include "NoxUtils.h"

class TestNoxFileTimes : public QObject
{
    Q_OBJECT
private slots:
    void setsModificationAndAccess();
    void missingFile();
};

void TestNoxFileTimes::setsModificationAndAccess()
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/IMG_0001.jpg");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    // Only the owner's read bit is left, and setFileTime must still succeed on the file.
    QVERIFY(f.setPermissions(QFile::ReadOwner)); // a read-only backup copy still gets its time

    const QDateTime taken(QDate(2019, 7, 14), QTime(8, 30, 15), Qt::UTC);
    QVERIFY(NoxUtils::setFileTime(taken, path));
    const QFileInfo info(path);
    // Both times are compared in UTC, so the machine's local time zone cannot shift them.
    QCOMPARE(info.lastModified().toUTC(), taken);
    QCOMPARE(info.lastRead().toUTC(), taken);
}

void TestNoxFileTimes::missingFile()
{
    QVERIFY(!NoxUtils::setFileTime(QDateTime::currentDateTimeUtc(), QStringLiteral("/nonexistent/file")));
}

NOX_TEST_GUILESS_MAIN(TestNoxFileTimes)
#include "tst_noxfiletimes.moc"
