#pragma once

#include <QString>

#include "NoxAbstractFile.h"

// One entry of a phone listing: a file or folder with its full path on the phone, or an
// album or photo of the album category with the phone's identifier.
class NoxRemoteFile : public NoxAbstractFile
{
    Q_OBJECT
public:
    // Kinds the phone names in its listings ("type").
    enum WireType
    {
        WireFolder = 100,
        WireImage = 200,
        WireVideo = 300,
        WireAudio = 400,
        WirePlainText = 500,
        WireWord = 501,
        WirePowerPoint = 502,
        WireExcel = 503,
        WirePdf = 504,
        WireArchive = 600,
        WireAndroidPackage = 601,
    };

    NoxRemoteFile(const QString& id, const QString& path, int wireType, qint64 size, qint64 time,
                  QObject* parent = nullptr);
    // A copy with its own life (group downloads keep their own).
    NoxRemoteFile(const NoxRemoteFile& other, QObject* parent = nullptr);
    NoxRemoteFile& operator=(const NoxRemoteFile&) = delete;

    // A remote file rebuilt from the transfer list: path, full name and class as saved. A
    // saved class that is no class at all makes it a file of unknown kind; an empty name is
    // taken from the path.
    static NoxRemoteFile* fromSaved(const QString& path, const QString& fileName, int fileType,
                                    QObject* parent = nullptr);

    // The type class for a listing's wire type; unknown kinds are plain files.
    static int classOfWireType(int wireType);

    QString id() const { return m_id; }
    QString path() const { return m_path; }
    bool isChecked() const { return m_checked; }
    void setChecked(bool checked) { m_checked = checked; }

private:
    NoxRemoteFile(const QString& id, const QString& path, QObject* parent);
    // Splits a full name into name and suffix by the rule of the phone's listings.
    void setFullName(const QString& fileName);

    QString m_id;
    QString m_path;
    bool m_checked = false;
};
