/*
 * Describes files on the PC for the transfer views. One constructor reads the file system and the
 * other rebuilds an entry from saved values; both split the full name and set a type class. The
 * class comes from the suffix through the shared NoxSuffixMimeTable, then from the MIME type by
 * tests taken in a fixed order, so the first test that matches decides.
 */
#include "NoxLocalFile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include "NoxSuffixMimeTable.h"

NoxLocalFile::NoxLocalFile(const QString& path, QObject* parent) : NoxAbstractFile(parent)
{
    const QFileInfo info(path);
    m_path = info.absoluteFilePath();
    setFullName(info.fileName());
    // suffix() reads what setFullName stored on the line before, so the name must be set first. A
    // folder is a Folder whatever its name, for example "photos.2020".
    setFileType(info.isDir() ? int(Folder) : classOfSuffix(suffix()));
    // Only regular files get a size. A folder or a missing path keeps the default size, and a
    // missing path keeps the default time too.
    if (info.isFile())
        setSize(info.size());
    if (info.exists())
        setTime(info.lastModified().toMSecsSinceEpoch());
}

NoxLocalFile::NoxLocalFile(const QString& path, const QString& fileName, int fileType, qint64 size, qint64 time,
                           QObject* parent)
    : NoxAbstractFile(parent), m_path(path)
{
    setFullName(fileName);
    // The file system is asked only when the saved class is no known class, and then the path is
    // classified as it stands now.
    setFileType(isKnownFileType(fileType) ? fileType : classify(path));
    setSize(size);
    setTime(time);
}

void NoxLocalFile::setFullName(const QString& fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" gives "a.tar" and "gz". "notes." keeps its whole name and no suffix. ".bashrc"
    // gives an empty name and the suffix "bashrc", unlike the phone's rule.
    if (dot >= 0 && dot < fileName.size() - 1) {
        setName(fileName.left(dot));
        setSuffix(fileName.mid(dot + 1));
    } else {
        setName(fileName);
        setSuffix(QString());
    }
}

int NoxLocalFile::classify(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return Folder;
    return classOfSuffix(info.suffix());
}

int NoxLocalFile::classOfSuffix(const QString& suffix)
{
    if (suffix.isEmpty())
        return Other;
    return classOfMimeType(NoxSuffixMimeTable::instance().mimeType(suffix));
}

int NoxLocalFile::classOfMimeType(const QString& mimeType)
{
    // The media classes go by the top-level type: the public list has types such as
    // "application/x-cd-image" (.iso) or "text/x-google-video-pointer" that are no pictures
    // or videos, and a picture's thumbnail would be tried on them.
    if (mimeType.startsWith(QLatin1String("image/")))
        return Image;
    if (mimeType.startsWith(QLatin1String("video/")))
        return Video;
    if (mimeType.startsWith(QLatin1String("audio/")))
        return Audio;
    if (mimeType.contains(QLatin1String("msword")))
        return Word;
    if (mimeType.contains(QLatin1String("ms-powerpoint")))
        return PowerPoint;
    if (mimeType.contains(QLatin1String("ms-excel")))
        return Excel;
    if (mimeType.contains(QLatin1String("pdf")))
        return Pdf;
    // "rar" only as a word of its own: "x-shared-library-la" is no archive.
    static const QRegularExpression separators(QStringLiteral("[/.+-]"));
    if (mimeType.contains(QLatin1String("zip")) || mimeType.split(separators).contains(QLatin1String("rar")))
        return Archive;
    if (mimeType.contains(QLatin1String("android.package-archive")))
        return AndroidPackage;
    if (mimeType.contains(QLatin1String("text/plain")))
        return PlainText;
    return Other;
}
