/*
 * Unit tests for the NoxUtils helpers: size and time formatting, MD5 and SHA-256 hex digests,
 * random digits and integers, path lists to and from JSON, parent-folder creation, replacing a
 * file with a finished download, the count badge and QR pictures, and checks of IPv4 literals and
 * port numbers. Each slot calls a helper directly and compares the result with fixed expectations.
 * The data-driven slots take their rows from the matching _data slot. dataDirFollowsDocuments
 * compares against the data folder of the current NoxTestHome.
 */
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <qrcodegen.hpp>

#include "NoxTestHome.h"
#include "NoxUtils.h"

class TestNoxUtils : public QObject
{
    Q_OBJECT
private slots:
    void formatSize_data();
    void formatSize();
    void formatTime();
    void hashes();
    void randomHelpers();
    void pathsJsonRoundTrip();
    void pathsJsonGarbage_data();
    void pathsJsonGarbage();
    void makeParentPath();
    void replaceFileKeepsDataSafe();
    void dataDirFollowsDocuments();
    void countBadge_data();
    void countBadge();
    void qrPixmapMatchesModules();
    void qrPixmapTooLong();
    void networkAddresses_data();
    void networkAddresses();
};

// Sizes are divided by 1024 per unit and shown with two decimals from KB up. Below 1024 the byte
// count is printed bare, and a negative size gives an empty string. GB is the largest unit, so 5
// TB is shown as 5 × 1024 = 5120.00GB.
void TestNoxUtils::formatSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-1) << QString();
    QTest::newRow("zero") << qint64(0) << "0B";
    QTest::newRow("below a KB") << qint64(1023) << "1023B";
    QTest::newRow("one KB") << qint64(1024) << "1.00KB";
    QTest::newRow("1.5 KB") << qint64(1536) << "1.50KB";
    QTest::newRow("1.5 MB") << qint64(1536) * 1024 << "1.50MB";
    QTest::newRow("2 GB") << qint64(2) * 1024 * 1024 * 1024 << "2.00GB";
    QTest::newRow("capped at GB") << qint64(5) * 1024 * 1024 * 1024 * 1024 << "5120.00GB";
}

void TestNoxUtils::formatSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(NoxUtils::formatSize(bytes), text);
}

void TestNoxUtils::formatTime()
{
    // A negative time gives an empty string.
    QCOMPARE(NoxUtils::formatTime(-1), QString());
    // The expected time is built as local time, so the check holds in any time zone the test runs
    // in. formatTime prints the milliseconds back as local year.month.day hours:minutes:seconds
    // with zero padding.
    const QDateTime local(QDate(2026, 1, 31), QTime(9, 5, 7));
    QCOMPARE(NoxUtils::formatTime(local.toMSecsSinceEpoch()), QStringLiteral("2026.01.31 09:05:07"));
}

