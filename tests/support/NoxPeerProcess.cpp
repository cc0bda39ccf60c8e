/*
 * Starts a peer simulator program as a child process, waits for its READY line to learn its ports,
 * and then lets a test talk to it and watch what it did. start adds any missing port flags as 0
 * and a journal path, launches the program with stderr going to a file, and parses "READY key=port
 * ..." into m_ports, which url then turns into addresses. The peer writes its journal as one JSON
 * object per line, and readNewJournalLines reads only the bytes past m_journalOffset, so journal
 * and waitForJournal see each complete entry once and in order. control, post and get all go
 * through exchange, which runs one blocking HTTP request in a local event loop.
 */
#include "NoxPeerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QThread>
#include <QTimer>

namespace {

// Upper bound for one HTTP exchange; after 10 s the request is aborted.
constexpr int kHttpTimeoutMs = 10000;
// Each polling round in waitForJournal processes events for up to 10 ms and then sleeps 10 ms.
constexpr int kPollMs = 10;

// Port flags of each peer; those the caller leaves out are passed as 0.
QStringList portFlags(const QString& program)
{
    if (program == NoxPeerProcess::kPhone)
        return {QStringLiteral("--http-port"), QStringLiteral("--udp-port"), QStringLiteral("--control-port")};
    if (program == NoxPeerProcess::kCloud)
        return {QStringLiteral("--https-port"), QStringLiteral("--web-port"), QStringLiteral("--control-port")};
    // Any other program gets only the control port flag.
    return {QStringLiteral("--control-port")};
}

// Both "--flag value" and "--flag=value" count, so a port the caller chose is never overridden; a
// longer flag such as "--control-portx" does not match.
bool hasFlag(const QStringList& arguments, const QString& flag)
{
    for (const QString& argument : arguments) {
        if (argument == flag || argument.startsWith(flag + QLatin1Char('=')))
            return true;
    }
    return false;
}

QString flagValue(const QStringList& arguments, const QString& flag)
{
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == flag && i + 1 < arguments.size())
            return arguments.at(i + 1);
        if (arguments.at(i).startsWith(flag + QLatin1Char('=')))
            return arguments.at(i).mid(flag.size() + 1);
    }
    return QString();
}

} // namespace

const QString NoxPeerProcess::kPhone = QStringLiteral("noxdisk-phone-sim");
const QString NoxPeerProcess::kCloud = QStringLiteral("noxdisk-cloud-sim");

// A body that is not a JSON object gives an empty object.
QJsonObject NoxPeerReply::json() const
{
    return QJsonDocument::fromJson(body).object();
}

// Names are compared case-insensitively and the first match wins; a missing header gives an empty
// array.
QByteArray NoxPeerReply::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

NoxPeerProcess::NoxPeerProcess(const QString& program, QObject* parent)
    : QObject(parent), m_program(program), m_dir(QDir::tempPath() + QStringLiteral("/nox-peer-XXXXXX"))
{
}

// Stops the child so that it never outlives this object.
NoxPeerProcess::~NoxPeerProcess()
{
    stop();
}

