/*
 * Sends one POST over a socket of its own and parses the HTTP/1.1 answer by hand, so the body is
 * read with bounded memory. The constructor checks the URL and headers and connects, and
 * onConnected writes the head and the body together. Socket signals only schedule notify, which
 * runs pump: step moves through the stages Head, Body or the chunk stages, and Done, taking from
 * the socket only while the held body is below m_bodyLimit. readData hands out the held body and
 * pumps again when it runs dry. fail, finishBody and abort all end in Done with the socket
 * released, and notify announces metadata, data, progress and finished once each.
 */
#include "NoxStreamReply.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QSslSocket>

#include <algorithm>
#include <cstring>

namespace {

// The network manager's error for an HTTP status, so callers see the same codes.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    // Maps a few exact statuses and otherwise falls back by class. For example, 502 gives
    // UnknownServerError, 422 gives UnknownContentError, and any status below 400, 3xx included,
    // gives NoError.
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
        if (status >= 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

QNetworkReply::NetworkError errorOfSocket(QAbstractSocket::SocketError error)
{
    // Socket errors without a matching reply code, NetworkError included, become
    // UnknownNetworkError.
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::NetworkError: return QNetworkReply::UnknownNetworkError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

bool hasLineBreak(const QByteArray& text)
{
    // A CR or LF inside a header would end its line early and split it into two header lines, so
    // such text is refused or left out.
    return text.contains('\r') || text.contains('\n');
}

// A header the connection itself writes; the request's own value would contradict it.
bool isConnectionHeader(const QByteArray& name)
{
    // Compared in lowercase because header names are case-insensitive. requestHead skips these
    // names and writes its own Host, Content-Length, Connection and Cookie lines.
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "cookie" ||
           lower == "transfer-encoding" || lower == "accept-encoding";
}

} // namespace

NoxStreamReply::NoxStreamReply(const QNetworkRequest& request, const QByteArray& body, QNetworkCookieJar* cookies,
                               QObject* parent)
    : QNetworkReply(parent)
    , m_cookies(cookies)
{
    // The request, URL and operation are set so that the reply reports like one from the manager.
    // The device is unbuffered because readData serves m_body directly.
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PostOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    start(body);
}

NoxStreamReply::~NoxStreamReply()
{
    stopSocket();
}

void NoxStreamReply::start(const QByteArray& body)
{
    const QUrl target = url();
    const QString scheme = target.scheme().toLower();
    // Only http and https with a host are accepted; anything else fails before a socket exists.
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || target.host().isEmpty()) {
        // Announced on the next turn of the event loop, once the caller has connected to the
        // reply, as the manager does.
        fail(ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(url().scheme()));
        scheduleNotify();
        return;
    }
    // Checked before connecting, because requestHead copies these headers into the head verbatim.
    for (const QByteArray& name : request().rawHeaderList()) {
        if (hasLineBreak(name) || hasLineBreak(request().rawHeader(name))) {
            fail(ProtocolInvalidOperationError, QStringLiteral("A request header holds a line break"));
            scheduleNotify();
            return;
        }
    }
    // The body is kept until the connection is made; onConnected sends it with the head and then
    // clears it.
    m_pendingBody = body;
    // Parented to the reply, so it is deleted with the reply if stopSocket never ran.
    m_socket = new QSslSocket(this);
    // The whole point: past this, the socket stops reading and TCP slows the sender.
    m_socket->setReadBufferSize(kSocketBufferBytes);
    const bool secure = scheme == QLatin1String("https");
    if (secure) {
        // A QNetworkRequest's configuration defaults to the process-wide default, so the roots set
        // up by NoxNetworkObject apply here too.
        m_socket->setSslConfiguration(request().sslConfiguration());
        // For https the head waits for encrypted, not connected, so nothing is written before the
        // handshake ends.
        connect(m_socket, &QSslSocket::encrypted, this, &NoxStreamReply::onConnected);
        // TLS errors are only forwarded and are not ignored here.
        connect(m_socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                &NoxStreamReply::sslErrorsSeen);
    } else {
        connect(m_socket, &QAbstractSocket::connected, this, &NoxStreamReply::onConnected);
    }
    connect(m_socket, &QIODevice::readyRead, this, &NoxStreamReply::onSocketReadyRead);
    connect(m_socket, &QAbstractSocket::disconnected, this, &NoxStreamReply::onSocketDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &NoxStreamReply::onSocketError);
    // port(443) and port(80) give the URL's port, or the scheme's default when the URL has none.
    if (secure)
        m_socket->connectToHostEncrypted(target.host(), quint16(target.port(443)));
    else
        m_socket->connectToHost(target.host(), quint16(target.port(80)));
}

QByteArray NoxStreamReply::requestHead(qint64 bodySize) const
{
    const QUrl target = url();
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal is put in brackets in Host, as it is in a URL.
    if (host.contains(':'))
        host = '[' + host + ']';
    // The port is written only when it differs from the scheme's default.
    const int defaultPort = target.scheme().toLower() == QLatin1String("https") ? 443 : 80;
    if (target.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(target.port());

    QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray& name : request().rawHeaderList()) {
        if (!isConnectionHeader(name))
            head += name + ": " + request().rawHeader(name) + "\r\n";
    }
    // The connection carries one exchange, so it is always closed afterwards.
    head += "Content-Length: " + QByteArray::number(bodySize) + "\r\nConnection: close\r\n";
    if (m_cookies) {
        QByteArray cookieLine;
        // The URL's cookies are joined as name=value pairs separated by "; ". If the joined line
        // holds a line break, the whole line is dropped.
        for (const QNetworkCookie& cookie : m_cookies->cookiesForUrl(target)) {
            if (!cookieLine.isEmpty())
                cookieLine += "; ";
            cookieLine += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        if (!cookieLine.isEmpty() && !hasLineBreak(cookieLine))
            head += "Cookie: " + cookieLine + "\r\n";
    }
    return head + "\r\n";
}

void NoxStreamReply::onConnected()
{
    // The stage check means a second connected or encrypted signal, or one arriving after a
    // failure, writes nothing.
    if (!m_socket || m_stage != Stage::Connecting)
        return;
    m_stage = Stage::Head;
    // The head and the body go out in one write; the socket keeps whatever it cannot send yet.
    m_socket->write(requestHead(m_pendingBody.size()) + m_pendingBody);
    m_pendingBody.clear();
    // Answer bytes may have come with the hand-shake's end.
    onSocketReadyRead();
}

void NoxStreamReply::onSocketReadyRead()
{
    // The TLS socket says "readyRead" for every record it decrypts. What one pass brought is
    // taken and announced once, on the next turn of the event loop, not piece by piece.
    scheduleNotify();
}

void NoxStreamReply::onSocketDisconnected()
{
    // This only marks the end. pump finishes or fails the reply once every byte the socket holds
    // has been taken.
    m_socketClosed = true;
    notify();
}

void NoxStreamReply::onSocketError()
{
    if (!m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The end of the connection: "disconnected" follows, and the bytes held stay readable.
        m_socketClosed = true;
        notify();
        return;
    }
    // Any other socket error ends the reply at once with the mapped code.
    fail(errorOfSocket(error), m_socket->errorString());
    notify();
}

bool NoxStreamReply::readLine(QByteArray* line)
{
    if (!m_socket)
        return false;
    if (!m_socket->canReadLine()) {
        // A line that does not fit what the socket holds would wait for good.
        if (m_socket->bytesAvailable() >= kMaxHeadBytes)
            fail(ProtocolFailure, QStringLiteral("A line of the answer is too long"));
        return false;
    }
    *line = m_socket->readLine(kMaxHeadBytes + 2);
    if (!line->endsWith('\n')) {
        fail(ProtocolFailure, QStringLiteral("A line of the answer is too long"));
        return false;
    }
    // Counts the raw bytes, line ends included, against the head limit.
    m_headBytes += line->size();
    // Both CR LF and a bare LF are accepted as line ends.
    line->chop(line->endsWith("\r\n") ? 2 : 1);
    return true;
}

bool NoxStreamReply::parseHead()
{
    QByteArray line;
    while (readLine(&line)) {
        // Checked after each line, so a head made of many short lines also fails once their total
        // passes kMaxHeadBytes.
        if (m_headBytes > kMaxHeadBytes) {
            fail(ProtocolFailure, QStringLiteral("The answer's headers are too long"));
            return false;
        }
        if (m_status == 0) {
            if (line.isEmpty())
                continue; // tolerated before a status line
            // For example, "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found".
            // "HTTP/1.1 204" has only two parts, so its reason is cleared.
            const QList<QByteArray> parts = line.split(' ');
            bool ok = false;
            const int status = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
            if (!line.startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
                fail(ProtocolFailure, QStringLiteral("Not an HTTP answer"));
                return false;
            }
            m_status = status;
            m_reason = line.mid(line.indexOf(' ', line.indexOf(' ') + 1) + 1);
            if (parts.size() < 3)
                m_reason.clear();
            continue;
        }
        if (!line.isEmpty()) {
            const int colon = line.indexOf(':');
            // A line with no colon, or one that starts with a colon, has no header name.
            if (colon <= 0) {
                fail(ProtocolFailure, QStringLiteral("A header of the answer is malformed"));
                return false;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            bool merged = false;
            // A repeated header is merged into its first occurrence, matched case-insensitively.
            // Values are joined with ", ", except Set-Cookie, whose values may hold commas; those
            // are joined with a newline that applyHead splits on.
            for (auto& header : m_headers) {
                if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                    header.second += (name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + value;
                    merged = true;
                    break;
                }
            }
            if (!merged)
                m_headers.append({name, value});
            continue;
        }
        // The end of the head.
        if (m_status < 200) {
            // An interim answer ("100 Continue"): the real one follows.
            m_status = 0;
            // Reset so the real answer's status line and headers are parsed afresh, with a fresh
            // head-byte budget.
            m_headers.clear();
            m_headBytes = 0;
            continue;
        }
        // applyHead may fail the reply or finish it (for 204, 304 or a zero length), and then
        // parsing stops. Otherwise pump goes on to the body.
        applyHead();
        return m_stage != Stage::Done;
    }
    return false;
}

void NoxStreamReply::applyHead()
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, m_reason);
    // Publishes the status, headers and cookies, then chooses how the body ends: no body, by
    // chunks, by Content-Length, or at the connection's close.
    bool chunked = false;
    bool hasLength = false;
    qint64 length = -1;
    for (const auto& header : m_headers) {
        setRawHeader(header.first, header.second);
        const QByteArray lower = header.first.toLower();
        if (lower == "transfer-encoding") {
            chunked = header.second.toLower().contains("chunked");
        } else if (lower == "content-length") {
            bool ok = false;
            // A malformed or negative length fails the reply before m_headReady is set, so no
            // metadata is announced.
            length = header.second.toLongLong(&ok);
            if (!ok || length < 0) {
                fail(ProtocolFailure, QStringLiteral("The answer's Content-Length is not a length"));
                return;
            }
            hasLength = true;
        } else if (lower == "content-type") {
            setHeader(QNetworkRequest::ContentTypeHeader, QString::fromLatin1(header.second));
        } else if (lower == "set-cookie" && m_cookies) {
            QList<QNetworkCookie> cookies;
            // Each value joined with a newline in parseHead is parsed on its own, and the cookies
            // are stored for the request URL.
            for (const QByteArray& one : header.second.split('\n'))
                cookies += QNetworkCookie::parseCookies(one);
            m_cookies->setCookiesFromUrl(cookies, url());
        }
    }
    m_headReady = true;
    const NetworkError statusError = errorOfStatus(m_status);
    // An error status does not stop the body. The body is read like any other, and the error is
    // reported with finished.
    if (statusError != NoError)
        setError(statusError, QStringLiteral("The server answered %1 %2").arg(m_status).arg(QString::fromLatin1(m_reason)));

    // Answers with status 204 or 304 have no body, whatever their headers say.
    if (m_status == 204 || m_status == 304) {
        setHeader(QNetworkRequest::ContentLengthHeader, qint64(0));
        finishBody();
        return;
    }
    // Chunked is checked before Content-Length, so a chunked answer ignores any length it also
    // gives.
    if (chunked) {
        m_stage = Stage::ChunkSize;
        return;
    }
    if (hasLength) {
        setHeader(QNetworkRequest::ContentLengthHeader, length);
        m_contentLength = length;
        m_stage = Stage::Body;
        if (length == 0)
            finishBody();
        return;
    }
    // With neither chunked nor a length, the body runs until the peer closes, and pump then treats
    // the close as success.
    m_toClose = true;
    m_stage = Stage::Body;
}

qint64 NoxStreamReply::readBody(qint64 want)
{
    // Appends up to want bytes, never more than the socket holds, after first dropping the bytes
    // already handed out.
    want = std::min(want, m_socket->bytesAvailable());
    if (want <= 0)
        return 0;
    compactBody();
    const int old = m_body.size();
    // The buffer grows first and then shrinks back to what read returned, so a short or failed
    // read leaves no unfilled bytes.
    m_body.resize(old + int(want));
    const qint64 got = m_socket->read(m_body.data() + old, want);
    m_body.resize(old + int(std::max<qint64>(got, 0)));
    if (got <= 0)
        return 0;
    m_received += got;
    // notify turns these flags into a single readyRead and a single downloadProgress per pass.
    m_dataPending = true;
    m_progressPending = true;
    return got;
}

void NoxStreamReply::compactBody()
{
    // Drops the bytes readData has already handed out, so m_body grows only by unread data.
    if (m_bodyOffset == 0)
        return;
    m_body.remove(0, int(m_bodyOffset));
    m_bodyOffset = 0;
}

qint64 NoxStreamReply::heldBody() const
{
    // Body bytes received but not yet read by the caller; step compares this with m_bodyLimit.
    return m_body.size() - m_bodyOffset;
}

bool NoxStreamReply::step()
{
    if (m_stage == Stage::Head)
        return parseHead();
    // room is how much more body may be held. At zero, step stops taking from the socket, so data
    // waits in the socket's bounded buffer. For example, with a 1 MiB limit and 1 MiB unread, no
    // more is read until readData drains some.
    const qint64 room = m_bodyLimit - heldBody();
    QByteArray line;
    switch (m_stage) {
    case Stage::Body: {
        if (room <= 0)
            return false;
        // With a length, reading never goes past it. For example, with length 100, 60 received and
        // 4096 of room, at most 40 bytes are read.
        const qint64 want = m_toClose ? room : std::min(room, m_contentLength - m_received);
        if (readBody(want) == 0)
            return false;
        if (!m_toClose && m_received == m_contentLength)
            finishBody();
        return true;
    }
    case Stage::ChunkSize: {
        if (!readLine(&line))
            return false;
        const int semicolon = line.indexOf(';');
        const QByteArray digits = (semicolon >= 0 ? line.left(semicolon) : line).trimmed();
        bool ok = false;
        // The size is hexadecimal, before any extension after ";": for example, "1a;x=y" gives 26.
        // At most 15 digits are accepted, so the size fits in a qint64.
        const qint64 size = digits.toLongLong(&ok, 16);
        if (!ok || size < 0 || digits.isEmpty() || digits.size() > 15) {
            fail(ProtocolFailure, QStringLiteral("A chunk of the answer has no valid size"));
            return false;
        }
        m_chunkLeft = size;
        // A zero size marks the last chunk; trailer lines follow it.
        m_stage = size == 0 ? Stage::Trailer : Stage::ChunkData;
        return true;
    }
    case Stage::ChunkData: {
        if (room <= 0)
            return false;
        const qint64 got = readBody(std::min(room, m_chunkLeft));
        if (got == 0)
            return false;
        m_chunkLeft -= got;
        if (m_chunkLeft == 0)
            m_stage = Stage::ChunkDataEnd;
        return true;
    }
    case Stage::ChunkDataEnd:
        if (!readLine(&line))
            return false;
        // The line after a chunk's data must be empty; anything else means the chunk's size was
        // wrong.
        if (!line.isEmpty()) {
            fail(ProtocolFailure, QStringLiteral("A chunk of the answer does not end where its size says"));
            return false;
        }
        m_stage = Stage::ChunkSize;
        return true;
    case Stage::Trailer:
        if (!readLine(&line))
            return false;
        // Trailer lines are read and dropped; the empty line ends the answer.
        if (line.isEmpty())
            finishBody();
        return true;
    default:
        return false;
    }
}

void NoxStreamReply::pump()
{
    // Steps until one makes no progress: no full line yet, no socket bytes, no room left, or the
    // answer has ended.
    while (m_socket && m_stage != Stage::Done && m_stage != Stage::Connecting) {
        if (!step())
            break;
    }
    // The connection ended and everything it brought has been taken.
    if (m_socketClosed && m_socket && m_socket->bytesAvailable() == 0 && m_stage != Stage::Done) {
        // Without a length, the close is the body's normal end. In any other stage it cut the
        // answer short.
        if (m_stage == Stage::Body && m_toClose)
            finishBody();
        else
            fail(RemoteHostClosedError, QStringLiteral("The connection closed before the answer ended"));
    }
}

void NoxStreamReply::finishBody()
{
    m_stage = Stage::Done;
    stopSocket();
}

void NoxStreamReply::fail(NetworkError code, const QString& message)
{
    // The first ending wins: a later fail neither overwrites the error nor stops anything twice.
    if (m_stage == Stage::Done)
        return;
    // Body bytes already held stay readable: they are the peer's bytes at their place.
    setError(code, message);
    m_stage = Stage::Done;
    stopSocket();
}

void NoxStreamReply::stopSocket()
{
    if (!m_socket)
        return;
    // Disconnected from this reply first, so the socket's own closing signals do not reach the
    // handlers. Deleted later because this may run inside one of the socket's signals.
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void NoxStreamReply::scheduleNotify()
{
    // At most one queued notify at a time; notify clears the flag when it runs.
    if (m_notifyScheduled)
        return;
    m_notifyScheduled = true;
    // Queued with this reply as context, so the call is dropped if the reply is deleted first.
    QMetaObject::invokeMethod(this, [this] { notify(); }, Qt::QueuedConnection);
}

void NoxStreamReply::notify()
{
    // Cleared before anything is emitted, so signal receivers can schedule another pass.
    m_notifyScheduled = false;
    pump();
    // A receiver may abort the reply; a deleted one ends here.
    QPointer<NoxStreamReply> self(this);
    // Announces metadata, then data, then progress, then the finish, each at most once per pass.
    // After each emit the reply may have been deleted or aborted, and then the pass ends.
    if (m_headReady && !m_headAnnounced) {
        m_headAnnounced = true;
        emit metaDataChanged();
        if (!self || m_finishAnnounced)
            return;
    }
    if (m_dataPending) {
        m_dataPending = false;
        emit readyRead();
        if (!self || m_finishAnnounced)
            return;
    }
    if (m_progressPending) {
        m_progressPending = false;
        // Without a Content-Length (chunked, or up to the end of the connection) the whole is unknown.
        emit downloadProgress(m_received, m_contentLength);
        if (!self || m_finishAnnounced)
            return;
    }
    // finished is emitted once, with errorOccurred before it when the answer failed or had an
    // error status.
    if (m_stage == Stage::Done && !m_finishAnnounced) {
        m_finishAnnounced = true;
        setFinished(true);
        if (error() != NoError) {
            emit errorOccurred(error());
            if (!self)
                return;
        }
        emit finished();
    }
}

// Copies from m_body starting at m_bodyOffset. When the held body runs out, it pumps the socket
// once, so a read also takes bytes that arrived after the last readyRead.
qint64 NoxStreamReply::readData(char* data, qint64 maxSize)
{
    qint64 copied = 0;
    bool pumped = false;
    while (copied < maxSize) {
        if (heldBody() == 0) {
            if (!m_socket || pumped)
                break;
            // The socket holds more: taken now, so one read drains what has arrived.
            pump();
            pumped = true;
            if (heldBody() == 0)
                break;
        }
        const qint64 count = std::min(maxSize - copied, heldBody());
        std::memcpy(data + copied, m_body.constData() + m_bodyOffset, size_t(count));
        m_bodyOffset += count;
        copied += count;
        if (heldBody() == 0) {
            m_body.clear();
            m_bodyOffset = 0;
        }
    }
    // Bytes taken here have not been announced yet, so a notify is queued to deliver readyRead,
    // progress or finished.
    if (pumped && (m_dataPending || m_progressPending || m_stage == Stage::Done))
        scheduleNotify();
    // Returns -1 only when nothing is held and the answer has ended, which is the QIODevice end of
    // data; 0 means more may come.
    if (copied == 0 && m_stage == Stage::Done)
        return -1;
    return copied;
}

qint64 NoxStreamReply::bytesAvailable() const
{
    // The held body is added to the base class's count, so callers see the data readData can
    // deliver.
    return heldBody() + QNetworkReply::bytesAvailable();
}

void NoxStreamReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // The caller's read buffer size becomes the body limit. A size of 0, which the Qt API treats
    // as unlimited, falls back to kBodyBufferBytes.
    m_bodyLimit = size > 0 ? size : kBodyBufferBytes;
}

void NoxStreamReply::abort()
{
    // The socket is stopped even after the finish has been announced.
    stopSocket();
    if (m_finishAnnounced)
        return;
    m_stage = Stage::Done;
    m_body.clear();
    m_bodyOffset = 0;
    m_dataPending = false;
    m_progressPending = false;
    // Marked as announced before any signal, so a receiver calling abort or close again returns
    // early.
    m_finishAnnounced = true;
    // QNetworkReply::close only closes the device, while this class's close would call abort
    // again.
    QNetworkReply::close();
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    setFinished(true);
    // A receiver of errorOccurred may delete the reply, so finished is emitted only if the reply
    // still exists.
    QPointer<NoxStreamReply> self(this);
    emit errorOccurred(OperationCanceledError);
    if (self)
        emit finished();
}

void NoxStreamReply::close()
{
    // After the finish, close only closes the device; before it, closing cancels the request.
    if (m_finishAnnounced) {
        QNetworkReply::close();
        return;
    }
    abort();
}
