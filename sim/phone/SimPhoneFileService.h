#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "SimHttpService.h"
#include "SimPhoneConfig.h"
#include "SimPhoneCopyJobs.h"
#include "SimPhoneTransfers.h"

class SimJournal;
class SimPhoneStorage;

// The phone's HTTP file service: one POST endpoint per operation, each taking and answering
// one JSON object with an integer "code". Every endpoint can be switched to misbehave the
// way real phones do (an older app, a refusal, a slow or broken answer).
class SimPhoneFileService
{
public:
    // Failure codes of this phone. 100 is what phones say for missing permission.
    static constexpr int kCodeNoPermission = 100;
    static constexpr int kCodeBadRequest = 400;
    static constexpr int kCodePathRefused = 403;
    static constexpr int kCodeNotFound = 404;
    static constexpr int kCodeAlreadyExists = 409; // the target exists, or a folder would go into itself
    static constexpr int kCodeOtherDevice = 421;
    static constexpr int kCodeStorageFailed = 500; // the storage refused to write

    struct Behaviour
    {
        enum class Mode
        {
            Normal,
            Missing, // an older app: status 404 with an HTML page
            Refuse,  // {"code": code}
            Garbage, // a body that is not JSON, with the given status
            Json,    // the given JSON text with the given status: answers the phone's own logic never gives
        };
        Mode mode = Mode::Normal;
        int code = 0;
        QByteArray body; // Json
        int status = 200;
        int delayMs = 0;
    };

    SimPhoneFileService(SimJournal* journal, SimPhoneStorage* storage, const SimPhoneIdentity& identity);

    bool start(const QString& bindAddress, int port, QString* error);
    void shutdown();
    void stop();
    int port() const { return m_http.port(); }

    SimPhoneIdentity identity() const;
    void setIdentity(const SimPhoneIdentity& identity);

    // Control arguments: {"path": endpoint or "*", "mode": "normal"|"missing"|"refuse"|"garbage"|"json",
    // "code": int (refuse), "body": object or array (json), "status": int (garbage, json), "delayMs": int}.
    bool setBehaviour(const QJsonObject& args, QString* error);
    // Every endpoint back to normal, no PC connected, no copy jobs, the default copy rate.
    void reset();
    // Rate of the background copies in bytes per second (0: unbounded).
    void setCopyRate(qint64 bytesPerSecond) { m_copies.setBytesPerSecond(bytesPerSecond); }
    // Switches, connected PCs, endpoints.
    QJsonObject status() const;
    // Downloads, uploads and photo backup, with their own switches (set-transfer).
    SimPhoneTransfers& transfers() { return m_transfers; }

private:
    using Endpoint = std::function<void(const QJsonObject& body, const httplib::Request&, httplib::Response&)>;

    void addEndpoint(const std::string& path, Endpoint endpoint);
    // An endpoint whose body streams in (uploads); the switches apply before it is read.
    using StreamEndpoint =
        std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
    void addStreamingEndpoint(const std::string& path, StreamEndpoint endpoint);
    // Answers as the endpoint's switch says; false when the endpoint itself should answer.
    bool applyBehaviour(const std::string& path, httplib::Response& response);
    Behaviour behaviourFor(const std::string& path) const;
    bool sleepUnlessStopping(int ms) const;

    void desktopStartConnect(const QJsonObject& body, const httplib::Request& request, httplib::Response& response);
    void disconnDisk(const QJsonObject& body, httplib::Response& response);
    void accessable(const QJsonObject& body, httplib::Response& response);
    void listCategory(httplib::Response& response);
    void getDirectory(const QJsonObject& body, httplib::Response& response);
    void getCollections(const QJsonObject& body, httplib::Response& response);
    void getMultiSubPaths(const QJsonObject& body, httplib::Response& response);
    void newFolder(const QJsonObject& body, httplib::Response& response);
    void renameFile(const QJsonObject& body, httplib::Response& response);
    void deleteFile(const QJsonObject& body, httplib::Response& response);
    void deletePhotos(const QJsonArray& entries, httplib::Response& response);
    void moveFile(const QJsonObject& body, httplib::Response& response);
    void copyFile(const QJsonObject& body, httplib::Response& response);
    void copyFileProgress(const QJsonObject& body, httplib::Response& response);
    void cancelCopyFile(const QJsonObject& body, httplib::Response& response);

    // A phone path resolved to its local path, or the answer that refuses it already given.
    std::optional<QString> resolveOrReply(int category, const QString& phonePath, httplib::Response& response) const;
    // The local paths of the "path" entries of a "src"/"files" array; nothing when one is refused
    // or the array is malformed (the answer is then given).
    std::optional<QStringList> sourcesOrReply(int category, const QJsonValue& entries, httplib::Response& response,
                                              QStringList* phonePaths) const;
    // Where each source goes in the folder dst, after the checks every move and copy needs;
    // nothing when one fails (the answer is then given).
    std::optional<QStringList> targetsOrReply(const QStringList& sources, int dstCategory, const QJsonValue& dst,
                                              httplib::Response& response) const;
    // A move's or copy's "src" entries and where each goes in "dst", all checked.
    struct Transfer
    {
        QStringList phonePaths;
        QStringList sources;
        QStringList targets;
    };
    std::optional<Transfer> transferOrReply(const QJsonObject& body, int srcCategory, int dstCategory,
                                            httplib::Response& response) const;

    SimHttpService m_http;
    SimPhoneStorage* m_storage;
    std::map<std::string, Endpoint> m_endpoints;

    mutable std::mutex m_mutex;
    SimPhoneIdentity m_identity;
    std::map<std::string, Behaviour> m_behaviours; // by path; "*" for every endpoint
    QJsonObject m_connections;                     // connected PCs by lower-case device id
    SimPhoneCopyJobs m_copies;
    std::atomic<bool> m_stopping{false};
    SimPhoneTransfers m_transfers;
};
