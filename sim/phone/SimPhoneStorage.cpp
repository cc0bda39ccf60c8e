/*
 * Maps the phone's storage onto folders under a local root: each path category is a numbered
 * folder, and the album category is a folder holding one folder per album. resolve turns a phone
 * path into a local path in two steps: it checks the spelling, then canonicalizes the nearest part
 * of the target that exists to confirm it stays under the category folder. phonePath reverses the
 * mapping by cutting off the folder prefix. Albums and photos are read from disk on every call,
 * and their ids are hashes of their names, so they stay the same across restarts. The object holds
 * nothing but the absolute root; resolve can only succeed once prepare (or something else) has
 * created the category folders.
 */
#include "SimPhoneStorage.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QHash>

namespace {

// The photo library's folder under the root; each album is a direct subfolder of it.
const QString kAlbumsFolder = QStringLiteral("albums");

// Both paths must already be canonical. The added '/' keeps sibling folders apart: with base
// "/r/1", "/r/12/x" does not start with "/r/1/" and counts as outside.
bool isInside(const QString& canonicalPath, const QString& canonicalBase)
{
    return canonicalPath == canonicalBase || canonicalPath.startsWith(canonicalBase + QLatin1Char('/'));
}

// Matches a part that starts with a letter and a colon, as in "C:" or "d:notes"; resolve refuses
// any such part.
bool isDriveLike(const QString& part)
{
    return part.size() >= 2 && part.at(1) == QLatin1Char(':') && part.at(0).isLetter();
}

} // namespace

// Built once. Its order sets the order in which prepare creates folders and categories() probes
// them. The album category 2 is not in this list; it is handled through albumsDir().
const QList<int>& SimPhoneStorage::pathCategories()
{
    static const QList<int> categories = {1, 3, 9, 11, 12};
    return categories;
}

// The root is made absolute against the working directory at construction, and every derived
// folder inherits it, so later directory changes do not move the storage.
SimPhoneStorage::SimPhoneStorage(const QString& root) : m_root(QDir(root).absolutePath()) {}

// mkpath creates missing parents (the root included) and succeeds on folders that already exist,
// so calling this again is harmless. It stops at the first folder it cannot create and leaves the
// folders made before it in place.
bool SimPhoneStorage::prepare(QString* error) const
{
    QDir dir;
    for (int category : pathCategories()) {
        if (!dir.mkpath(categoryDir(category))) {
            *error = QStringLiteral("cannot create %1").arg(categoryDir(category));
            return false;
        }
    }
    if (!dir.mkpath(albumsDir())) {
        *error = QStringLiteral("cannot create %1").arg(albumsDir());
        return false;
    }
    return true;
}

// Any number outside pathCategories(), the album category 2 included, gives an empty string;
// resolve relies on that emptiness to report UnknownCategory.
QString SimPhoneStorage::categoryDir(int category) const
{
    if (!pathCategories().contains(category))
        return QString();
    return m_root + QLatin1Char('/') + QString::number(category);
}

QString SimPhoneStorage::albumsDir() const
{
    return m_root + QLatin1Char('/') + kAlbumsFolder;
}

// Reads the disk each time, so a category whose folder was deleted drops out. The album category
// is reported whenever the albums folder exists, even when it is empty. Sorting is needed because
// 2 is appended after the others: 1,3,9,11,12 plus 2 become 1,2,3,9,11,12.
QList<int> SimPhoneStorage::categories() const
{
    QList<int> result;
    for (int category : pathCategories()) {
        if (QFileInfo(categoryDir(category)).isDir())
            result.append(category);
    }
    if (QFileInfo(albumsDir()).isDir())
        result.append(kAlbumCategory);
    std::sort(result.begin(), result.end());
    return result;
}

QString SimPhoneStorage::resolve(int category, const QString& phonePath, PathError* error) const
{
    *error = PathError::None;
    const QString base = categoryDir(category);
    if (base.isEmpty()) {
        *error = PathError::UnknownCategory;
        return QString();
    }
    // Backslashes and NUL are rejected before splitting, so they can never reach a joined local
    // path.
    if (phonePath.contains(QLatin1Char('\\')) || phonePath.contains(QChar(0))) {
        *error = PathError::Malformed;
        return QString();
    }
    QStringList parts;
    // SkipEmptyParts folds repeated and trailing slashes, so "/a//b/" and "a/b" map to the same
    // place, and "" and "/" both map to the category folder itself.
    for (const QString& part : phonePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // "." and ".." are refused outright, even where they would stay inside: a
        // phone path names one place and has one spelling.
        if (part == QLatin1String(".") || part == QLatin1String("..") || isDriveLike(part)) {
            *error = PathError::Malformed;
            return QString();
        }
        parts.append(part);
    }
    const QString local = parts.isEmpty() ? base : base + QLatin1Char('/') + parts.join(QLatin1Char('/'));

    // A link inside the storage may point anywhere; judge by what exists of the target.
    const QString canonicalBase = QFileInfo(base).canonicalFilePath();
    // A known category whose folder does not exist (for example, prepare never ran) has no
    // canonical path and is reported as unknown.
    if (canonicalBase.isEmpty()) {
        *error = PathError::UnknownCategory;
        return QString();
    }
    // Walks up from the full target to the first part that exists. Example: with only "/r/1" on
    // disk, "/r/1/new/sub/f.txt" probes f.txt, then sub, then new, then "/r/1", whose canonical
    // path equals the base, so the path is accepted.
    QString probe = local;
    for (;;) {
        const QFileInfo info(probe);
        // isSymLink is tested too, so a dangling link is examined and refused instead of being
        // stepped over as if it did not exist.
        if (info.exists() || info.isSymLink()) {
            const QString canonical = info.canonicalFilePath();
            // A dangling link has no canonical path; it leads nowhere we can vouch for.
            if (canonical.isEmpty() || !isInside(canonical, canonicalBase)) {
                *error = PathError::Escapes;
                return QString();
            }
            break;
        }
        const int slash = probe.lastIndexOf(QLatin1Char('/'));
        // Stops once the probe would go above the category folder. In normal use the base itself
        // exists, so the loop ends there first.
        if (slash <= 0 || probe.size() <= base.size()) {
            *error = PathError::Escapes;
            return QString();
        }
        probe.truncate(slash);
    }
    // Returns the joined path, not the canonical one, so links inside the storage remain part of
    // the returned path.
    return local;
}

