#include "NoxFileCopyInfo.h"

#include "NoxRemoteFile.h"

NoxFileCopyInfo::NoxFileCopyInfo(int taskId, NoxRemoteFile* file, qint64 size, qint64 copied, QObject* parent)
    : NoxFileConvertInfo(taskId, -1, -1, QString(), QString(), Copy, kCurrentVersion, parent), m_file(file)
{
    if (m_file)
        m_file->setParent(this);
    setTotalSize(size);
    setCopied(copied);
}

void NoxFileCopyInfo::setCopied(qint64 copied)
{
    setConvertedSize(copied);
    const qint64 size = totalSize();
    if (size <= 0) {
        setProgress(0);
        return;
    }
    // Clamp before scaling: the phone's figures are not to be trusted, and a size near the
    // 64-bit limit times 100 needs more than 64 bits.
    const qint64 bounded = qBound<qint64>(0, copied, size);
    setProgress(int(static_cast<__int128>(bounded) * 100 / size));
}
