/*
 * Builds phone entries from listings, from the saved transfer list, or as independent copies.
 * Every path loses its trailing slashes first. The full name is split into name and suffix only
 * after the type is known, because folders are never split. Listing wire types map onto the
 * program's type classes, and any unmapped number gives an unknown file.
 */
#include "NoxRemoteFile.h"

#include <QHash>

namespace {

QString withoutTrailingSlashes(QString path)
{
    // "/photos/" names the folder photos; "/" stays the top.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString lastPart(const QString& path)
{
    // With no slash, lastIndexOf gives -1, so the whole path comes back; "/" gives an empty name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

NoxRemoteFile::NoxRemoteFile(const QString& id, const QString& path, QObject* parent)
    : NoxAbstractFile(parent), m_id(id), m_path(withoutTrailingSlashes(path))
{
}

NoxRemoteFile::NoxRemoteFile(const QString& id, const QString& path, int wireType, qint64 size, qint64 time,
                             QObject* parent)
    : NoxRemoteFile(id, path, parent)
{
    setFileType(classOfWireType(wireType));
    setSize(size);
    setTime(time);
    // Runs after setFileType because setFullName splits only files.
    setFullName(lastPart(m_path));
}

NoxRemoteFile* NoxRemoteFile::fromSaved(const QString& path, const QString& fileName, int fileType, QObject* parent)
{
    auto* file = new NoxRemoteFile(QString(), path, parent);
    file->setFileType(isKnownFileType(fileType) ? fileType : UnknownFile);
    // Saved entries carry no phone id. The name is split after the class is set, as for a listed
    // entry.
    file->setFullName(fileName.isEmpty() ? lastPart(file->m_path) : fileName);
    return file;
}

void NoxRemoteFile::setFullName(const QString& fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Folders keep dots; ".bashrc" is a name, not a suffix; "notes." has no suffix to
    // split off, and splitting would lose the dot from the name shown and saved.
    if (isFile() && dot > 0 && dot < fileName.size() - 1) {
        setName(fileName.left(dot));
        setSuffix(fileName.mid(dot + 1));
    } else {
        setName(fileName);
        setSuffix(QString());
    }
}

NoxRemoteFile::NoxRemoteFile(const NoxRemoteFile& other, QObject* parent)
    : NoxAbstractFile(parent), m_id(other.m_id), m_path(other.m_path), m_checked(other.m_checked)
{
    setName(other.name());
    setSuffix(other.suffix());
    setSize(other.size());
    setTime(other.time());
    setFileType(other.fileType());
}

int NoxRemoteFile::classOfWireType(int wireType)
{
    static const QHash<int, int> classes = {
        {WireFolder, Folder},
        {WireImage, Image},
        {WireVideo, Video},
        {WireAudio, Audio},
        {WirePlainText, PlainText},
        {WireWord, Word},
        {WirePowerPoint, PowerPoint},
        {WireExcel, Excel},
        {WirePdf, Pdf},
        {WireArchive, Archive},
        {WireAndroidPackage, AndroidPackage},
    };
    // Any unmapped number, 0 included, gives UnknownFile.
    return classes.value(wireType, UnknownFile);
}
