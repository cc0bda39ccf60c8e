/*
 * Runs the phone's UDP endpoint. start binds one IPv4 datagram socket and launches a receiver
 * thread that polls it. That thread journals every datagram, refuses unreadable or misaddressed
 * ones and acknowledges the PC's messages on the PC's fixed port. Each outgoing message that needs
 * acknowledgement gets its own sender thread, which resends until the matching acknowledgement
 * removes its "host-type" key from m_pending under m_mutex and wakes it through m_wake. stop sets
 * the stop flag, wakes the senders, joins the receiver and every sender, and only then closes the
 * socket.
 */
#include "SimPhoneUdp.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "SimJournal.h"
#include "SimJson.h"
#include "SimLanMessage.h"

namespace {

// The poll timeout bounds how long the receiver takes to notice m_stopping after stop.
constexpr int kPollIntervalMs = 100;
// Large enough for any UDP payload, so recvfrom never truncates a datagram.
constexpr int kMaxDatagram = 65536;

QString pendingKey(const QString& host, int type)
{
    return host + QLatin1Char('-') + QString::number(type);
}

// Fails when host is not dotted IPv4 text; port is cast to 16 bits unchecked, so callers must
// check its range.
bool toSockaddr(const QString& host, int port, sockaddr_in* address)
{
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, host.toLatin1().constData(), &address->sin_addr) == 1;
}

// The types the PC sends besides acknowledgements.
bool isPcType(int type)
{
    // Strictly above kAck, at most 20, and not a type the phone itself sends.
    return type > SimLanMessage::kAck && type <= 20 && !SimLanMessage::isPhoneType(type);
}

} // namespace

// A journal entry only; nothing is sent back to the peer.
QJsonObject SimPhoneUdp::refusal(const QString& sourceIp, const QString& why)
{
    return QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                       {QStringLiteral("event"), QStringLiteral("udpRefused")},
                       {QStringLiteral("from"), sourceIp},
                       {QStringLiteral("reason"), why}};
}

// Checks run in order (type, then ToIp, then payload) and the first failure is the reason
// returned; the payload check looks only at the JSON types of the five fields.
QString SimPhoneUdp::checkPcMessage(const SimLanMessage::Envelope& envelope) const
{
    if (!isPcType(envelope.type))
        return QStringLiteral("type %1 is not one a PC sends").arg(envelope.type);
    if (envelope.toIp != m_ownIp)
        return QStringLiteral("\"ToIp\" %1 is not this phone").arg(envelope.toIp);
    const QJsonObject& o = envelope.object;
    if (!o.value(QStringLiteral("DVUsrId")).isDouble() || !o.value(QStringLiteral("DVDeviceType")).isDouble() ||
        !o.value(QStringLiteral("DVOwnerName")).isString() || !o.value(QStringLiteral("DVContent")).isString() ||
        !o.value(QStringLiteral("DVIp")).isString())
        return QStringLiteral("the PC's payload (\"DVUsrId\", \"DVOwnerName\", \"DVDeviceType\", \"DVIp\", "
                              "\"DVContent\") is missing or of the wrong type");
    return QString();
}

SimPhoneUdp::SimPhoneUdp(SimJournal* journal, const QString& ownIp, int pcPort)
    : m_journal(journal), m_ownIp(ownIp), m_pcPort(pcPort)
{
}

SimPhoneUdp::~SimPhoneUdp()
{
    stop();
}

bool SimPhoneUdp::start(const QString& bindAddress, int port, QString* error)
{
    sockaddr_in address;
    // bindAddress must be a literal IPv4 address.
    if (!toSockaddr(bindAddress, port, &address)) {
        *error = QStringLiteral("udp: bad address %1").arg(bindAddress);
        return false;
    }
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        *error = QStringLiteral("udp: socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = QStringLiteral("udp: cannot bind %1:%2: %3")
                     .arg(bindAddress)
                     .arg(port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(m_socket);
        // Reset so that stop does not close the descriptor a second time.
        m_socket = -1;
        return false;
    }
    // Multicast to the PC's group leaves through the interface of the phone's own address.
    if (address.sin_addr.s_addr != htonl(INADDR_ANY)) {
        ::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &address.sin_addr, sizeof address.sin_addr);
    }
    // getsockname reports the port the kernel chose when port was 0, which port() then returns.
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // The receiver starts only once the socket is bound and m_port is known.
    m_receiver = std::thread([this] { receiveLoop(); });
    return true;
}

void SimPhoneUdp::stop()
{
    // Set first, so the receiver's poll loop exits within one interval and every sender's wait
    // predicate becomes true.
    m_stopping = true;
    m_wake.notify_all();
    if (m_receiver.joinable())
        m_receiver.join();
    // Senders are swapped out under the lock but joined outside it, because each sender takes
    // m_mutex to wait; joining while holding it could deadlock.
    std::vector<std::thread> senders;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        senders.swap(m_senders);
    }
    for (std::thread& sender : senders)
        sender.join();
    // Closed only after every thread is joined, so none uses a closed or reused descriptor.
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

