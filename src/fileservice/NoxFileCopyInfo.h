#pragma once

#include "NoxFileConvertInfo.h"

class NoxRemoteFile;

// One file of a copy job that runs on the phone, as its progress answers describe it:
// the file, its size and the bytes copied so far.
class NoxFileCopyInfo : public NoxFileConvertInfo
{
    Q_OBJECT
public:
    // Takes ownership of file.
    NoxFileCopyInfo(int taskId, NoxRemoteFile* file, qint64 size, qint64 copied, QObject* parent = nullptr);

    NoxRemoteFile* remoteFile() const { return m_file; }
    // Bytes copied: convertedSize; progress follows from it.
    void setCopied(qint64 copied);

private:
    NoxRemoteFile* m_file;
};