void TestNoxUtils::hashes()
{
    QCOMPARE(NoxUtils::md5Hex(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(NoxUtils::md5Hex(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    QCOMPARE(NoxUtils::sha256Hex(QStringLiteral("abc")),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // UTF-8 bytes, not UTF-16.
    QCOMPARE(NoxUtils::md5Hex(QStringLiteral("优盘")),
             QString::fromLatin1(QCryptographicHash::hash(QStringLiteral("优盘").toUtf8(), QCryptographicHash::Md5).toHex()));
}

void TestNoxUtils::randomHelpers()
{
    // A count of zero or below yields an empty string rather than failing.
    QCOMPARE(NoxUtils::randomDigits(0), QString());
    QCOMPARE(NoxUtils::randomDigits(-3), QString());
    const QString digits = NoxUtils::randomDigits(8);
    QCOMPARE(digits.size(), 8);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{8}$")).match(digits).hasMatch());
    QCOMPARE(NoxUtils::randomInt(0), 0); // no division by zero
    // randomInt(n) must stay in [0, n): each of the 200 draws with n = 7 gives 0 to 6.
    for (int i = 0; i < 200; ++i) {
        const int v = NoxUtils::randomInt(7);
        QVERIFY(v >= 0 && v < 7);
    }
    // Keys made in the same millisecond must not repeat each other.
    QSet<QString> keys;
    for (int i = 0; i < 20; ++i)
        keys << NoxUtils::randomDigits(12);
    // This only asks that the 20 twelve-digit keys are not all the same; some repeats among them
    // are allowed.
    QVERIFY(keys.size() > 1);
}

void TestNoxUtils::pathsJsonRoundTrip()
{
    // The paths cover non-ASCII text, a space, a quote and a backslash that JSON must escape, and
    // an empty entry that must survive the round trip in its place.
    const QStringList paths{QStringLiteral("/我的优盘/a b.txt"), QStringLiteral("/x/\"quoted\"\\"), QString()};
    const QByteArray json = NoxUtils::pathsToJson(paths);
    // The encoded text is compact, with no line breaks, and is an object whose path array holds
    // the entries.
    QVERIFY(!json.contains('\n'));
    QVERIFY(json.startsWith("{\"path\":["));
    QCOMPARE(NoxUtils::pathsFromJson(json), paths);
    // An empty list encodes to text that decodes back to an empty list.
    QCOMPARE(NoxUtils::pathsFromJson(NoxUtils::pathsToJson({})), QStringList());
}

void TestNoxUtils::pathsJsonGarbage_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("paths");
    // Anything that is not an object with a path array gives an empty list. Inside the array only
    // string entries are kept, so 3 and null are dropped. An array holding invalid UTF-8 gives
    // nothing at all.
    QTest::newRow("empty") << QByteArray() << QStringList();
    QTest::newRow("not json") << QByteArray("path=/a") << QStringList();
    QTest::newRow("array") << QByteArray("[\"/a\"]") << QStringList();
    QTest::newRow("truncated") << QByteArray("{\"path\":[\"/a\"") << QStringList();
    QTest::newRow("path not array") << QByteArray("{\"path\":\"/a\"}") << QStringList();
    QTest::newRow("mixed entries") << QByteArray("{\"path\":[\"/a\",3,null,\"/b\"]}") << QStringList{"/a", "/b"};
    QTest::newRow("invalid utf8") << QByteArray("{\"path\":[\"\xff\xfe\"]}") << QStringList();
}

void TestNoxUtils::pathsJsonGarbage()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, paths);
    QCOMPARE(NoxUtils::pathsFromJson(input), paths);
}

void TestNoxUtils::makeParentPath()
{
    QTemporaryDir dir;
    // Only the folders before the last slash are made. The file itself is not created, and with a
    // trailing slash the last name, e, is not made either.
    NoxUtils::makeParentPath(dir.path() + QStringLiteral("/a/b/c/file.txt"));
    QVERIFY(QFileInfo(dir.path() + QStringLiteral("/a/b/c")).isDir());
    QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/a/b/c/file.txt")));
    NoxUtils::makeParentPath(dir.path() + QStringLiteral("/d/e/"));
    QVERIFY(QFileInfo(dir.path() + QStringLiteral("/d")).isDir());
    QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/d/e")));
}

static void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // QVERIFY inside this helper records the failure and returns from the helper only, so the
    // calling test goes on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

static QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A missing or unreadable file reads as an empty array, which fails any comparison with real
    // content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestNoxUtils::replaceFileKeepsDataSafe()
{
    QTemporaryDir dir;
    const QString target = dir.path() + QStringLiteral("/photo.jpg");
    const QString temp = target + QStringLiteral(".NoxDiskDownload");

    // An existing target is replaced by the finished download.
    writeFile(target, "old content");
    writeFile(temp, "new content");
    // On success the download takes the target's name and no longer exists under its own name.
    QVERIFY(NoxUtils::replaceFile(temp, target, QStringLiteral("7.NoxTmpName")));
    QCOMPARE(readAll(target), QByteArray("new content"));
    QVERIFY(!QFileInfo::exists(temp));

    // A missing download leaves the target as it was.
    QVERIFY(!NoxUtils::replaceFile(temp, target, QStringLiteral("8.NoxTmpName")));
    QCOMPARE(readAll(target), QByteArray("new content"));

    // A target that cannot be written to (its folder is gone) loses nothing of the download.
    writeFile(temp, "third");
    QVERIFY(!NoxUtils::replaceFile(temp, dir.path() + QStringLiteral("/missing/x.jpg"), QStringLiteral("9.NoxTmpName")));
    QCOMPARE(readAll(temp), QByteArray("third"));
}

void TestNoxUtils::dataDirFollowsDocuments()
{
    // The data folder must be the one the test home set up for this run.
    QCOMPARE(NoxUtils::dataDir(), NoxTestHome::current().dataDir());
}

void TestNoxUtils::countBadge_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("right"); // last red column
    QTest::addColumn<QString>("text");
    // The badge is 34 by 18 pixels. Up to two digits, the red shape spans columns 8 to 25. Three
    // characters widen it to columns 3 to 30. For 1001 it fills every column, 0 to 33, even though
    // 1000 and 1001 both read 999+.
    QTest::newRow("5") << 5 << 8 << 25 << "5";
    QTest::newRow("99") << 99 << 8 << 25 << "99";
    QTest::newRow("100") << 100 << 3 << 30 << "100";
    QTest::newRow("1000") << 1000 << 3 << 30 << "999+";
    QTest::newRow("1001") << 1001 << 0 << 33 << "999+";
}

void TestNoxUtils::countBadge()
{
    QFETCH(int, count);
    QFETCH(int, left);
    QFETCH(int, right);
    QFETCH(QString, text);
    QCOMPARE(NoxUtils::countBadgeText(count), text);

    const QImage image = NoxUtils::countBadge(count).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(34, 18));
    // The red shape (opaque, red dominant pixels in any row) spans the columns [left, right].
    int first = -1, last = -1;
    // The scan goes column by column and stops at the first matching pixel in each column. So
    // first and last end up as the leftmost and rightmost columns that hold any opaque red pixel.
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && c.red() > 200 && c.green() < 150) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    QCOMPARE(first, left);
    QCOMPARE(last, right);
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // a rounded corner, never painted
    // The text is drawn in white somewhere inside.
    bool white = false;
    // White text is searched for only within the red columns, so white pixels elsewhere do not
    // count.
    for (int x = left; x <= right && !white; ++x) {
        for (int yy = 0; yy < 18 && !white; ++yy) {
            const QColor c = image.pixelColor(x, yy);
            white = c.red() > 230 && c.green() > 230 && c.blue() > 230;
        }
    }
    QVERIFY(white);
}

