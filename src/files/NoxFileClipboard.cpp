/*
 * Keeps the remote paths marked for copy and for cut, tied to the one device and category they
 * came from. Every query checks the device id case-insensitively, so a paste on another phone sees
 * nothing; marking a file from another device or category empties both lists first.
 */
#include "NoxFileClipboard.h"

#include "NoxRemoteFile.h"

NoxFileClipboard::NoxFileClipboard(QObject* parent) : QObject(parent) {}

void NoxFileClipboard::clearCopy()
{
    m_copyList.clear();
}

void NoxFileClipboard::clearCut()
{
    m_cutList.clear();
}

void NoxFileClipboard::copy(const NoxRemoteFile* file, int category, const QString& deviceId)
{
    remember(m_copyList, file, category, deviceId);
}

void NoxFileClipboard::cut(const NoxRemoteFile* file, int category, const QString& deviceId)
{
    remember(m_cutList, file, category, deviceId);
}

QStringList NoxFileClipboard::copiedFiles(const QString& deviceId) const
{
    // Unlike cutFiles, this leaves the list in place so it can be pasted again.
    return isSameDevice(deviceId) ? m_copyList : QStringList();
}

QStringList NoxFileClipboard::cutFiles(const QString& deviceId)
{
    // Asked for by another phone, the cut stays for its own phone.
    if (!isSameDevice(deviceId))
        return QStringList();
    QStringList list;
    // Swapping empties the cut list as it is handed out, so a cut is handed out only once.
    list.swap(m_cutList);
    return list;
}

bool NoxFileClipboard::nothingCopied(const QString& deviceId) const
{
    return !isSameDevice(deviceId) || m_copyList.isEmpty();
}

bool NoxFileClipboard::nothingCut(const QString& deviceId) const
{
    return !isSameDevice(deviceId) || m_cutList.isEmpty();
}

bool NoxFileClipboard::isSameDevice(const QString& deviceId) const
{
    return m_deviceId.compare(deviceId, Qt::CaseInsensitive) == 0;
}

void NoxFileClipboard::remember(QStringList& list, const NoxRemoteFile* file, int category, const QString& deviceId)
{
    if (!file)
        return;
    // Paths of another phone or category would be pasted as if they were of this one.
    if (!isSameDevice(deviceId) || category != m_category) {
        m_copyList.clear();
        m_cutList.clear();
    }
    m_deviceId = deviceId;
    m_category = category;
    // The same path marked twice is kept once.
    if (!list.contains(file->path()))
        list.append(file->path());
}
