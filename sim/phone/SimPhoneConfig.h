#pragma once

#include <QString>
#include <QStringList>

// Who the phone is: what it puts in its LAN messages, its hand-shake answers and its
// registration with the cloud.
struct SimPhoneIdentity
{
    QString deviceId = QStringLiteral("SIMPHONE0001");
    QString deviceName = QStringLiteral("Sim Phone");
    int deviceType = 2;
    int ownerId = 10001;
    QString ownerName = QStringLiteral("Demo");
    int appVersion = 120;
};

// Everything a phone is started with: a JSON config file (--config) read first, then the
// command-line flags on top of it.
struct SimPhoneConfig
{
    SimPhoneIdentity identity;
    QString storageRoot;
    QString bindAddress = QStringLiteral("127.0.0.1");
    QString ownIp; // address the phone claims in its messages; empty: derived from the bind address
    int httpPort = 0;
    int udpPort = 59632;
    QString pcHost = QStringLiteral("127.0.0.1");
    int pcPort = 59631; // the PC listens here; acknowledgements and messages go to it
    int controlPort = 0;
    QString journalPath;
    QString cloudUrl;
    QString cloudCaPath;
    bool stopOnStdinEof = false;
    QString demoDataDir; // set: only fill this folder with demo content and exit

    // The address written as "FromIp".
    QString advertisedIp() const;

    // Reads the arguments (argv without the program name is fine too); on failure *error
    // says what is wrong. --help prints the usage and sets *exitNow.
    static bool parse(const QStringList& arguments, SimPhoneConfig* config, QString* error, bool* exitNow);
};
