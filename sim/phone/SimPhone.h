#pragma once

#include <memory>

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include "SimControlChannel.h"
#include "SimJournal.h"
#include "SimPhoneConfig.h"
#include "SimPhoneFileService.h"
#include "SimPhonePushLink.h"
#include "SimPhoneStorage.h"
#include "SimPhoneUdp.h"

// One phone: storage, LAN messaging, file service, cloud registration and the control
// commands that steer them.
class SimPhone
{
public:
    explicit SimPhone(const SimPhoneConfig& config);

    bool start(QString* error);
    void stop();
    // "http", "udp", "control" with their ports, for the READY line.
    std::vector<std::pair<QString, int>> ports() const;

private:
    void addControlCommands();
    bool registerWithCloud(QString* error);
    QJsonObject sendUdp(const QJsonObject& args, QString* error);
    QJsonObject setIdentity(const QJsonObject& args, QString* error);
    QJsonObject status() const;

    SimPhoneConfig m_config;
    std::unique_ptr<QTemporaryDir> m_temporaryStorage;
    SimJournal m_journal;
    std::unique_ptr<SimPhoneStorage> m_storage;
    std::unique_ptr<SimPhoneFileService> m_files;
    std::unique_ptr<SimPhoneUdp> m_udp;
    std::unique_ptr<SimPhonePushLink> m_pushLink; // relayed connections and the phone's pushes
    SimControlChannel m_control;
    QString m_registrationError;
    bool m_registered = false;
};