// Ports, journal entries and the offset from an earlier run are cleared first.
bool NoxPeerProcess::start(const QStringList& arguments, int timeoutMs)
{
    m_error.clear();
    m_ports.clear();
    m_entries.clear();
    m_journalOffset = 0;
    if (isRunning()) {
        m_error = QStringLiteral("%1 is already running").arg(m_program);
        return false;
    }
    const QString path = QStringLiteral(NOXDISK_BIN_DIR "/") + m_program;
    if (!QFileInfo(path).isExecutable()) {
        m_error = QStringLiteral("no peer program at %1 (is it built?)").arg(path);
        return false;
    }
    QStringList args = arguments;
    for (const QString& flag : portFlags(m_program)) {
        if (!hasFlag(args, flag))
            args << flag << QStringLiteral("0");
    }
    m_host = flagValue(args, QStringLiteral("--bind"));
    // A wildcard or missing bind address is reached through loopback.
    if (m_host.isEmpty() || m_host == QLatin1String("0.0.0.0"))
        m_host = QStringLiteral("127.0.0.1");
    // If the caller names no journal, one in the temporary directory is used; it is removed first
    // so that entries from an earlier run are not read back.
    m_journalPath = flagValue(args, QStringLiteral("--journal"));
    if (m_journalPath.isEmpty()) {
        m_journalPath = m_dir.filePath(QStringLiteral("journal.jsonl"));
        QFile::remove(m_journalPath);
        args << QStringLiteral("--journal") << m_journalPath;
    }
    args << QStringLiteral("--exit-on-stdin-eof");

    // stderr goes to a file: nothing has to read it while the peer runs, and it can still
    // be shown when something fails.
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.log")));
    m_process.setProgram(path);
    m_process.setArguments(args);
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("%1 did not start: %2").arg(m_program, m_process.errorString());
        return false;
    }
    // This deadline starts after the process has started, so the whole call can take up to about
    // twice timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray output;
    for (;;) {
        // Every line is kept for the error message, and only a READY line whose words all parse
        // ends the wait.
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            output += line + '\n';
            if (line.startsWith("READY") && parseReady(line))
                return true;
        }
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            break;
        // Waits between 1 and 200 ms per round, so an exit or the deadline is noticed quickly;
        // with 50 ms left it waits 50.
        m_process.waitForReadyRead(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 200)));
    }
    const bool exited = m_process.state() == QProcess::NotRunning;
    m_error =
        exited ? QStringLiteral("%1 exited with code %2 before it was ready").arg(m_program).arg(m_process.exitCode())
               : QStringLiteral("%1 printed no READY line within %2 ms").arg(m_program).arg(timeoutMs);
    m_error += QStringLiteral("\narguments: %1\nstdout: %2\nstderr: %3")
                   .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(output), stderrText());
    stop(500);
    return false;
}

// The first word is skipped: "READY http=8080 udp=9000" gives http 8080 and udp 9000. A word with
// no key before "=", an empty word from a double space, or a value that is not a number makes the
// line fail, and a bare "READY" fails too.
bool NoxPeerProcess::parseReady(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    for (int i = 1; i < words.size(); ++i) {
        const int equals = words.at(i).indexOf('=');
        bool ok = false;
        const int port = words.at(i).mid(equals + 1).toInt(&ok);
        if (equals <= 0 || !ok)
            return false;
        m_ports.insert(QString::fromLatin1(words.at(i).left(equals)), port);
    }
    return !m_ports.isEmpty();
}

// Returns true only for a normal exit with code 0. A child that has already exited reports how it
// ended; otherwise it gets terminate, then graceMs to exit, then kill with up to 1 s to finish,
// which counts as failure.
bool NoxPeerProcess::stop(int graceMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    if (m_process.waitForFinished(graceMs))
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.kill();
    m_process.waitForFinished(1000);
    return false;
}

bool NoxPeerProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

