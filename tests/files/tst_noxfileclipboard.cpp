/*
 * Tests the file clipboard, which keeps one list of copied paths and one of cut paths for a single
 * source, a phone plus a category number. Copied paths can be pasted again and again, cut paths
 * only once. Either list is offered only to the phone that filled it. Copying from a different
 * phone or category empties both lists before adding.
 */
#include <QtTest>

#include "NoxFileClipboard.h"
#include "NoxRemoteFile.h"

class TestNoxFileClipboard : public QObject
{
    Q_OBJECT
private slots:
    void startsEmpty();
    void cutIsPastedOnce();
    void cutAskedForByAnotherPhoneStays();
    void copyOfferedToSamePhoneOnly_data();
    void copyOfferedToSamePhoneOnly();
    void pathAddedOnce();
    void clearEmptiesOneList();
    void anotherSourceStartsAfresh_data();
    void anotherSourceStartsAfresh();

private:
    // Arguments are id, path, wire type, size and time; the clipboard uses only the path.
    NoxRemoteFile m_photo{QString(), QStringLiteral("/DCIM/a.jpg"), NoxRemoteFile::WireImage, 10, 0};
    NoxRemoteFile m_folder{QString(), QStringLiteral("/Download"), NoxRemoteFile::WireFolder, 0, 0};
};

void TestNoxFileClipboard::startsEmpty()
{
    NoxFileClipboard clipboard;
    // A fresh clipboard reports category 1 before anything is copied.
    QCOMPARE(clipboard.category(), 1);
    QVERIFY(clipboard.nothingCopied(QString()));
    QVERIFY(clipboard.nothingCut(QString()));
    QVERIFY(clipboard.copiedFiles(QString()).isEmpty());
}

void TestNoxFileClipboard::cutIsPastedOnce()
{
    NoxFileClipboard clipboard;
    clipboard.cut(&m_photo, 2, "phone-1");
    clipboard.cut(&m_folder, 2, "phone-1");
    QVERIFY(!clipboard.nothingCut("phone-1"));
    // Paths come back in the order they were cut, and taking them empties the cut list.
    QCOMPARE(clipboard.cutFiles("phone-1"), QStringList({"/DCIM/a.jpg", "/Download"}));
    QVERIFY(clipboard.nothingCut("phone-1"));
    QVERIFY(clipboard.cutFiles("phone-1").isEmpty());
}

void TestNoxFileClipboard::cutAskedForByAnotherPhoneStays()
{
    NoxFileClipboard clipboard;
    clipboard.cut(&m_photo, 2, "phone-1");
    // Asking from another phone gives nothing and leaves phone-1's cut list intact.
    QVERIFY(clipboard.cutFiles("phone-2").isEmpty());
    QVERIFY(clipboard.nothingCut("phone-2"));
    QCOMPARE(clipboard.cutFiles("phone-1"), QStringList({"/DCIM/a.jpg"}));
}

void TestNoxFileClipboard::copyOfferedToSamePhoneOnly_data()
{
    QTest::addColumn<QString>("askingPhone");
    QTest::addColumn<bool>("offered");

    QTest::newRow("same phone") << "Phone-1" << true;
    // The phone comparison ignores case.
    QTest::newRow("same phone, other case") << "PHONE-1" << true;
    QTest::newRow("other phone") << "Phone-2" << false;
    // An empty phone never matches the source.
    QTest::newRow("no phone") << QString() << false;
}

void TestNoxFileClipboard::copyOfferedToSamePhoneOnly()
{
    QFETCH(QString, askingPhone);
    QFETCH(bool, offered);

    NoxFileClipboard clipboard;
    clipboard.copy(&m_photo, 3, "Phone-1");
    QCOMPARE(clipboard.nothingCopied(askingPhone), !offered);
    const QStringList expected = offered ? QStringList({"/DCIM/a.jpg"}) : QStringList();
    QCOMPARE(clipboard.copiedFiles(askingPhone), expected);
    // A copy can be pasted again.
    QCOMPARE(clipboard.copiedFiles(askingPhone), expected);
    QCOMPARE(clipboard.category(), 3);
}

void TestNoxFileClipboard::pathAddedOnce()
{
    NoxFileClipboard clipboard;
    NoxRemoteFile again(m_photo);
    clipboard.copy(&m_photo, 2, "phone-1");
    // A second file with the same path and a null file both add nothing.
    clipboard.copy(&again, 2, "phone-1");
    clipboard.copy(nullptr, 2, "phone-1");
    QCOMPARE(clipboard.copiedFiles("phone-1"), QStringList({"/DCIM/a.jpg"}));
}

void TestNoxFileClipboard::clearEmptiesOneList()
{
    NoxFileClipboard clipboard;
    clipboard.copy(&m_photo, 2, "phone-1");
    clipboard.cut(&m_folder, 2, "phone-1");
    // Each clear empties only its own list.
    clipboard.clearCopy();
    QVERIFY(clipboard.nothingCopied("phone-1"));
    QVERIFY(!clipboard.nothingCut("phone-1"));
    clipboard.clearCut();
    QVERIFY(clipboard.nothingCut("phone-1"));
}

void TestNoxFileClipboard::anotherSourceStartsAfresh_data()
{
    QTest::addColumn<QString>("secondPhone");
    QTest::addColumn<int>("secondCategory");

    QTest::newRow("other phone") << "phone-2" << 2;
    QTest::newRow("other category") << "phone-1" << 4;
}

void TestNoxFileClipboard::anotherSourceStartsAfresh()
{
    QFETCH(QString, secondPhone);
    QFETCH(int, secondCategory);

    // Paths of the first source would be pasted as if they were of the second.
    NoxFileClipboard clipboard;
    clipboard.copy(&m_photo, 2, "phone-1");
    clipboard.cut(&m_photo, 2, "phone-1");
    // The second copy comes from another phone or another category, so both lists of the first
    // source are dropped first.
    clipboard.copy(&m_folder, secondCategory, secondPhone);
    QCOMPARE(clipboard.copiedFiles(secondPhone), QStringList({"/Download"}));
    QVERIFY(clipboard.nothingCut(secondPhone));
    // In the "other category" row the phone is still phone-1, and its copy list now holds the new
    // path, hence the alternative.
    QVERIFY(clipboard.nothingCopied("phone-1") || secondPhone == "phone-1");
    QCOMPARE(clipboard.category(), secondCategory);
}

QTEST_GUILESS_MAIN(TestNoxFileClipboard)
#include "tst_noxfileclipboard.moc"
