#pragma once

#include <QObject>
#include <QStringList>

class NoxRemoteFile;

// The file views' copy and cut memory: phone paths of one phone and one category.
class NoxFileClipboard : public QObject
{
    Q_OBJECT
public:
    explicit NoxFileClipboard(QObject* parent = nullptr);

    void clearCopy();
    void clearCut();
    void copy(const NoxRemoteFile* file, int category, const QString& deviceId);
    void cut(const NoxRemoteFile* file, int category, const QString& deviceId);

    // Copied paths, offered only to the phone they came from.
    QStringList copiedFiles(const QString& deviceId) const;
    // Cut paths for the phone they came from; handing them out empties the list, so a cut
    // is pasted once.
    QStringList cutFiles(const QString& deviceId);
    bool nothingCopied(const QString& deviceId) const;
    bool nothingCut(const QString& deviceId) const;

    QString deviceId() const { return m_deviceId; }
    int category() const { return m_category; }

private:
    bool isSameDevice(const QString& deviceId) const;
    void remember(QStringList& list, const NoxRemoteFile* file, int category, const QString& deviceId);

    QString m_deviceId;
    QStringList m_copyList;
    QStringList m_cutList;
    int m_category = 1;
};
