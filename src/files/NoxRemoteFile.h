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

    // The type class for a listing's wire type; unknown kinds are plain files.
    static int classOfWireType(int wireType);

    QString id() const { return m_id; }
    QString path() const { return m_path; }
    bool isChecked() const { return m_checked; }
    void setChecked(bool checked) { m_checked = checked; }

private:
    QString m_id;
    QString m_path;
    bool m_checked = false;
};
