#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "SimLanMessage.h"

class SimJournal;

// The phone's LAN messaging: one UDP socket that receives the PC's datagrams, journals each
// one and acknowledges it, and from which the phone sends its own messages (so they come
// from the phone's port and address, as the PC expects).
class SimPhoneUdp
{
public:
    static constexpr int kMaxAttempts = 5;
    static constexpr int kRetransmitIntervalMs = 1000;

    SimPhoneUdp(SimJournal* journal, const QString& ownIp, int pcPort);
    ~SimPhoneUdp();
    SimPhoneUdp(const SimPhoneUdp&) = delete;
    SimPhoneUdp& operator=(const SimPhoneUdp&) = delete;

    bool start(const QString& bindAddress, int port, QString* error);
    void stop();
    int port() const { return m_port; }

    // Off: datagrams are still received and journaled, but nothing is acknowledged.
    void setAcking(bool on) { m_acking = on; }
    bool acking() const { return m_acking; }
    int acksSent() const { return m_acksSent; }

    bool send(const QByteArray& datagram, const QString& host, int port, QString* error);
    // Sends a message that needs acknowledgement again every second, up to five times in
    // all with "MsgNum" 0 to 4, until the PC acknowledges its type. Returns at once.
    void sendUntilAcked(const QByteArray& firstDatagram, const QString& host, int port);
    // Keys "address-type" of messages still waiting for their acknowledgement.
    QStringList pendingAcks() const;
    // Forgets the pending acknowledgements and turns acknowledging back on.
    void reset();

private:
    void receiveLoop();
    void handleDatagram(const QByteArray& datagram, const QString& sourceIp, int sourcePort);
    // Why a message is not one a PC would send this phone; empty when it is.
    QString checkPcMessage(const SimLanMessage::Envelope& envelope) const;
    static QJsonObject refusal(const QString& sourceIp, const QString& why);

    SimJournal* m_journal;
    QString m_ownIp;
    int m_pcPort;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_acking{true};
    std::atomic<int> m_acksSent{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_receiver;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<QString> m_pending;
    std::vector<std::thread> m_senders;
};
