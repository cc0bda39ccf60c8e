/*
 * Tests NoxStreamReply, a QNetworkReply that sends one POST and reads the HTTP/1.1 answer from a
 * plain socket, against a loopback server that replays raw bytes. Each test sets ScriptedServer's
 * pieces before listen, builds the reply straight from a request, then watches it through signals,
 * as Reader or its own lambdas do. The rows of answers cover each way a body can be framed or
 * broken, with the status, body, error and progress total the reply must report. Other tests check
 * the bytes sent out, cookie handling, back-pressure against a reader that does not read, abort, a
 * refused connection and a header carrying a line break.
 */
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "NoxStreamReply.h"

namespace {

// A server on loopback that answers each connection with a script: pieces of raw bytes,
// each written on its own turn of the event loop, then optionally a close.
class ScriptedServer : public QObject
{
public:
    // Sent in order, one per timer turn. A piece may cut a header line or a chunk size in two, to
    // test the reply's reassembly.
    QList<QByteArray> pieces;
    // When true, the server closes after the last piece, which ends a body that has no length.
    bool closeAtEnd = true;
    // Every byte received on the connection (request line, headers and body), kept for the test to
    // inspect.
    QByteArray request;
    // Only the latest accepted connection is kept; null until one arrives.
    QTcpSocket* client = nullptr;

    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            client = m_server.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, [this] {
                request += client->readAll();
                // The answer starts once the request's blank line has come, and only once: later
                // readyReads carry the body and must not restart the script.
                if (!m_answered && request.contains("\r\n\r\n")) {
                    m_answered = true;
                    writeNext(0);
                }
            });
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    QString url(const QString& path = QStringLiteral("/f")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

private:
    void writeNext(int index)
    {
        // A timer can fire when no connection is kept; then nothing is written.
        if (!client)
            return;
        if (index >= pieces.size()) {
            // disconnectFromHost lets queued bytes go out before closing, so the last piece still
            // reaches the reply.
            if (closeAtEnd)
                client->disconnectFromHost();
            return;
        }
        client->write(pieces.at(index));
        client->flush();
        // The 5 ms gap puts each piece in a separate read on the reply's side.
        QTimer::singleShot(5, this, [this, index] { writeNext(index + 1); });
    }

    QTcpServer m_server;
    bool m_answered = false;
};

// Reads a reply as the download code does: everything on each readyRead and at the end.
struct Reader
{
    QByteArray body;
    int finishedCount = 0;
    int readyReads = 0;
    QList<QPair<qint64, qint64>> progress;

    void attach(QNetworkReply* reply)
    {
        // Reads everything on each readyRead, so nothing stays unread in the reply between
        // signals.
        QObject::connect(reply, &QIODevice::readyRead, reply, [this, reply] {
            ++readyReads;
            body += reply->readAll();
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [this](qint64 done, qint64 total) { progress.append({done, total}); });
        // Counting finished lets tests check that it fires exactly once.
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            ++finishedCount;
            // After abort the reply is closed, so the final read happens only while it is still
            // open.
            if (reply->isOpen())
                body += reply->readAll();
        });
    }
};

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

QNetworkRequest requestFor(const QString& url)
{
    QNetworkRequest request{QUrl(url)};
    // The Content-Type and toUid headers are checked on the wire in requestAndCookies.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("toUid", "7");
    return request;
}

} // namespace

Q_DECLARE_METATYPE(QList<QByteArray>)

class TestNoxStreamReply : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void requestAndCookies();
    void slowReaderHoldsTheSenderBack();
    void abortEndsOnce();
    void refusedConnectionAndBadHeader();
};

