#pragma once

#include "NoxFileConvertInfo.h"

class NoxRemoteFile;

// A download from a phone: the remote file, where it goes on the PC, and what the phone
// said about the part already received (checksum and its version).
class NoxFileDownloadInfo : public NoxFileConvertInfo
{
    Q_OBJECT
public:
    // The bytes received so far live here until the download is complete.
    static constexpr const char* kPartialSuffix = ".NoxDiskDownload";

    // Takes ownership of file.
    NoxFileDownloadInfo(int taskId, int uid, int deviceType, const QString& deviceId, NoxRemoteFile* file,
                        const QString& localPath, int category, QObject* parent = nullptr);

    int csVersion() const { return m_csVersion; }
    void setCsVersion(int version) { m_csVersion = version; }
    int category() const { return m_category; }
    NoxRemoteFile* remoteFile() const { return m_file; }
    QString localPath() const { return m_localPath; }
    void setLocalPath(const QString& path) { m_localPath = path; }
    QString checksum() const { return m_checksum; }
    void setChecksum(const QString& checksum) { m_checksum = checksum; }

    QString partialPath() const { return m_localPath + QLatin1String(kPartialSuffix); }
    // Bytes of the partial file on disk now (0 when it is missing).
    qint64 partialSize() const;

    // The download of a saved line whose type is a download.
    static NoxFileDownloadInfo* fromJsonObject(const QJsonObject& object, int taskId);

protected:
    void addTypeJson(QJsonObject& object) const override;

private:
    int m_csVersion = -1;
    int m_category;
    NoxRemoteFile* m_file;
    QString m_localPath;
    QString m_checksum;
};