bool SimPhoneUdp::send(const QByteArray& datagram, const QString& host, int port, QString* error)
{
    sockaddr_in address;
    // A short write and an error both count as failure.
    if (!toSockaddr(host, port, &address) || port <= 0 || port > 65535) {
        *error = QStringLiteral("not an IPv4 address and port: %1:%2").arg(host).arg(port);
        return false;
    }
    const ssize_t sent = ::sendto(m_socket, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent != datagram.size()) {
        *error =
            QStringLiteral("sendto %1:%2: %3").arg(host).arg(port).arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void SimPhoneUdp::sendUntilAcked(const QByteArray& firstDatagram, const QString& host, int port)
{
    // An unparseable datagram is keyed with type -1 and resent verbatim; a parsed one is
    // re-serialised with MsgNum renumbered on each attempt.
    const std::optional<SimLanMessage::Envelope> envelope = SimLanMessage::parse(firstDatagram);
    const int type = envelope ? envelope->type : -1;
    const QString key = pendingKey(host, type);
    // The lock is held while the thread is created; the thread takes the same lock only after its
    // first send, so it waits here until this call returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.insert(key);
    m_senders.emplace_back([this, firstDatagram, envelope, host, port, key] {
        QJsonObject message = envelope ? envelope->object : QJsonObject();
        // Counting starts at the envelope's own MsgNum: a message with MsgNum 2 is sent as 2, 3
        // and 4, three times in all. An unparsed datagram is sent five times.
        for (int attempt = envelope ? envelope->msgNum : 0; attempt < kMaxAttempts; ++attempt) {
            QString error;
            if (envelope)
                message.insert(QStringLiteral("MsgNum"), attempt);
            // A failed send is ignored and still uses up its attempt.
            send(envelope ? SimJson::compact(message) : firstDatagram, host, port, &error);
            std::unique_lock<std::mutex> lock(m_mutex);
            // After the last wait without an acknowledgement the loop ends and the key stays in
            // m_pending, where pendingAcks still reports it.
            const bool acknowledged = m_wake.wait_for(lock, std::chrono::milliseconds(kRetransmitIntervalMs),
                                                      [&] { return m_stopping || m_pending.count(key) == 0; });
            if (acknowledged)
                return;
        }
    });
}

// Copied under the lock, in the set's sorted order.
QStringList SimPhoneUdp::pendingAcks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList keys;
    for (const QString& key : m_pending)
        keys.append(key);
    return keys;
}

void SimPhoneUdp::reset()
{
    // Clearing m_pending and notifying makes every waiting sender return at once.
    m_acking = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
    m_wake.notify_all();
}

void SimPhoneUdp::receiveLoop()
{
    // Allocated once and reused for every datagram.
    QByteArray buffer(kMaxDatagram, Qt::Uninitialized);
    pollfd descriptor{m_socket, POLLIN, 0};
    while (!m_stopping) {
        // A timeout or a poll error only loops back to re-check m_stopping.
        if (::poll(&descriptor, 1, kPollIntervalMs) <= 0)
            continue;
        sockaddr_in source;
        socklen_t length = sizeof source;
        const ssize_t size = ::recvfrom(m_socket, buffer.data(), static_cast<size_t>(buffer.size()), 0,
                                        reinterpret_cast<sockaddr*>(&source), &length);
        if (size < 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
        // left(size) hands on only the bytes actually received.
        handleDatagram(buffer.left(static_cast<int>(size)), QString::fromLatin1(text), ntohs(source.sin_port));
    }
}

void SimPhoneUdp::handleDatagram(const QByteArray& datagram, const QString& sourceIp, int sourcePort)
{
    const std::optional<SimLanMessage::Envelope> envelope = SimLanMessage::parse(datagram);
    // Every datagram is journaled before any check, refused ones included.
    QJsonObject entry{
        {QStringLiteral("transport"), QStringLiteral("udp")},
        {QStringLiteral("listener"), QStringLiteral("lan")},
        {QStringLiteral("from"), sourceIp},
        {QStringLiteral("fromPort"), sourcePort},
    };
    if (envelope) {
        entry.insert(QStringLiteral("msgType"), envelope->type);
        entry.insert(QStringLiteral("msgNum"), envelope->msgNum);
    }
    SimJournal::addBody(entry, datagram);
    m_journal->append(entry);

    // Like the PC, the phone answers nothing it cannot read or that speaks another version.
    if (!envelope || envelope->version != SimLanMessage::kProtocolVersion) {
        m_journal->append(refusal(sourceIp, QStringLiteral("unreadable or another version")));
        return;
    }
    // A missing AckToType becomes -1, which matches only raw datagrams sent to that host.
    if (envelope->type == SimLanMessage::kAck) {
        const int ackToType = SimJson::intValue(envelope->object.value(QStringLiteral("AckToType"))).value_or(-1);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending.erase(pendingKey(sourceIp, ackToType)) > 0)
            m_wake.notify_all();
        return;
    }
    // Types that need no acknowledgement are journaled but neither checked nor answered.
    if (!SimLanMessage::needsAck(envelope->type))
        return;
    // Only what a PC sends, addressed to this phone, with the PC's payload.
    const QString why = checkPcMessage(*envelope);
    if (!why.isEmpty()) {
        m_journal->append(refusal(sourceIp, why));
        return;
    }
    // With acking off, checks and refusals still happen; only the reply is withheld.
    if (!m_acking)
        return;
    // The PC sends from throw-away sockets but listens on its fixed port: the answer goes there.
    QString error;
    // m_acksSent counts only acknowledgements that were fully sent.
    if (send(SimLanMessage::ack(envelope->type, envelope->msgNum, m_ownIp, sourceIp), sourceIp, m_pcPort, &error))
        ++m_acksSent;
}