// Empty if the log cannot be opened, for example before the first start.
QString NoxPeerProcess::stderrText() const
{
    QFile file(m_dir.filePath(QStringLiteral("stderr.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString NoxPeerProcess::url(const QString& key, const QString& scheme) const
{
    const QString host = key == QLatin1String("control") ? QStringLiteral("127.0.0.1") : m_host;
    return QStringLiteral("%1://%2:%3").arg(scheme, host).arg(port(key));
}

void NoxPeerProcess::readNewJournalLines()
{
    QFile file(m_journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A file shorter than the offset was truncated, so reading restarts at 0.
    if (file.size() < m_journalOffset) {
        // Emptied behind our back: start over.
        m_entries.clear();
        m_journalOffset = 0;
    }
    file.seek(m_journalOffset);
    const QByteArray data = file.readAll();
    // A line still being written stays for the next read.
    const int end = data.lastIndexOf('\n') + 1;
    for (const QByteArray& line : data.left(end).split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // A line that is not an object is only warned about, but it is still consumed.
        if (document.isObject())
            m_entries.append(document.object());
        else
            qWarning("NoxPeerProcess: unreadable journal line of %s: %s", qPrintable(m_program), line.constData());
    }
    m_journalOffset += end;
}

QList<QJsonObject> NoxPeerProcess::journal()
{
    readNewJournalLines();
    return m_entries;
}

// Starts at index 0, so entries that came in before the call can match too, and it returns the
// earliest match. The check runs before the deadline test, so a timeoutMs of 0 still looks once;
// match may be null.
bool NoxPeerProcess::waitForJournal(const Predicate& predicate, int timeoutMs, QJsonObject* match)
{
    const QDeadlineTimer deadline(timeoutMs);
    int checked = 0;
    for (;;) {
        readNewJournalLines();
        for (; checked < m_entries.size(); ++checked) {
            if (predicate(m_entries.at(checked))) {
                if (match)
                    *match = m_entries.at(checked);
                return true;
            }
        }
        if (deadline.hasExpired())
            return false;
        // Events are processed so that the test's own sockets and timers keep working during the
        // wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents, kPollMs);
        QThread::msleep(kPollMs);
    }
}

// The local entries and offset are reset whatever the peer answers; the result is true only when
// it answered code 0.
bool NoxPeerProcess::clearJournal()
{
    const bool cleared = control(QStringLiteral("clear-journal")).value(QStringLiteral("code")).toInt(-1) == 0;
    m_entries.clear();
    m_journalOffset = 0;
    return cleared;
}

// Sends args as compact JSON to /__control/<command> on the control port. No HTTP status, or an
// empty or non-object answer, becomes {"code":-1,"msg":...}, so callers can always read "code".
QJsonObject NoxPeerProcess::control(const QString& command, const QJsonObject& args)
{
    const NoxPeerReply reply = post(url(QStringLiteral("control")) + QStringLiteral("/__control/") + command,
                                    QJsonDocument(args).toJson(QJsonDocument::Compact));
    const QJsonObject answer = reply.json();
    if (reply.status == 0 || answer.isEmpty()) {
        return QJsonObject{{QStringLiteral("code"), -1},
                           {QStringLiteral("msg"), QStringLiteral("no answer from %1 (status %2): %3")
                                                       .arg(m_program)
                                                       .arg(reply.status)
                                                       .arg(reply.errorString)}};
    }
    return answer;
}

NoxPeerReply NoxPeerProcess::post(const QString& url, const QByteArray& body,
                                  const QList<QPair<QByteArray, QByteArray>>& headers, const QSslConfiguration& ssl)
{
    return exchange("POST", url, body, headers, ssl);
}

NoxPeerReply NoxPeerProcess::get(const QString& url, const QSslConfiguration& ssl)
{
    return exchange("GET", url, QByteArray(), {}, ssl);
}

// The CA list of the configuration is replaced by the certificates in caCertPath; the default CAs
// are not kept.
QSslConfiguration NoxPeerProcess::trusting(const QString& caCertPath)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(caCertPath));
    return configuration;
}

NoxPeerReply NoxPeerProcess::exchange(const QByteArray& method, const QString& url, const QByteArray& body,
                                      const QList<QPair<QByteArray, QByteArray>>& headers, const QSslConfiguration& ssl)
{
    QNetworkAccessManager manager;
    // Loopback only: no proxy may see the tests' traffic.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);

    NoxPeerReply result;
    // SSL errors are recorded but not ignored, so the request fails and the caller can see why.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&result](const QList<QSslError>& errors) { result.sslErrors = errors; });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Aborting emits finished, which ends the loop. The timer is tied to the loop, so it cannot
    // fire after the loop is gone.
    QTimer::singleShot(kHttpTimeoutMs, &loop, [reply] { reply->abort(); });
    // A reply that has already finished will not emit finished again, so the loop is skipped.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    // Status is 0 when no HTTP response arrived.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.errorString = reply->errorString();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    // The reply is deleted before the local manager goes out of scope.
    delete reply;
    return result;
}

// Looks up the entry's "headers" object case-insensitively; a missing header gives an empty
// string.
QString NoxPeerProcess::header(const QJsonObject& entry, const QString& name)
{
    const QJsonObject headers = entry.value(QStringLiteral("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString();
}

NoxPeerProcess::Predicate NoxPeerProcess::pathIs(const QString& path)
{
    return [path](const QJsonObject& entry) { return entry.value(QStringLiteral("path")).toString() == path; };
}

// A missing msgType reads as -1, so such an entry never matches a non-negative type.
NoxPeerProcess::Predicate NoxPeerProcess::udpType(int msgType)
{
    return [msgType](const QJsonObject& entry) {
        return entry.value(QStringLiteral("transport")).toString() == QLatin1String("udp") &&
               entry.value(QStringLiteral("msgType")).toInt(-1) == msgType;
    };
}
