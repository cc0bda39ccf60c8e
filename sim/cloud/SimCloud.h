#pragma once

#include <utility>
#include <vector>

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "SimCloudPushQueue.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimControlChannel.h"
#include "SimHttpService.h"
#include "SimJournal.h"

struct SimCloudConfig
{
    QString bindAddress = QStringLiteral("127.0.0.1");
    int httpsPort = 0; // account server and relay
    int webPort = 0;   // web server, plain HTTP
    int controlPort = 0;
    QString certPath = QStringLiteral(NOXDISK_DEV_SERVER_CERT_PATH);
    QString keyPath = QStringLiteral(NOXDISK_DEV_SERVER_KEY_PATH);
    QString usersPath;
    QString journalPath;
    int pushHoldMs = SimCloudPushQueue::kDefaultHoldMs; // longest wait of a PC's push fetch
    bool stopOnStdinEof = false;

    static bool parse(const QStringList& arguments, SimCloudConfig* config, QString* error, bool* exitNow);
};

// The maker's servers: one HTTPS listener shared by the account server and the relay, one
// plain HTTP listener for the web server, and the control channel.
class SimCloud
{
public:
    explicit SimCloud(const SimCloudConfig& config);

    bool start(QString* error);
    void stop();
    // "https", "web", "control" with their ports, for the READY line.
    std::vector<std::pair<QString, int>> ports() const;

private:
    void addControlCommands();
    QJsonObject setVersion(const QJsonObject& args, QString* error);
    QJsonObject status() const;

    SimCloudConfig m_config;
    SimJournal m_journal;
    SimCloudState m_state;
    SimCloudSwitches m_switches; // applied to every maker endpoint
    SimCloudPushQueue m_pushes;
    SimHttpService m_api;
    SimHttpService m_web;
    SimControlChannel m_control;
};