// Ways an answer can come, and what the reader sees of each.
void TestNoxStreamReply::answers_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("total"); // what downloadProgress names as the whole

    // 300000 bytes is large enough to arrive over many reads.
    const QByteArray big = pattern(300000);
    const int ok = QNetworkReply::NoError;
    QTest::newRow("Content-Length, in pieces")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 300000\r\nvalid: 1\r\n\r\n" + big.left(1000),
                             big.mid(1000)}
        << 200 << big << ok << qint64(300000);
    // Chunk size 5 with an extension to ignore gives "hello". The size 1a, split over two pieces,
    // is hex for 26 bytes of z. The 0 chunk and the trailer end the body, so the body is 31 bytes
    // and no total is known (-1).
    QTest::newRow("chunked, sizes split, extension and trailer")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5;name=x\r\nhel", "lo\r\n1",
                             "a\r\n" + QByteArray(26, 'z') + "\r\n0\r\nX-Trailer: 1\r\n\r\n"}
        << 200 << "hello" + QByteArray(26, 'z') << ok << qint64(-1);
    QTest::newRow("ends with the connection")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n\r\n", big} << 200 << big << ok << qint64(-1);
    // The interim 100 answer must be skipped; status and body come from the 200 that follows in
    // the same piece.
    QTest::newRow("100 Continue first")
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"} << 200
        << QByteArray("abc") << ok << qint64(3);
    QTest::newRow("Content-Length 0") << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"} << 200
                                      << QByteArray() << ok << qint64(0);
    QTest::newRow("error status keeps its body")
        << QList<QByteArray>{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"} << 404 << QByteArray("nope")
        << int(QNetworkReply::ContentNotFoundError) << qint64(4);
    // Only 40000 of the announced 300000 bytes arrive before the close. Those bytes stay readable,
    // the error is RemoteHostClosedError and the progress total stays 300000.
    QTest::newRow("closed before the length: what came stays readable")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", big.left(40000)} << 200
        << big.left(40000) << int(QNetworkReply::RemoteHostClosedError) << qint64(300000);
    // 10 is hex for 16, but only abc arrives before the close.
    QTest::newRow("closed inside a chunk")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"} << 200
        << QByteArray("abc") << int(QNetworkReply::RemoteHostClosedError) << qint64(-1);
    QTest::newRow("a chunk size that is no number")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"} << 200
        << QByteArray() << int(QNetworkReply::ProtocolFailure) << qint64(-1);
    // The size says 2, so ab is delivered; the c where the chunk's CRLF belongs is a protocol
    // failure.
    QTest::newRow("a chunk longer than its size")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"} << 200
        << QByteArray("ab") << int(QNetworkReply::ProtocolFailure) << qint64(-1);
    // There is no status line, so the status stays 0.
    QTest::newRow("not HTTP") << QList<QByteArray>{"SSH-2.0-x\r\n\r\n"} << 0 << QByteArray()
                              << int(QNetworkReply::ProtocolFailure) << qint64(-1);
    // 200000 bytes with no line end must be reported as ProtocolFailure, not as a closed
    // connection, even though the server closes after this piece. No status is set because the
    // head never completed.
    QTest::newRow("a header line without end")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nX: " + QByteArray(200000, 'a')} << 0 << QByteArray()
        << int(QNetworkReply::ProtocolFailure) << qint64(-1);
    // The status line parses, so 200 is kept, but a negative length fails the reply.
    QTest::newRow("a negative length") << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"} << 200
                                       << QByteArray() << int(QNetworkReply::ProtocolFailure) << qint64(-1);
}

void TestNoxStreamReply::answers()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(qint64, total);

    ScriptedServer server;
    server.pieces = pieces;
    QVERIFY(server.listen());
    // No cookie jar here; null is accepted.
    NoxStreamReply reply(requestFor(server.url()), "{}", nullptr);
    Reader reader;
    reader.attach(&reply);
    QVERIFY(QTest::qWaitFor([&] { return reader.finishedCount > 0; }, 10000));
    // The extra 50 ms gives a second finished signal time to arrive before the count is checked.
    QTest::qWait(50);
    QCOMPARE(reader.finishedCount, 1);
    QVERIFY(reply.isFinished());
    QCOMPARE(int(reply.error()), error);
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(reader.body.size(), body.size());
    QCOMPARE(reader.body, body);
    // Progress is required only when a body came. Its last pair must count every body byte and
    // name the row's total.
    if (!body.isEmpty()) {
        QVERIFY(!reader.progress.isEmpty());
        QCOMPARE(reader.progress.last().second, total);
        QCOMPARE(reader.progress.last().first, qint64(body.size()));
    }
    // The length header is compared only for successful answers with a known length.
    if (status == 200 && error == QNetworkReply::NoError && total >= 0)
        QCOMPARE(reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(), total);
    if (pieces.first().contains("valid: 1"))
        QCOMPARE(reply.rawHeader("valid"), QByteArray("1"));
}

