#pragma once

#include "NoxFileConvertInfo.h"

class NoxLocalFile;

// An upload to a phone: the local file, the phone folder it goes to, and the id that ties
// the parts of one upload together on the phone.
class NoxFileUploadInfo : public NoxFileConvertInfo
{
    Q_OBJECT
public:
    // Takes ownership of file; the size to send is the local file's.
    NoxFileUploadInfo(int taskId, int uid, int deviceType, const QString& deviceId, NoxLocalFile* file,
                      const QString& remotePath, int category, QObject* parent = nullptr);

    int category() const { return m_category; }
    NoxLocalFile* localFile() const { return m_file; }
    QString remotePath() const { return m_remotePath; }
    QString uploadFid() const { return m_uploadFid; }
    void setUploadFid(const QString& id) { m_uploadFid = id; }

    // The upload of a saved line whose type is an upload.
    static NoxFileUploadInfo* fromJsonObject(const QJsonObject& object, int taskId);

protected:
    void addTypeJson(QJsonObject& object) const override;

private:
    int m_category;
    NoxLocalFile* m_file;
    QString m_remotePath;
    QString m_uploadFid;
};
