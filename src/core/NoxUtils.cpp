/*
 * Gathers stand-alone helpers used across the program: the data folder and path creation, random
 * values from the system-seeded generator, time and size formatting, local address lookup
 * delegated to NoxNetworkInterfaces, hashing, JSON packing of path lists, file replacement and
 * file times, opening things on the desktop, and painting badges, round and faded pictures and QR
 * codes. Most functions stand alone. The exceptions are jsonString and pathsToJson, which build on
 * jsonBytes, and countBadge, which draws countBadgeShape's rectangle and countBadgeText's label on
 * one canvas sized by the badge constants below.
 */
#include "NoxUtils.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <qrcodegen.hpp>

#include "NoxFileTimes.h"
#include "NoxNetworkInterfaces.h"

namespace {

// Badge canvas size in pixels; every shape from countBadgeShape fits inside it, and a radius of
// half the height makes the shape's ends fully round.
constexpr int kBadgeWidth = 34;
constexpr int kBadgeHeight = 18;
constexpr int kBadgeRadius = 9;
constexpr int kBadgeOverflow = 1000; // from here on the badge reads "999+"
const char kBadgeColor[] = "#f75555";

} // namespace

QString NoxUtils::dataDir()
{
    // Only builds the path; nothing on disk is created here, so callers use makePath before
    // writing below it.
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/NoxDisk");
}

void NoxUtils::makePath(const QString& path)
{
    // An existing path, whether folder or file, is left alone; mkpath creates every missing level,
    // and a failure is not reported.
    if (!QFileInfo::exists(path))
        QDir().mkpath(path);
}

void NoxUtils::makeParentPath(const QString& path)
{
    QString p = path;
    // A trailing slash is dropped first, so "a/b/" yields parent "a" rather than "a/b".
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const int cut = p.lastIndexOf(QLatin1Char('/'));
    // No slash, or only a leading one as in "/x", leaves no parent to create; for "/data/x.txt"
    // cut is 5 and "/data" is made.
    if (cut <= 0)
        return;
    makePath(p.left(cut));
}

// The random helpers draw from the system-seeded generator: their results feed connection
// keys, so they must not be predictable from the clock.
int NoxUtils::randomInt(int n)
{
    // bounded needs a positive bound, so non-positive n returns 0; otherwise the result lies in
    // 0..n-1.
    if (n < 1)
        return 0;
    return int(QRandomGenerator::global()->bounded(n));
}

QString NoxUtils::randomDigits(int n)
{
    QString digits;
    // Each character is an independent digit 0..9, so leading zeros occur, and n <= 0 gives an
    // empty string.
    for (int i = 0; i < n; ++i)
        digits += QChar(u'0' + QRandomGenerator::global()->bounded(10));
    return digits;
}

qint64 NoxUtils::currentMSecs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString NoxUtils::formatTime(qint64 msecs)
{
    // Negative times give an empty string rather than a pre-epoch date; the rest are shown in
    // local time.
    if (msecs < 0)
        return QString();
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("yyyy.MM.dd HH:mm:ss"));
}

QString NoxUtils::formatSize(qint64 bytes)
{
    if (bytes < 0)
        return QString();
    if (bytes < 1024)
        return QString::number(bytes) + QLatin1Char('B');
    static const char* const units[] = {"KB", "MB", "GB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // Divides until below 1024 or at GB: 1536 gives "1.50KB", 5,000,000,000 goes 4882812.5 KB,
    // 4768.37 MB, "4.66GB", and 2 TiB stays "2048.00GB".
    while (value >= 1024.0 && unit < 2) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 2) + QLatin1String(units[unit]);
}

QString NoxUtils::localIp()
{
    // Both address helpers enumerate the system interfaces afresh on each call and let
    // NoxNetworkInterfaces pick one.
    return NoxNetworkInterfaces::chooseIp(NoxNetworkInterfaces::systemInterfaces());
}

QString NoxUtils::localMac()
{
    return NoxNetworkInterfaces::chooseMac(NoxNetworkInterfaces::systemInterfaces());
}