// What goes out: one POST with the request's headers, the jar's cookies and the body; a
// cookie the answer sets lands in the jar.
void TestNoxStreamReply::requestAndCookies()
{
    ScriptedServer server;
    server.pieces = {"HTTP/1.1 200 OK\r\nSet-Cookie: session=new; Path=/\r\nSet-Cookie: other=2\r\n"
                     "Content-Length: 2\r\n\r\nok"};
    QVERIFY(server.listen());
    QNetworkCookieJar jar;
    const QUrl url(server.url(QStringLiteral("/noxdisk/op?x=%E5%9B%BE")));
    QNetworkCookie old("session", "old");
    old.setPath(QStringLiteral("/"));
    QVERIFY(jar.setCookiesFromUrl({old}, url));
    QCOMPARE(jar.cookiesForUrl(url).size(), 1);
    NoxStreamReply reply(requestFor(url.toString()), "{\"cmd\":\"getFile\"}", &jar);
    Reader reader;
    reader.attach(&reply);
    QVERIFY(QTest::qWaitFor([&] { return reader.finishedCount > 0; }, 10000));
    QCOMPARE(reply.error(), QNetworkReply::NoError);

    // Cutting at the blank line plus 2 keeps the last header's CRLF, so every header can be
    // matched as "\r\nName: value\r\n".
    const QByteArray head = server.request.left(server.request.indexOf("\r\n\r\n") + 2);
    const QList<QByteArray> lines = head.split('\n');
    QCOMPARE(lines.first().trimmed(), QByteArray("POST /noxdisk/op?x=%E5%9B%BE HTTP/1.1"));
    QVERIFY2(head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(url.port()) + "\r\n"), head.constData());
    QVERIFY(head.contains("\r\ntoUid: 7\r\n"));
    QVERIFY(head.contains("\r\nContent-Type: application/json\r\n"));
    // 17 is the byte length of the body {"cmd":"getFile"}.
    QVERIFY(head.contains("\r\nContent-Length: 17\r\n"));
    QVERIFY(head.contains("\r\nConnection: close\r\n"));
    // The cookie put in the jar before the request must be sent from it.
    QVERIFY(head.contains("\r\nCookie: session=old\r\n"));
    // No compression asked for: the body is written to disk as it comes.
    QVERIFY(!head.toLower().contains("accept-encoding"));
    // Everything after the blank line is exactly the body, nothing more.
    QCOMPARE(server.request.mid(server.request.indexOf("\r\n\r\n") + 4), QByteArray("{\"cmd\":\"getFile\"}"));

    QStringList cookies;
    for (const QNetworkCookie& cookie : jar.cookiesForUrl(url))
        cookies << QString::fromLatin1(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
    cookies.sort();
    // The answer's Set-Cookie lines replace session=old and add other=2 in the jar.
    QCOMPARE(cookies, (QStringList{"other=2", "session=new"}));
}

