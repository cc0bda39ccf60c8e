#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QStringList>

// Helpers shared by every subsystem.
namespace NoxUtils {

// The user's Documents folder followed by "/NoxDisk"; "/dump/" and "/uar/" live below it.
QString dataDir();
void makePath(const QString& path);
void makeParentPath(const QString& path);

int randomInt(int n);
QString randomDigits(int n);
qint64 currentMSecs();

QString formatTime(qint64 msecs);
QString formatSize(qint64 bytes);

QString localIp();
QString localMac();

// Addresses that arrive from the network end up in URLs: only a dotted-quad IPv4 literal
// (no host names, no other characters) and a port in 1..65535 are taken.
bool isIpv4Literal(const QString& text);
bool isUsablePort(int port);

QString md5Hex(const QString& text);
QString sha256Hex(const QString& text);

QByteArray pathsToJson(const QStringList& paths);
QStringList pathsFromJson(const QByteArray& json);
QByteArray jsonBytes(const QJsonObject& object);
QString jsonString(const QJsonObject& object);

QString readFile(const QString& path);
bool removeDirRecursive(const QString& path);
bool replaceFile(const QString& tempPath, const QString& targetPath, const QString& scratchName);
bool setFileTime(const QDateTime& time, const QString& path);
void openLocalFile(const QString& path);
void openWebUrl(const QString& url);
void sleepMs(int msecs);
QRect screenRect();

QPixmap countBadge(int count);
QPixmap roundPixmap(const QPixmap& pixmap);
QPixmap fadePixmap(const QPixmap& pixmap, qreal alpha);
QPixmap qrPixmap(const QString& text, int size);

// Geometry of the count badge's red shape for a count (x and width; y 0, height 18).
QRect countBadgeShape(int count);
QString countBadgeText(int count);

} // namespace NoxUtils