QString NoxUtils::md5Hex(const QString& text)
{
    // Hashes the UTF-8 bytes and returns lowercase hex: 32 characters for MD5, 64 for SHA-256.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString NoxUtils::sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray NoxUtils::pathsToJson(const QStringList& paths)
{
    QJsonObject object;
    // Produces e.g. {"path":["a","b"]}, the shape pathsFromJson reads back.
    object.insert(QStringLiteral("path"), QJsonArray::fromStringList(paths));
    return jsonBytes(object);
}

QStringList NoxUtils::pathsFromJson(const QByteArray& json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    // Malformed JSON or a non-object top level gives an empty list; a missing or non-array "path"
    // also gives empty, and non-string entries are skipped instead of failing the whole list.
    if (!doc.isObject())
        return {};
    QStringList paths;
    const QJsonArray array = doc.object().value(QStringLiteral("path")).toArray();
    for (const QJsonValue& value : array) {
        if (value.isString())
            paths << value.toString();
    }
    return paths;
}

QByteArray NoxUtils::jsonBytes(const QJsonObject& object)
{
    // Compact form carries no indentation or newlines.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString NoxUtils::jsonString(const QJsonObject& object)
{
    return QString::fromUtf8(jsonBytes(object));
}

QString NoxUtils::readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives the same empty string as an empty file; content is
    // decoded as UTF-8.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

bool NoxUtils::removeDirRecursive(const QString& path)
{
    QDir dir(path);
    // False both when the directory is missing and when removal fails, so callers cannot tell the
    // two apart.
    return dir.exists() && dir.removeRecursively();
}

bool NoxUtils::replaceFile(const QString& tempPath, const QString& targetPath, const QString& scratchName)
{
    // A finished download replaces its target in one step: rename() swaps the file in
    // atomically, so the old content stays whole until the new one is in place. The scratch
    // name is only needed where an open target cannot be replaced directly.
    Q_UNUSED(scratchName)
    if (!QFileInfo(tempPath).isFile())
        return false;
    // On success the temp file has been moved over the target and no longer exists under its old
    // name.
    if (std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(targetPath).constData()) == 0)
        return true;
    // Any error other than a cross-device move, such as permissions or a missing folder, fails at
    // once with both files untouched by the rename.
    if (errno != EXDEV)
        return false;
    // Different file systems: copy beside the target first, then swap it in.
    const QString beside = targetPath + QStringLiteral(".NoxReplace");
    // A leftover copy from an earlier attempt is cleared because QFile::copy will not overwrite an
    // existing file.
    QFile::remove(beside);
    if (!QFile::copy(tempPath, beside))
        return false;
    // The copy lives on the target's file system, so this rename stays on one device; if it still
    // fails the copy is removed and the temp file is kept.
    if (std::rename(QFile::encodeName(beside).constData(), QFile::encodeName(targetPath).constData()) != 0) {
        QFile::remove(beside);
        return false;
    }
    // The temp file goes only after the target holds the new content; a failed removal is not
    // reported.
    QFile::remove(tempPath);
    return true;
}

bool NoxUtils::setFileTime(const QDateTime& time, const QString& path)
{
    // Forwards with the arguments in NoxFileTimes' order, path first.
    return NoxFileTimes::setFileTime(path, time);
}

void NoxUtils::openLocalFile(const QString& path)
{
    // A missing file is ignored; whether the desktop managed to open an existing one is not
    // reported.
    if (QFileInfo::exists(path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void NoxUtils::openWebUrl(const QString& url)
{
    // The prefix test admits both http and https URLs, and any other text beginning with "http".
    if (url.startsWith(QLatin1String("http")))
        QDesktopServices::openUrl(QUrl(url));
}

void NoxUtils::sleepMs(int msecs)
{
    // A nested event loop waits instead of blocking the thread, so timers and signals keep being
    // delivered meanwhile and slots may run re-entrantly during the call.
    QEventLoop loop;
    QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
    loop.exec();
}

QRect NoxUtils::screenRect()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen an empty rect is returned.
    return screen ? screen->geometry() : QRect();
}

QString NoxUtils::countBadgeText(int count)
{
    // Counts up to 999 print as numbers; 1000 and above read "999+".
    return count >= kBadgeOverflow ? QStringLiteral("999+") : QString::number(count);
}

QRect NoxUtils::countBadgeShape(int count)
{
    // Widths are centred in the 34-pixel canvas: 18 wide at x 8 (8+18+8), 28 wide at x 3 (3+28+3),
    // and the full 34 above kBadgeOverflow.
    if (count <= 99)
        return QRect(8, 0, 18, kBadgeHeight);
    if (count <= kBadgeOverflow)
        return QRect(3, 0, 28, kBadgeHeight);
    return QRect(0, 0, kBadgeWidth, kBadgeHeight);
}

QPixmap NoxUtils::countBadge(int count)
{
    // The canvas starts transparent so only the red shape and the white text show; the text is
    // centred on the whole canvas, not on the shape.
    QPixmap pixmap(kBadgeWidth, kBadgeHeight);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QLatin1String(kBadgeColor)));
    painter.drawRoundedRect(countBadgeShape(count), kBadgeRadius, kBadgeRadius);
    QFont font(QStringLiteral("Microsoft Yahei"));
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, kBadgeWidth, kBadgeHeight), Qt::AlignCenter, countBadgeText(count));
    return pixmap;
}

