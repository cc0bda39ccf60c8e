#pragma once

#include <functional>
#include <map>
#include <mutex>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "SimHttpService.h"
#include "SimPhoneConfig.h"

class SimControlChannel;
class SimJournal;

// The phone's side of relayed connections. The cloud peer hands the PC's connection
// messages ("OPEN", "ACCEPT", "REJECT_TOKEN", "DISCONNECT", "DISCONNECTED") to this link's
// own listener (loopback only, POST /__sim/relayed, journaled under the listener "relay");
// the phone answers an "OPEN" with the push the PC then fetches. Pushes the phone starts
// itself (a connection request, a disconnect, a change of network or mobile-data policy)
// go to the cloud's /__sim/phonePush through control commands.
class SimPhonePushLink
{
public:
    enum class OpenAnswer
    {
        Accept,
        Refuse,
        MobileData, // the phone is on mobile data and refuses transfers there
    };

    using IdentitySource = std::function<SimPhoneIdentity()>;
    using PortSource = std::function<int()>;
    // Registers the phone with the cloud again; the link's part comes from completeRegistration().
    using Register = std::function<bool(QString* error)>;

    // ip and httpPort: the address the phone registers unless change-network claims another.
    SimPhonePushLink(SimJournal* journal, IdentitySource identity, const QString& ip, PortSource httpPort,
                     const QString& cloudUrl, const QString& cloudCaPath);

    bool start(QString* error);
    void shutdown();
    void stop();
    int port() const { return m_http.port(); }

    // Adds the link's port and what the phone now claims (address, network state, policy) to
    // a registration.
    void completeRegistration(QJsonObject* registration) const;

    // "linkPort", "openAnswer", "networkState", "policy", the claimed "ip" and "port" when
    // changed, "connections" (PCs connected through the relay) and "pendingRequests".
    QJsonObject status() const;
    // Whether the PC (its user and device id, without regard to case) is connected through
    // the relay.
    bool isConnected(int uid, const QString& deviceId) const;

    // Accepting, on Wi-Fi without a policy, the registered address, nothing connected or
    // pending. Registers again when the cloud was told something else.
    void reset(const Register& registerAgain);

    // set-open-answer, push-request, push-disconnect, set-network, change-network.
    void addControlCommands(SimControlChannel& control, Register registerAgain);

private:
    struct Pc
    {
        int uid = 0;
        QString deviceId;
    };

    void relayed(const httplib::Request& request, httplib::Response& response);
    QJsonObject answerOpen(const Pc& pc);
    QJsonObject phonePush(const QString& cmd, int pushType) const;

    // Sends push to the PC through the cloud; the queued push (with its "pushId"), or an
    // empty object and *error.
    QJsonObject sendPush(const Pc& pc, QJsonObject push, const QJsonObject& args, QString* error);
    // Sends push to the PC named by args ("uid", "pcDeviceId"), or to every PC connected
    // through the relay when args name none; answers "pushes".
    QJsonObject sendToNamedOrConnected(const QJsonObject& push, const QJsonObject& args, QString* error);
    bool postToCloud(const QString& path, const QJsonObject& body, QJsonObject* answer, QString* error) const;

    static bool readPc(const QJsonObject& args, Pc* pc, QString* error);
    static QString keyOf(const Pc& pc);
    void connectPc(const Pc& pc, const QString& how);

    SimHttpService m_http;
    IdentitySource m_identity;
    const QString m_ip;
    PortSource m_httpPort;
    const QString m_cloudUrl;
    const QString m_cloudCaPath;

    mutable std::mutex m_mutex;
    OpenAnswer m_openAnswer = OpenAnswer::Accept;
    int m_networkState = 1;                       // 1 Wi-Fi, 0 mobile data
    int m_policy = 0;                             // 1: no transfers over mobile data
    QString m_claimedIp;                          // empty: the address the phone was started with
    int m_claimedPort = 0;                        // 0: the file service's port
    QJsonObject m_connections;                    // by "<uid>/<lower-case device id>"
    std::map<QString, QString> m_pendingRequests; // "pushId" of a "REQUEST" → the PC's key
};
