#pragma once

#include <optional>

#include <QFileInfo>
#include <QList>
#include <QString>

// The phone's storage on this machine. Under the root each path category has a folder named
// by its number (1 my U-disk, 3 phone album, 9 phone storage, 11 SD card, 12 U-disk); the
// album category (2) is the photo library in "albums": one folder per album, its pictures
// inside. Phone-side paths are "/" (the category's top) or "/a/b".
class SimPhoneStorage
{
public:
    static constexpr int kAlbumCategory = 2;
    static const QList<int>& pathCategories();

    enum class PathError
    {
        None,
        UnknownCategory,
        Malformed, // not a phone path: backslashes, NUL, drive letters, "." or ".." parts
        Escapes,   // resolves (through a link) to a place outside the category's folder
    };

    struct Album
    {
        QString id;
        QString title;
        QString dir;
    };
    struct Photo
    {
        QString id;
        QFileInfo file;
    };

    explicit SimPhoneStorage(const QString& root);

    // Creates the root with every category folder and the photo library.
    bool prepare(QString* error) const;
    QString root() const { return m_root; }
    QString categoryDir(int category) const;
    QString albumsDir() const;

    // Categories that exist under the root, in ascending order (2 when there are albums).
    QList<int> categories() const;

    // Maps a phone path of a path category to the local path. The target need not exist,
    // but whatever part of it exists must stay inside the category's folder.
    QString resolve(int category, const QString& phonePath, PathError* error) const;
    // The phone path of a local path inside the category's folder ("/" for the folder).
    QString phonePath(int category, const QString& localPath) const;

    QList<Album> albums() const;
    std::optional<Album> album(const QString& id) const;
    QList<Photo> photos(const Album& album) const;

    // The file kind the phone reports in listings: 100 folder, 200 image, 300 video,
    // 400 audio, 500 text, 501 Word, 502 PowerPoint, 503 Excel, 504 PDF, 600 archive,
    // 601 Android package, 700 anything else.
    static int wireType(const QFileInfo& info);
    // Milliseconds since the epoch, as listings report it.
    static qint64 lastTime(const QFileInfo& info);

private:
    static QString stableId(const QString& text);

    QString m_root;
};