QPixmap NoxUtils::roundPixmap(const QPixmap& pixmap)
{
    if (pixmap.isNull())
        return pixmap;
    // Uses the centred square of the source: for 100x60 the side is 60 and the source rect starts
    // at x 20, cutting equal margins left and right before clipping to a circle.
    const int side = qMin(pixmap.width(), pixmap.height());
    QPixmap result(side, side);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addEllipse(0, 0, side, side);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, pixmap, (pixmap.width() - side) / 2, (pixmap.height() - side) / 2, side, side);
    return result;
}

QPixmap NoxUtils::fadePixmap(const QPixmap& pixmap, qreal alpha)
{
    if (pixmap.isNull())
        return pixmap;
    // Paints the source at the given opacity onto a transparent canvas of the same size; alpha 0.5
    // halves every pixel's opacity, including already translucent ones.
    QPixmap result(pixmap.size());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setOpacity(alpha);
    painter.drawPixmap(0, 0, pixmap);
    return result;
}

QPixmap NoxUtils::qrPixmap(const QString& text, int size)
{
    const QByteArray utf8 = text.toUtf8();
    // The canvas is white before encoding so a failure still returns a blank picture of the
    // requested size.
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::white);
    std::optional<qrcodegen::QrCode> code;
    try {
        code = qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
    } catch (const std::exception&) {
        return pixmap; // too long for any QR version: a blank picture
    }
    const int modules = code->getSize();
    // Each module gets size/modules pixels, possibly fractional: a 25-module code at 200 pixels
    // gives 8 per module. No quiet border is added around the code.
    const double scale = modules > 0 ? double(size) / modules : 1.0;
    QPainter painter(&pixmap);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (code->getModule(x, y))
                painter.drawRect(QRectF(x * scale, y * scale, scale, scale));
        }
    }
    return pixmap;
}

bool NoxUtils::isIpv4Literal(const QString& text)
{
    // Exactly four dot-separated parts are needed, so "1.2.3" and "1.2.3.4." (five parts, the last
    // empty) are rejected.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        // No leading zeros: some parsers read them as octal.
        if (part.size() > 1 && part.at(0) == QLatin1Char('0'))
            return false;
        // At most three digits reach this loop, so the value stays at or below 999 without
        // overflow; "256" parses to 256 and is rejected below, "255" passes, and non-ASCII digits
        // fail the range test.
        int value = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return false;
    }
    return true;
}

bool NoxUtils::isUsablePort(int port)
{
    // Port 0 is excluded along with anything outside the 16-bit range.
    return port >= 1 && port <= 65535;
}
