#pragma once

#include <QString>

#include "NoxAbstractFile.h"

// A file or folder on the PC, chosen for upload or rebuilt from the transfer list.
class NoxLocalFile : public NoxAbstractFile
{
    Q_OBJECT
public:
    // Reads name, suffix, size, time and class from the file system.
    explicit NoxLocalFile(const QString& path, QObject* parent = nullptr);
    // From saved values; the file system is not asked, except to classify the path again
    // when the saved class is no class at all.
    NoxLocalFile(const QString& path, const QString& fileName, int fileType, qint64 size, qint64 time,
                 QObject* parent = nullptr);

    QString path() const { return m_path; }

    // The class of a path on the PC: folder, or by the MIME type of its suffix.
    static int classify(const QString& path);
    // The class for a suffix without its dot (any case).
    static int classOfSuffix(const QString& suffix);
    // The class for a MIME type; an empty type gives Other.
    static int classOfMimeType(const QString& mimeType);

private:
    // Splits at the last dot, as the file system does, but keeps a trailing dot in the name
    // so that the full name comes back whole.
    void setFullName(const QString& fileName);

    QString m_path;
};
