#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QNetworkAccessManager;

// The result of one blocking HTTP exchange with a peer.
struct NoxPeerReply
{
    int status = 0; // 0 when no answer came
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QSslError> sslErrors;

    // The body as a JSON object; empty when it is not one.
    QJsonObject json() const;
    QByteArray header(const QByteArray& name) const;
};

// A test peer of sim/ run as a child process on loopback: started with free ports, a
// journal in a private folder and the control channel, stopped (SIGTERM, then kill) at the
// latest by the destructor. The peer also ends when this process dies, as its stdin closes.
//
//     NoxPeerProcess phone(NoxPeerProcess::kPhone);
//     QVERIFY2(phone.start({"--device-id", "P1"}), qPrintable(phone.errorString()));
//     phone.control("set-endpoint", {{"path", "/file/v2/accessable"}, {"mode", "missing"}});
//     QVERIFY(phone.waitForJournal([](const QJsonObject& e) { return e["path"] == "/msg/disconnDisk"; }));
class NoxPeerProcess : public QObject
{
    Q_OBJECT

public:
    static const QString kPhone; // noxdisk-phone-sim
    static const QString kCloud; // noxdisk-cloud-sim

    using Predicate = std::function<bool(const QJsonObject& entry)>;

    explicit NoxPeerProcess(const QString& program, QObject* parent = nullptr);
    ~NoxPeerProcess() override;

    // Starts the peer and waits for its READY line. Port flags the arguments do not set
    // are passed as 0 (free ports); --journal and --exit-on-stdin-eof are added. On
    // failure errorString() tells why, with the peer's stderr.
    bool start(const QStringList& arguments = {}, int timeoutMs = 10000);
    // SIGTERM, then kill after the grace time; true when the peer exited by itself with 0.
    bool stop(int graceMs = 3000);
    bool isRunning() const;

    QString program() const { return m_program; }
    QString errorString() const { return m_error; }
    QString stderrText() const;
    // The folder of this peer's journal and stderr; tests may put its other files there.
    QString workDir() const { return m_dir.path(); }

    // Ports from the READY line: "http", "udp", "control" (phone); "https", "web", "control" (cloud).
    int port(const QString& key) const { return m_ports.value(key, -1); }
    QMap<QString, int> ports() const { return m_ports; }
    // "http://<address>:<port>" (or https) of a listener: the --bind address (127.0.0.1
    // unless given, and always for the control channel).
    QString url(const QString& key, const QString& scheme = QStringLiteral("http")) const;

    // Entries so far, oldest first.
    QList<QJsonObject> journal();
    // Processes events until an entry matches (entries before the call count too).
    bool waitForJournal(const Predicate& predicate, int timeoutMs = 5000, QJsonObject* match = nullptr);
    // Empties the journal, so later waits see only what comes next.
    bool clearJournal();
    QString journalPath() const { return m_journalPath; }

    // POST /__control/<command>; the answer object ({"code": 0, ...} on success), or
    // {"code": -1, "msg": ...} when the peer did not answer.
    QJsonObject control(const QString& command, const QJsonObject& args = {});

    // Blocking HTTP helpers with an event loop; no proxy, 10 s time-out.
    static NoxPeerReply post(const QString& url, const QByteArray& body,
                             const QList<QPair<QByteArray, QByteArray>>& headers = {},
                             const QSslConfiguration& ssl = QSslConfiguration::defaultConfiguration());
    static NoxPeerReply get(const QString& url,
                            const QSslConfiguration& ssl = QSslConfiguration::defaultConfiguration());
    // Trusts exactly the given CA certificate file.
    static QSslConfiguration trusting(const QString& caCertPath);

    // A header of a journaled request, by name without regard to case.
    static QString header(const QJsonObject& entry, const QString& name);
    // The running peer's process id (0 when none runs).
    qint64 processId() const { return m_process.processId(); }

    // Predicates for the common cases.
    static Predicate pathIs(const QString& path);
    static Predicate udpType(int msgType);

private:
    static NoxPeerReply exchange(const QByteArray& method, const QString& url, const QByteArray& body,
                                 const QList<QPair<QByteArray, QByteArray>>& headers, const QSslConfiguration& ssl);
    bool parseReady(const QByteArray& line);
    void readNewJournalLines();

    QString m_program;
    QTemporaryDir m_dir;
    QProcess m_process;
    QMap<QString, int> m_ports;
    QString m_error;
    QString m_journalPath;
    QString m_host;
    QList<QJsonObject> m_entries;
    qint64 m_journalOffset = 0;
};
