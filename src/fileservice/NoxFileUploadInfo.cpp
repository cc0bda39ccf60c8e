/*
 * Holds one upload record and carries it to and from the transfer list's JSON. The local file is
 * rebuilt from its saved path, name, type and size, and uploadFid is restored separately after
 * construction.
 */
#include "NoxFileUploadInfo.h"

#include "NoxLocalFile.h"
#include "NoxTransferJson.h"

NoxFileUploadInfo::NoxFileUploadInfo(int taskId, int uid, int deviceType, const QString& deviceId,
                                     NoxLocalFile* file, const QString& remotePath, int category, QObject* parent)
    : NoxFileConvertInfo(taskId, uid, deviceType, deviceId, QString(), Upload, kCurrentVersion, parent),
      m_category(category), m_file(file), m_remotePath(remotePath)
{
    // Reparenting hands the local file's lifetime to this record, and its size becomes the total
    // to send.
    if (m_file) {
        m_file->setParent(this);
        setTotalSize(m_file->size());
    }
}

void NoxFileUploadInfo::addTypeJson(QJsonObject& object) const
{
    object.insert(QStringLiteral("remotePath"), m_remotePath);
    // localPath is taken from the owned file, not from a field of this class, and is written empty
    // when there is no file.
    object.insert(QStringLiteral("localPath"), m_file ? m_file->path() : QString());
    object.insert(QStringLiteral("category"), m_category);
    object.insert(QStringLiteral("fileName"), m_file ? m_file->fileName() : QString());
    object.insert(QStringLiteral("fileType"), m_file ? m_file->fileType() : -1);
    object.insert(QStringLiteral("uploadFid"), m_uploadFid);
}

NoxFileUploadInfo* NoxFileUploadInfo::fromJsonObject(const QJsonObject& object, int taskId)
{
    using namespace NoxTransferJson;
    // The file's size is read from the saved totalSize key (0 when absent), not from disk. The
    // constructor then copies it back as the record's total.
    auto* file = new NoxLocalFile(stringOf(object, "localPath"), stringOf(object, "fileName"),
                                  intOf(object, "fileType", -1), int64Of(object, "totalSize", 0), 0);
    auto* record = new NoxFileUploadInfo(taskId, intOf(object, "uid", -1), intOf(object, "deviceType", -1),
                                         stringOf(object, "deviceId"), file, stringOf(object, "remotePath"),
                                         intOf(object, "category", -1));
    // uploadFid is empty when the key is missing.
    record->m_uploadFid = stringOf(object, "uploadFid");
    return record;
}
