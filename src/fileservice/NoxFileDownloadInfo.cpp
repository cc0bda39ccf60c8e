/*
 * Holds one download record and carries it to and from the transfer list's JSON. The constructor
 * adopts the remote file and takes its size as the total. addTypeJson adds the download's own keys
 * to the object it is given, and fromJsonObject rebuilds a record from those same keys.
 */
#include "NoxFileDownloadInfo.h"

#include <QFileInfo>

#include "NoxRemoteFile.h"
#include "NoxTransferJson.h"

NoxFileDownloadInfo::NoxFileDownloadInfo(int taskId, int uid, int deviceType, const QString& deviceId,
                                         NoxRemoteFile* file, const QString& localPath, int category,
                                         QObject* parent)
    : NoxFileConvertInfo(taskId, uid, deviceType, deviceId, QString(), Download, kCurrentVersion, parent),
      m_category(category), m_file(file), m_localPath(localPath)
{
    // With a null file the total size stays at whatever the base constructor set. Otherwise
    // reparenting makes this record delete the file along with itself.
    if (m_file) {
        m_file->setParent(this);
        setTotalSize(m_file->size());
    }
}

qint64 NoxFileDownloadInfo::partialSize() const
{
    // A directory or a missing path at the partial location counts as zero bytes, not as an error.
    const QFileInfo partial(partialPath());
    return partial.isFile() ? partial.size() : 0;
}

void NoxFileDownloadInfo::addTypeJson(QJsonObject& object) const
{
    object.insert(QStringLiteral("localPath"), m_localPath);
    object.insert(QStringLiteral("category"), m_category);
    // Without a remote file the keys are still written, as an empty string or -1, and these are
    // the values fromJsonObject falls back to when a key is absent.
    object.insert(QStringLiteral("remotePath"), m_file ? m_file->path() : QString());
    object.insert(QStringLiteral("fileType"), m_file ? m_file->fileType() : -1);
    object.insert(QStringLiteral("fileName"), m_file ? m_file->fileName() : QString());
    object.insert(QStringLiteral("checksum"), m_checksum);
    object.insert(QStringLiteral("csVersion"), m_csVersion);
}

NoxFileDownloadInfo* NoxFileDownloadInfo::fromJsonObject(const QJsonObject& object, int taskId)
{
    using namespace NoxTransferJson;
    // uid, deviceType and category read -1 when they are absent, so a line with damaged fields
    // still yields a record.
    auto* file = NoxRemoteFile::fromSaved(stringOf(object, "remotePath"), stringOf(object, "fileName"),
                                          intOf(object, "fileType", -1));
    auto* record = new NoxFileDownloadInfo(taskId, intOf(object, "uid", -1), intOf(object, "deviceType", -1),
                                           stringOf(object, "deviceId"), file, stringOf(object, "localPath"),
                                           intOf(object, "category", -1));
    // checksum and csVersion are not constructor arguments, so they are set after construction. A
    // missing csVersion keeps -1, the same as the member's default.
    record->m_checksum = stringOf(object, "checksum");
    record->m_csVersion = intOf(object, "csVersion", -1);
    return record;
}