// Cuts the category folder off by length, so localPath must start with that folder. With base
// "/r/9", "/r/9/a/b" gives "/a/b". An unknown category has an empty base, so the path comes back
// unchanged.
QString SimPhoneStorage::phonePath(int category, const QString& localPath) const
{
    const QString base = categoryDir(category);
    if (localPath == base)
        return QStringLiteral("/");
    return localPath.mid(base.size());
}

QList<SimPhoneStorage::Album> SimPhoneStorage::albums() const
{
    QList<Album> result;
    // Only direct subfolders count as albums, sorted by name. An album's id hashes "album:" plus
    // the folder name, so renaming the folder changes the id.
    const QFileInfoList dirs = QDir(albumsDir()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& dir : dirs)
        result.append(
            Album{stableId(QStringLiteral("album:") + dir.fileName()), dir.fileName(), dir.absoluteFilePath()});
    return result;
}

std::optional<SimPhoneStorage::Album> SimPhoneStorage::album(const QString& id) const
{
    // Lists the albums from disk again on every lookup; the scan is linear.
    for (const Album& album : albums()) {
        if (album.id == id)
            return album;
    }
    return std::nullopt;
}

QList<SimPhoneStorage::Photo> SimPhoneStorage::photos(const Album& album) const
{
    QList<Photo> result;
    // Only files that wireType reports as images (200) or videos (300) become photos. A photo's id
    // hashes the album title and the file name, so moving or renaming the file changes it.
    const QFileInfoList files = QDir(album.dir).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const int type = wireType(file);
        if (type == 200 || type == 300)
            result.append(
                Photo{stableId(QStringLiteral("photo:") + album.title + QLatin1Char('/') + file.fileName()), file});
    }
    return result;
}

int SimPhoneStorage::wireType(const QFileInfo& info)
{
    // Folders are tested first, so a folder named "x.jpg" is still 100.
    if (info.isDir())
        return 100;
    static const QHash<QString, int> bySuffix = {
        {QStringLiteral("jpg"), 200},  {QStringLiteral("jpeg"), 200}, {QStringLiteral("png"), 200},
        {QStringLiteral("gif"), 200},  {QStringLiteral("bmp"), 200},  {QStringLiteral("webp"), 200},
        {QStringLiteral("heic"), 200}, {QStringLiteral("mp4"), 300},  {QStringLiteral("mkv"), 300},
        {QStringLiteral("mov"), 300},  {QStringLiteral("avi"), 300},  {QStringLiteral("3gp"), 300},
        {QStringLiteral("mp3"), 400},  {QStringLiteral("wav"), 400},  {QStringLiteral("aac"), 400},
        {QStringLiteral("flac"), 400}, {QStringLiteral("m4a"), 400},  {QStringLiteral("ogg"), 400},
        {QStringLiteral("txt"), 500},  {QStringLiteral("log"), 500},  {QStringLiteral("md"), 500},
        {QStringLiteral("csv"), 500},  {QStringLiteral("doc"), 501},  {QStringLiteral("docx"), 501},
        {QStringLiteral("ppt"), 502},  {QStringLiteral("pptx"), 502}, {QStringLiteral("xls"), 503},
        {QStringLiteral("xlsx"), 503}, {QStringLiteral("pdf"), 504},  {QStringLiteral("zip"), 600},
        {QStringLiteral("rar"), 600},  {QStringLiteral("7z"), 600},   {QStringLiteral("apk"), 601},
    };
    // suffix() is the text after the last dot, lower-cased, so "IMG.JPG" is 200 and "a.tar.gz"
    // looks up "gz" and gets 700.
    return bySuffix.value(info.suffix().toLower(), 700);
}

qint64 SimPhoneStorage::lastTime(const QFileInfo& info)
{
    // The local file's modification time.
    return info.lastModified().toMSecsSinceEpoch();
}

QString SimPhoneStorage::stableId(const QString& text)
{
    // Ids survive restarts of the phone, as a photo library's ids do.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}