// A reader that takes nothing holds the sender back: the server cannot hand over more than
// the reply's buffers and the kernel's hold, and every byte arrives once reading starts.
void TestNoxStreamReply::slowReaderHoldsTheSenderBack()
{
    // 96 MiB is far more than the reply and kernel buffers can hold together.
    const int size = 96 * 1024 * 1024;
    const QByteArray content = pattern(size);
    ScriptedServer server;
    server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n", content};
    QVERIFY(server.listen());
    NoxStreamReply reply(requestFor(server.url()), "{}", nullptr);
    // Caps how much the reply keeps unread.
    reply.setReadBufferSize(4 * 1024 * 1024);
    int readyReads = 0;
    connect(&reply, &QIODevice::readyRead, this, [&] { ++readyReads; });
    // Nothing is read here, only readyRead counted, so the reply's buffer fills.
    QVERIFY(QTest::qWaitFor([&] { return readyReads > 0; }, 10000));
    // 1.5 s lets the sender push all it can before the amount held back is measured.
    QTest::qWait(1500);

    QVERIFY(server.client);
    // bytesToWrite is what the server still holds, so size - left is what has left it.
    const qint64 left = server.client->bytesToWrite();
    // The kernel's socket buffers on loopback take a few MiB; the reply takes its 1 MiB socket
    // buffer and the 4 MiB set here. Far less than the file.
    QVERIFY2(size - left < 40 * 1024 * 1024, qPrintable(QString::number(size - left)));
    QVERIFY(reply.bytesAvailable() <= 4 * 1024 * 1024);
    QVERIFY(!reply.isFinished());

    QByteArray received;
    received.reserve(size);
    connect(&reply, &QIODevice::readyRead, this, [&] { received += reply.readAll(); });
    // Bytes already buffered may not trigger a new readyRead, so they are read at once.
    received += reply.readAll();
    QVERIFY(QTest::qWaitFor([&] { return reply.isFinished(); }, 60000));
    // The read after finished picks up anything that came with the end.
    received += reply.readAll();
    QCOMPARE(reply.error(), QNetworkReply::NoError);
    QCOMPARE(received.size(), size);
    QVERIFY(received == content);
}

// Aborting ends the reply at once, with one finished signal, and nothing follows.
void TestNoxStreamReply::abortEndsOnce()
{
    const QByteArray content = pattern(2000000);
    ScriptedServer server;
    // 4000000 bytes are announced but only 1000 + 50 * 20000 = 1001000 are scripted, so the reply
    // cannot finish on its own before the abort.
    server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n", content.left(1000)};
    for (int i = 0; i < 50; ++i)
        server.pieces << content.mid(1000 + i * 20000, 20000);
    QVERIFY(server.listen());
    auto* reply = new NoxStreamReply(requestFor(server.url()), "{}", nullptr);
    Reader reader;
    reader.attach(reply);
    QSignalSpy errors(reply, &QNetworkReply::errorOccurred);
    QVERIFY(QTest::qWaitFor([&] { return !reader.body.isEmpty(); }, 10000));
    // finishedCount is checked straight after abort, with no event loop turn, so finished must be
    // emitted within abort itself.
    reply->abort();
    QCOMPARE(reader.finishedCount, 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(errors.size(), 1);
    QVERIFY(!reply->isOpen());
    const int readyReads = reader.readyReads;
    // 400 ms outlasts the remaining pieces (50 pieces at 5 ms, about 250 ms). None may produce a
    // readyRead, and a second abort must not emit finished again.
    QTest::qWait(400);
    reply->abort();
    QCOMPARE(reader.finishedCount, 1);
    QCOMPARE(reader.readyReads, readyReads);
    delete reply;
}

void TestNoxStreamReply::refusedConnectionAndBadHeader()
{
    // A port nobody listens on.
    QTcpServer probe;
    // Listening without a port picks a free one; closing it leaves a port where nothing listens,
    // so the connection should be refused.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    NoxStreamReply refused(requestFor(QStringLiteral("http://127.0.0.1:%1/f").arg(port)), "{}", nullptr);
    QSignalSpy refusedDone(&refused, &QNetworkReply::finished);
    QVERIFY(refusedDone.wait(10000));
    QCOMPARE(refused.error(), QNetworkReply::ConnectionRefusedError);

    // A header value that would split the request is never sent.
    ScriptedServer server;
    server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    QVERIFY(server.listen());
    QNetworkRequest request = requestFor(server.url());
    // The value holds a CR LF that would start a new header line.
    request.setRawHeader("deviceId", "pc\r\nX-Injected: 1");
    NoxStreamReply split(request, "{}", nullptr);
    QSignalSpy splitDone(&split, &QNetworkReply::finished);
    QVERIFY(splitDone.wait(10000));
    // The reply must fail before sending anything. The 100 ms wait gives stray bytes time to reach
    // the server, whose request must stay empty.
    QCOMPARE(split.error(), QNetworkReply::ProtocolInvalidOperationError);
    QTest::qWait(100);
    QVERIFY(server.request.isEmpty());
}

QTEST_GUILESS_MAIN(TestNoxStreamReply)
#include "tst_noxstreamreply.moc"