void TestNoxUtils::qrPixmapMatchesModules()
{
    const QString text = QStringLiteral("{\"did\":\"Win_52:54:00:12:34:56\",\"dt\":0,\"ip\":\"10.77.0.1\",\"k\":\"4711\"}");
    const int size = 154;
    const QImage image = NoxUtils::qrPixmap(text, size).toImage();
    QCOMPARE(image.size(), QSize(size, size));
    // The expected modules come from the same library at medium error correction. The picture must
    // therefore use that level and the text's UTF-8 bytes.
    const auto code = qrcodegen::QrCode::encodeText(text.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int modules = code.getSize();
    // The module size is 154 divided by the module count, not rounded. For a 29-module code the
    // scale is about 5.31, and module 1's centre lands on pixel int(1.5 × 5.31) = 7.
    const double scale = double(size) / modules;
    // Every module's centre pixel has the module's colour; there is no quiet zone.
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            const QPoint centre(int((x + 0.5) * scale), int((y + 0.5) * scale));
            const bool dark = qGray(image.pixel(centre)) < 128;
            if (dark != code.getModule(x, y))
                QFAIL(qPrintable(QStringLiteral("module %1,%2 differs").arg(x).arg(y)));
        }
    }
    QVERIFY(code.getModule(0, 0)); // the finder pattern touches the picture's corner
    QVERIFY(qGray(image.pixel(0, 0)) < 128);
}

void TestNoxUtils::qrPixmapTooLong()
{
    // More than any QR version holds: a blank white picture, not a crash.
    const QImage image = NoxUtils::qrPixmap(QString(8000, QLatin1Char('x')), 50).toImage();
    QCOMPARE(image.size(), QSize(50, 50));
    // The centre of a blank picture is pure white, grey value 255.
    QCOMPARE(qGray(image.pixel(25, 25)), 255);
}

void TestNoxUtils::networkAddresses_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("literal");
    // Only four dot-separated decimal octets from 0 to 255, without leading zeros, count as a
    // literal. Anything around them, such as a port, path, sign or space, makes the check fail,
    // and so do non-ASCII digits.
    QTest::newRow("LAN address") << "192.168.1.20" << true;
    QTest::newRow("edges") << "0.0.0.0" << true;
    QTest::newRow("broadcast") << "255.255.255.255" << true;
    QTest::newRow("octet too large") << "10.0.0.256" << false;
    QTest::newRow("short form") << "10.1" << false;
    QTest::newRow("five parts") << "10.0.0.1.2" << false;
    QTest::newRow("leading zero") << "10.0.0.010" << false;
    QTest::newRow("userinfo") << "evil@10.0.0.1" << false;
    QTest::newRow("path") << "10.0.0.1/x" << false;
    QTest::newRow("fragment") << "10.0.0.1#" << false;
    QTest::newRow("port inside") << "10.0.0.1:80" << false;
    QTest::newRow("host name") << "phone.lan" << false;
    QTest::newRow("IPv6") << "::1" << false;
    QTest::newRow("spaces") << " 10.0.0.1" << false;
    QTest::newRow("sign") << "+10.0.0.1" << false;
    QTest::newRow("full-width digits") << QString::fromUtf8("１０.0.0.1") << false;
    QTest::newRow("empty") << "" << false;
}

void TestNoxUtils::networkAddresses()
{
    QFETCH(QString, ip);
    QFETCH(bool, literal);
    QCOMPARE(NoxUtils::isIpv4Literal(ip), literal);
    // Ports are usable from 1 to 65535; zero, negatives and values above 16 bits are not.
    QVERIFY(NoxUtils::isUsablePort(1) && NoxUtils::isUsablePort(65535));
    QVERIFY(!NoxUtils::isUsablePort(0) && !NoxUtils::isUsablePort(65536) && !NoxUtils::isUsablePort(-80));
}

NOX_TEST_MAIN(TestNoxUtils)
#include "tst_noxutils.moc"
