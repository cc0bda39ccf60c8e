#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <QJsonObject>
#include <QString>

namespace httplib {
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

class SimJournal;
class SimPhoneStorage;

// The data-moving side of the phone's file service: downloads with resume headers,
// thumbnails, uploads staged by their upload id and checked against their checksum when the
// last byte arrives, and the photo-backup exchanges over the photo library.
//
// Every handler answers the way the phone app does; the switches make transfers misbehave
// the way real networks and phones do.
class SimPhoneTransfers
{
public:
    static constexpr int kCodeBadRequest = 400;
    static constexpr int kCodePathRefused = 403;
    static constexpr int kCodeNotFound = 404;
    static constexpr int kCodeResumeRefused = 412;    // "valid"/"offset" do not continue what is staged
    static constexpr int kCodeChecksumMismatch = 422; // the finished upload is not the file announced
    static constexpr int kCodeStorageFailed = 500;

    // Faults of a transfer, set with the control command set-transfer.
    struct Switches
    {
        qint64 cutAfterBytes = -1;   // close the connection after this many body bytes
        qint64 stallAfterBytes = -1; // then hold the body back for stallMs
        int stallMs = 0;
        qint64 offsetShift = 0;      // a download starts this far from where it should (and says so)
        bool omitLength = false;     // a download without Content-Length (chunked)
        bool zeroLength = false;     // a download with Content-Length 0 and no bytes
        int status = 0;              // a download answered with this HTTP status and an HTML page
        qint64 bytesPerSecond = 0;   // rate of download and upload bodies; 0 unbounded
        bool albumIds = false;       // getAllPhotos: albums list photo ids, photos in "files"
        std::set<std::string> omitHeaders; // resume headers a download leaves out
    };

    SimPhoneTransfers(SimJournal* journal, SimPhoneStorage* storage, const std::atomic<bool>* stopping);

    // {"cutAfterBytes", "stallAfterBytes", "stallMs", "offsetShift", "omitLength", "zeroLength",
    // "status", "bytesPerSecond", "omitHeaders": [names], "albumListForm": "objects"|"ids"}; keys not
    // given go back to normal.
    bool setSwitches(const QJsonObject& args, QString* error);
    // Switches back to normal, staged and finished uploads and transfer sessions forgotten.
    void reset();
    QJsonObject status() const;

    void getFile(const QJsonObject& body, httplib::Response& response);
    void getThumbnail(const QJsonObject& body, httplib::Response& response);
    void askChecksum(const QJsonObject& body, httplib::Response& response);
    void uploadFile(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader& reader);

    void getAllPhotos(httplib::Response& response);
    void askPhoto(const QJsonObject& body, httplib::Response& response);
    void downloadPhoto(const QJsonObject& body, httplib::Response& response);
    void downloadPhotoThumbnail(const QJsonObject& body, httplib::Response& response);
    void skipPhoto(const QJsonObject& body, httplib::Response& response);
    void transfer(const QJsonObject& body, httplib::Response& response);
    void transferEnd(const QJsonObject& body, httplib::Response& response);
    void uploadPhoto(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader);

    // The version-1 checksum of a file as this phone computes it (name: the file's own
    // when empty).
    static QString checksumV1(const QString& path, const QString& name = QString());

private:
    // An upload being received: what the client announced for the whole file.
    struct Staged
    {
        QString partPath;
        QString checksum;
        int csVersion = 0;
        qint64 size = 0;
        QString target; // the folder the finished file goes to (file uploads)
        QString name;
    };
    struct Finished
    {
        QString checksum;
        int csVersion = 0;
        qint64 size = 0;
    };
    struct Session
    {
        std::map<QString, QString> albumOf; // photo id -> album title
        std::map<QString, QString> nameOf;  // photo id -> file name
        std::set<QString> skipped;
    };
    // What an upload request carries beside its body.
    struct UploadRequest
    {
        QString key;
        qint64 size = 0;
        qint64 offset = 0;
        QString checksum;
        int csVersion = 0;
        bool resume = false;
        QString folder; // file uploads: where the file goes
        QString album;  // photo uploads
    };

    Switches switches() const;
    std::shared_ptr<std::mutex> lockFor(const QString& key);
    void serveFile(const QString& path, const QString& name, const QJsonObject& body, httplib::Response& response);
    void serveThumbnail(const QString& path, httplib::Response& response);
    // What is held of an upload; folder and name (file uploads) must be the staged file's.
    void answerHeld(const QString& key, httplib::Response& response, const QString& folder = QString(),
                    const QString& name = QString());
    void receive(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader,
                 const UploadRequest& upload);
    std::optional<QString> photoPath(const QString& id, QString* name) const;
    bool sleepUnlessStopping(int ms) const;

    SimJournal* m_journal;
    SimPhoneStorage* m_storage;
    const std::atomic<bool>* m_stopping;
    QString m_stagingDir;

    mutable std::mutex m_mutex;
    Switches m_switches;
    std::map<QString, Staged> m_staged;     // by upload key
    std::map<QString, Finished> m_finished; // by upload key, once the file is in place
    std::map<QString, std::shared_ptr<std::mutex>> m_locks;
    std::map<QString, Session> m_sessions; // album transfers by the source's lower-case device id
    std::map<QString, std::set<QString>> m_received; // photo ids received, by source
    // Photo id -> file, from the last walk of the library (photoPath).
    mutable std::mutex m_photoMutex;
    mutable std::map<QString, QString> m_photoPaths;
};
