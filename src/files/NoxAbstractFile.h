#pragma once

#include <QObject>
#include <QString>

// What every file, folder and category shown to the user has in common: a name split from
// its suffix, a size, a modification time and a type class.
class NoxAbstractFile : public QObject
{
    Q_OBJECT
public:
    // Type classes. Bit 2 marks a file (clear for a folder), bits 3..5 the group, bits 6..8
    // the kind within the group. The values are saved as "fileType" in the transfer list.
    enum FileType
    {
        Folder = 0x00,
        UnknownFile = 0x04, // a remote file whose kind the phone did not name
        Image = 0x4C,
        Audio = 0x8C,
        Video = 0xCC,
        Word = 0x54,
        PowerPoint = 0x94,
        Excel = 0xD4,
        Pdf = 0x114,
        PlainText = 0x154,
        Archive = 0x1C,
        AndroidPackage = 0x24,
        Other = 0x3C, // a local file of no known kind
    };
    static constexpr int kTypeMask = 0x1FC;
    static constexpr int kFileBit = 0x04;
    static constexpr int kGroupMask = 0x3C;
    static constexpr int kDocumentGroup = 0x14;

    explicit NoxAbstractFile(QObject* parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    QString suffix() const { return m_suffix; }
    void setSuffix(const QString& suffix) { m_suffix = suffix; }
    qint64 size() const { return m_size; }
    void setSize(qint64 size) { m_size = size; }
    qint64 time() const { return m_time; }
    void setTime(qint64 msecs) { m_time = msecs; }
    int flags() const { return m_flags; }
    int fileType() const { return m_flags & kTypeMask; }
    // Only the type bits are kept; the other bits of flags stay 0.
    void setFileType(int type) { m_flags = type & kTypeMask; }

    // name + "." + suffix, or the name alone when there is no suffix.
    QString fileName() const;

    // Whether a number is one of the classes above; saved values from older or damaged
    // files may be anything.
    static bool isKnownFileType(int type);

    bool isFolder() const { return fileType() == Folder; }
    bool isFile() const { return (m_flags & kFileBit) != 0; }
    bool isImage() const { return fileType() == Image; }
    bool isVideo() const { return fileType() == Video; }
    bool isDocument() const { return (m_flags & kGroupMask) == kDocumentGroup; }

private:
    QString m_name;
    QString m_suffix;
    qint64 m_size = 0;
    qint64 m_time = 0;
    int m_flags = 0;
};
