/*
 * Builds the paths of photo backups. Photo folders sit under a base folder, one per device, and
 * databases sit under the data directory, keyed by hashes of the device id and the photo folder.
 * Names from a phone pass through safeFileName before any path is made of them. photoFolder and
 * newPhotoPath both rely on its rules (no separators, never empty, bounded length), so each name
 * they add stays one path component.
 */
#include "NoxBackupPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "NoxUtils.h"

namespace {

const QString kBackupFolderName = QStringLiteral("诺克优盘-相册备份");
const QString kDatabaseFileName = QStringLiteral(".photoInfo.db");
// File systems allow 255 bytes per name; leave room for "_n" and the device id's hash.
constexpr int kMaxNameBytes = 180;

// Tests only the part before the first dot, trimmed and upper-cased, so "con.txt" and " Nul "
// match. COM and LPT match only with one digit from 1 to 9: "COM1.jpg" matches, "COM10" and "COM0"
// do not.
bool isReservedOnWindows(const QString& name)
{
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QStringList reserved = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                         QStringLiteral("NUL")};
    if (reserved.contains(stem))
        return true;
    return stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
           stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}

} // namespace

QString NoxBackupPaths::backupRoot()
{
    return NoxUtils::dataDir() + QStringLiteral("/backup/");
}

// A slash is added only when missing, so "D:/x" and "D:/x/" give the same folder. The hash of the
// device id keeps two phones of the same name apart.
QString NoxBackupPaths::photoFolder(const QString& baseFolder, const QString& deviceName, const QString& deviceId)
{
    QString folder = baseFolder;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + kBackupFolderName + QLatin1Char('/') + safeFileName(deviceName) + QLatin1Char('-') +
           NoxUtils::md5Hex(deviceId);
}

QString NoxBackupPaths::databaseDir(const QString& deviceId, const QString& photoFolder)
{
    // Both parts are hashed, so each pair of device and photo folder gets its own database folder,
    // whatever characters the photo folder path holds.
    return backupRoot() + NoxUtils::md5Hex(deviceId) + QLatin1Char('/') + NoxUtils::md5Hex(photoFolder) +
           QLatin1Char('/');
}

QString NoxBackupPaths::databaseFile(const QString& databaseDir)
{
    return databaseDir + kDatabaseFileName;
}

QString NoxBackupPaths::safeFileName(const QString& name)
{
    static const QString refused = QStringLiteral("/\\:*?\"<>|");
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        const ushort code = c.unicode();
        safe += (code < 0x20 || code == 0x7F || refused.contains(c)) ? QLatin1Char('_') : c;
    }
    // Windows drops trailing dots and blanks, which would turn "a." into another name and
    // ".." into the parent folder.
    while (!safe.isEmpty() && (safe.endsWith(QLatin1Char('.')) || safe.endsWith(QLatin1Char(' '))))
        safe.chop(1);
    // Runs after trimming, so "con ." first loses its dot and blank, becoming "con", and then
    // becomes "_con".
    if (isReservedOnWindows(safe))
        safe.prepend(QLatin1Char('_'));
    // The limit counts UTF-8 bytes, not characters: a name of 100 CJK characters is 300 bytes and
    // keeps its first 60 (180 bytes).
    if (safe.toUtf8().size() > kMaxNameBytes) {
        // Cut whole characters, keeping surrogate pairs together.
        int bytes = 0;
        int keep = 0;
        while (keep < safe.size()) {
            // A high surrogate followed by another character is taken as one 2-unit step, so an
            // emoji is never split into half a pair.
            const int step = safe.at(keep).isHighSurrogate() && keep + 1 < safe.size() ? 2 : 1;
            const int size = safe.mid(keep, step).toUtf8().size();
            if (bytes + size > kMaxNameBytes)
                break;
            bytes += size;
            keep += step;
        }
        safe.truncate(keep);
    }
    // Reached for an empty input or one of only dots and blanks, such as ".." or "  ".
    if (safe.isEmpty())
        safe = QStringLiteral("_");
    return safe;
}

QString NoxBackupPaths::newPhotoPath(const QString& photoFolder, const QString& photoName)
{
    const QString name = safeFileName(photoName);
    const QString folder = photoFolder.endsWith(QLatin1Char('/')) ? photoFolder : photoFolder + QLatin1Char('/');
    QString path = folder + name;
    // The suffix comes from the safe name, and completeBaseName keeps everything before the last
    // dot, so "a.b.jpg" is followed by "a.b_1.jpg", then "a.b_2.jpg".
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    // Counts up from 1 until no file exists at the path. A name without a suffix gets no dot:
    // "README", then "README_1".
    for (int n = 1; QFileInfo::exists(path); ++n) {
        path = folder + base + QLatin1Char('_') + QString::number(n);
        if (!suffix.isEmpty())
            path += QLatin1Char('.') + suffix;
    }
    return path;
}

bool NoxBackupPaths::isInside(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    // A relative path resolves against the folder, and cleanPath folds "." and "..", so
    // "a/../../x" ends outside and gives false. The slash added in the prefix test keeps
    // "/photos2/x" from counting as inside "/photos". The folder itself gives false.
    const QString cleanFolder = QDir::cleanPath(QDir(folder).absolutePath());
    const QString cleanPath = QDir::cleanPath(QDir(folder).absoluteFilePath(path));
    return cleanPath.startsWith(cleanFolder + QLatin1Char('/')) && cleanPath.size() > cleanFolder.size() + 1;
}
