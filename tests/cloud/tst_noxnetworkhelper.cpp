/*
 * Tests NoxNetworkHelper's request table, deadlines, upload framing and reply-size cap against
 * local TCP servers that speak raw HTTP. RecordingHelper and BodyHelper subclass the helper and
 * record what reaches its finished, time-out and progress handlers. Each request is tracked
 * through a NoxRequestRecord whose id names it in the table. TinyHttpServer answers with one fixed
 * reply or stays silent, and StreamingServer sends a body of chosen size, a header with no body,
 * or chunks without end. silentPeerEndsAtTheTransferTimeout changes the shared manager's transfer
 * time-out and sets it back at the end, and repliesGoWithTheNetworkObject destroys the shared
 * network object.
 */
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QtTest>

#include "NoxNetworkHelper.h"
#include "NoxNetworkObject.h"
#include "NoxRequestRecord.h"
#include "NoxTestHome.h"
#include "NoxUtils.h"

namespace {

// A helper that records what reaches its handlers.
class RecordingHelper : public NoxNetworkHelper
{
public:
    // Filled by the handlers in arrival order; timedOutAt holds the clock in milliseconds at each
    // time-out, so tests can measure the spacing between time-outs.
    QList<int> timedOutIds;
    QList<qint64> timedOutAt;
    QList<int> finishedIds;
    QList<qint64> downloadTotals;

protected:
    void handleFinished(QNetworkReply* reply) override
    {
        // recordOf gives null for a reply this helper does not track, so only its own requests are
        // recorded and removed; the reply is still deleted later either way.
        if (NoxRequestRecord* record = recordOf(reply)) {
            finishedIds << record->id;
            removeRequest(reply);
        }
        reply->deleteLater();
    }
    void handleTimeout(QNetworkReply* reply) override
    {
        // Aborting ends the reply, and the time-out tests expect the request to have left the
        // table afterwards.
        timedOutIds << recordOf(reply)->id;
        timedOutAt << NoxUtils::currentMSecs();
        reply->abort();
    }
    // Keeps only the total, so progressWithoutTotalIsDropped can check which totals were passed
    // on.
    void handleDownloadProgress(QNetworkReply*, qint64, qint64 total) override { downloadTotals << total; }
};

// Accepts connections and answers each request after reading it, or never.
class TinyHttpServer : public QTcpServer
{
public:
    QByteArray answer; // empty: stay silent
    int connections = 0;
    TinyHttpServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, because one newConnection signal can stand for more
            // than one socket.
            while (QTcpSocket* socket = nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    // A silent server keeps the socket open without replying, so the client waits
                    // until a deadline or the transfer time-out ends the request.
                    if (!answer.isEmpty())
                        socket->write(answer);
                });
            }
        });
        listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/x").arg(serverPort()); }
};

// Answers every request with a JSON body of a given size, or announces one and then sends
// nothing, or sends chunks without end (up to a bound, so that a client that never stops
// reading still ends the test). Counts what it sent.
class StreamingServer : public QTcpServer
{
public:
    enum class Mode
    {
        Sized,     // Content-Length and the whole body
        Announce,  // Content-Length, then silence
        Endless,   // chunked, until the client goes or the bound is reached
    };
    // Chunks are 64 KiB each. An endless answer stops after 256 MiB, so the test ends even if the
    // client keeps reading.
    static constexpr qint64 kChunk = 64 * 1024;
    static constexpr qint64 kBound = 256 * 1024 * 1024;

    Mode mode = Mode::Sized;
    qint64 bodyBytes = 0;
    // Counts body bytes handed to the socket, not bytes the client has read.
    qint64 sent = 0;

    StreamingServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        });
        listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/x").arg(serverPort()); }

    // A JSON object of exactly bytes bytes: {"pad":"xxx..."}.
    static QByteArray jsonOfSize(qint64 bytes)
    {
        // The 8 bytes before the padding and the 2 after it add up, with bytes - 10 x's, to
        // exactly bytes; for 12 the result is {"pad":"xx"}. bytes must be at least 10 and fit in
        // an int.
        return QByteArray("{\"pad\":\"") + QByteArray(int(bytes - 10), 'x') + QByteArray("\"}");
    }

private:
    void answer(QTcpSocket* socket)
    {
        socket->readAll();
        // A POST body can arrive over more than one readyRead, and the property makes sure each
        // socket is answered once.
        if (socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (mode == Mode::Endless) {
            socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
            // Each bytesWritten adds one chunk once fewer than 64 KiB are queued, so the stream
            // follows the client's reading pace. Writing stops at the bound or when the client
            // disconnects.
            connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] {
                if (socket->bytesToWrite() < kChunk && sent < kBound && socket->state() == QAbstractSocket::ConnectedState) {
                    socket->write(QByteArray::number(kChunk, 16) + "\r\n" + QByteArray(int(kChunk), ' ') + "\r\n");
                    sent += kChunk;
                }
            });
            return;
        }
        // In Announce mode only this header goes out, so the client waits for bodyBytes bytes that
        // never come.
        socket->write(head + "Content-Length: " + QByteArray::number(bodyBytes) + "\r\n\r\n");
        if (mode == Mode::Sized) {
            const QByteArray body = jsonOfSize(bodyBytes);
            socket->write(body);
            sent += body.size();
        }
    }
};

// A helper that keeps the body its handler could read and the reply's error.
class BodyHelper : public NoxNetworkHelper
{
public:
    QList<int> finishedIds;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

protected:
    void handleFinished(QNetworkReply* reply) override
    {
        if (NoxRequestRecord* record = recordOf(reply)) {
            finishedIds << record->id;
            error = reply->error();
            // For a record with a file the reply is read directly; otherwise the body comes from
            // readReplyBody, which the cap tests expect to be empty for a cut answer.
            body = record->file ? reply->readAll() : readReplyBody(reply);
            removeRequest(reply);
        }
        reply->deleteLater();
    }
};

} // namespace

class TestNoxNetworkHelper : public QObject
{
    Q_OBJECT
private slots:
    void recordBasics();
    void nonPositiveTimeoutNeverExpires();
    void expiredRequestsDrainOnePerTick();
    void othersRepliesChangeNothing();
    void progressWithoutTotalIsDropped();
    void unreadableFileIsNotSent();
    void contentLength_data();
    void contentLength();
    void fileNameCannotBreakThePartHeaders_data();
    void fileNameCannotBreakThePartHeaders();
    void answerOverTheCapEndsWhileArriving_data();
    void answerOverTheCapEndsWhileArriving();
    void silentPeerEndsAtTheTransferTimeout();
    void repliesGoWithTheNetworkObject();
};

void TestNoxNetworkHelper::recordBasics()
{
    // The second argument is the id the handlers record, as the later tests use it.
    NoxRequestRecord record(101001, 7);
    // -1 stands for no deadline.
    QCOMPARE(record.deadline, qint64(-1));
    record.addParam(QStringLiteral("http://1.2.3.4:8080"))->addParam(qint64(1) << 40)->addParam(5);
    QCOMPARE(record.stringParam(0), QStringLiteral("http://1.2.3.4:8080"));
    QCOMPARE(record.longParam(1), qint64(1) << 40);
    QCOMPARE(record.intParam(2), 5);
    // Indexes past the end or below zero give 0 and an empty string.
    QCOMPARE(record.intParam(9), 0);
    QCOMPARE(record.stringParam(-1), QString());
    const qint64 before = NoxUtils::currentMSecs();
    QVERIFY(record.setTimeout(15000) == &record);
    // The deadline is read from the clock inside setTimeout, so it must lie between before + 15000
    // and now + 15000.
    QVERIFY(record.deadline >= before + 15000 && record.deadline <= NoxUtils::currentMSecs() + 15000);
    // Zero and negative time-outs both set the deadline back to -1, even after one was set.
    QCOMPARE(record.setTimeout(0)->deadline, qint64(-1));
    QCOMPARE(record.setTimeout(-5)->deadline, qint64(-1));
}

void TestNoxNetworkHelper::nonPositiveTimeoutNeverExpires()
{
    TinyHttpServer silent;
    RecordingHelper helper;
    // All three requests wait on a silent server, so only a deadline can end them, and only the
    // 300 ms one has a deadline.
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 1))->setTimeout(0));
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 2))->setTimeout(-5));
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 3))->setTimeout(300));
    QTRY_COMPARE_WITH_TIMEOUT(helper.timedOutIds, QList<int>{3}, 3000);
    // A further 2.5 s shows the other two still do not time out; the timed-out request has left
    // the table, leaving 2.
    QTest::qWait(2500);
    QCOMPARE(helper.timedOutIds, QList<int>{3});
    QCOMPARE(helper.requestCount(), 2);
}

void TestNoxNetworkHelper::expiredRequestsDrainOnePerTick()
{
    TinyHttpServer silent;
    RecordingHelper helper;
    // All three are already past their deadline at the next tick; the earliest goes first.
    auto* late = new NoxRequestRecord(1, 30);
    auto* early = new NoxRequestRecord(1, 10);
    auto* middle = new NoxRequestRecord(1, 20);
    const qint64 now = NoxUtils::currentMSecs();
    late->deadline = now - 10;
    early->deadline = now - 30;
    middle->deadline = now - 20;
    // Added in the order 30, 10, 20, so the expected 10, 20, 30 shows that requests are taken by
    // deadline, not by insertion.
    helper.getRequest(silent.url(), late);
    helper.getRequest(silent.url(), early);
    helper.getRequest(silent.url(), middle);
    QTRY_COMPARE_WITH_TIMEOUT(helper.timedOutIds.size(), 3, 5000);
    QCOMPARE(helper.timedOutIds, QList<int>({10, 20, 30}));
    // Gaps of 800 to 1600 ms between successive time-outs show that one expired request is handled
    // per tick of about a second, even when several are due.
    for (int i = 1; i < 3; ++i) {
        const qint64 gap = helper.timedOutAt[i] - helper.timedOutAt[i - 1];
        QVERIFY2(gap >= 800 && gap <= 1600, qPrintable(QString::number(gap)));
    }
    QVERIFY(!helper.hasRequests());
}

void TestNoxNetworkHelper::othersRepliesChangeNothing()
{
    TinyHttpServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"code\":0}";
    TinyHttpServer silent;
    RecordingHelper mine;
    RecordingHelper other;
    // mine waits on a silent server with a 60 s deadline, while other's request is answered at
    // once.
    mine.getRequest(silent.url(), (new NoxRequestRecord(1, 1))->setTimeout(60000));
    other.getRequest(server.url(), new NoxRequestRecord(1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(other.finishedIds, QList<int>{2}, 5000);
    QVERIFY(mine.finishedIds.isEmpty());
    // other's finished reply leaves mine's table untouched: one request, found by id 1 and not by
    // id 2.
    QCOMPARE(mine.requestCount(), 1);
    QVERIFY(mine.replyOfId(1));
    QVERIFY(!mine.replyOfId(2));
}

void TestNoxNetworkHelper::progressWithoutTotalIsDropped()
{
    TinyHttpServer chunked;
    // No Content-Length: while the total is unknown (-1) no progress reaches the handler.
    chunked.answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n{\"code\":0}\r\n0\r\n\r\n";
    TinyHttpServer sized;
    sized.answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"code\":0}";
    RecordingHelper helper;
    helper.postJson(QJsonObject{{"a", 1}}, chunked.url(), new NoxRequestRecord(1, 1));
    QTRY_COMPARE_WITH_TIMEOUT(helper.finishedIds.size(), 1, 5000);
    // Checks only the totals that did reach the handler; an empty list also passes this loop.
    for (qint64 total : helper.downloadTotals)
        QVERIFY2(total > 0, qPrintable(QString::number(total)));
    helper.postJson(QJsonObject{{"a", 1}}, sized.url(), new NoxRequestRecord(1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(helper.finishedIds.size(), 2, 5000);
    QVERIFY(!helper.downloadTotals.isEmpty());
    // With Content-Length: 10, the last total reported is 10.
    QCOMPARE(helper.downloadTotals.last(), qint64(10));
}

void TestNoxNetworkHelper::unreadableFileIsNotSent()
{
    TinyHttpServer server;
    RecordingHelper helper;
    // An empty part would reach the server as a whole, empty file.
    QVERIFY(!helper.uploadFile(QStringLiteral("/nonexistent/a.txt"), server.url(), new NoxRequestRecord(1, 1), 0));
    // Both the streamed and the buffered upload return false for a file that cannot be opened.
    QVERIFY(!helper.uploadFileBuffered(QStringLiteral("/nonexistent/a.txt"), server.url(), new NoxRequestRecord(1, 2),
                                       0));
    QVERIFY(!helper.hasRequests());
    // Nothing was sent: a request would have connected by now (the event loop runs meanwhile).
    QTest::qWait(200);
    QCOMPARE(server.connections, 0);
}

void TestNoxNetworkHelper::contentLength_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("length");
    // The expected length is the bytes from offset to the end of the file, plus the bytes of the
    // name as sent, plus 187: 100 - 0 + 5 + 187 = 292, and 100 - 40 + 5 + 187 = 252.
    QTest::newRow("a.txt from 0") << qint64(100) << qint64(0) << "a.txt" << qint64(292);
    QTest::newRow("a.txt from 40") << qint64(100) << qint64(40) << "a.txt" << qint64(252);
    // Each of the two Chinese characters takes 3 bytes in UTF-8, so 照片.jpg counts 6 + 4 = 10.
    QTest::newRow("Chinese name counts UTF-8 bytes") << qint64(0) << qint64(0) << "照片.jpg" << qint64(10 + 187);
    // 5 GiB read from 3 GiB leaves 2 GiB, more than a 32-bit int holds, so the whole sum must stay
    // in 64 bits.
    QTest::newRow("beyond 4 GiB") << (qint64(5) << 30) << (qint64(3) << 30) << "v.mp4" << (qint64(2) << 30) + 5 + 187;
}

void TestNoxNetworkHelper::contentLength()
{
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    QFETCH(QString, name);
    QFETCH(qint64, length);
    QCOMPARE(NoxNetworkHelper::uploadContentLength(size, offset, name), length);
}

void TestNoxNetworkHelper::fileNameCannotBreakThePartHeaders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("plain") << "a.txt" << QByteArray("a.txt");
    // Quotes and CR LF are percent-encoded as %22, %0D and %0A, so a name can neither close the
    // quoted filename nor start a new header line.
    QTest::newRow("quotes") << "say \"hi\".txt" << QByteArray("say %22hi%22.txt");
    QTest::newRow("line breaks") << "two\r\nlines.txt" << QByteArray("two%0D%0Alines.txt");
    QTest::newRow("Chinese stays UTF-8") << QStringLiteral("照片.jpg") << QStringLiteral("照片.jpg").toUtf8();
}

void TestNoxNetworkHelper::fileNameCannotBreakThePartHeaders()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, sent);
    QCOMPARE(NoxNetworkHelper::multipartFileName(name), sent);
    // The announced length counts the name as it is sent.
    QCOMPARE(NoxNetworkHelper::uploadContentLength(100, 0, name), 100 + sent.size() + 187);
}

void TestNoxNetworkHelper::answerOverTheCapEndsWhileArriving_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("whole");
    const qint64 cap = NoxNetworkHelper::kMaxReplyBodyBytes;
    // The cap applies to answers read into memory: exactly the cap passes, and cap + 1 is cut.
    QTest::newRow("exactly the cap arrives") << int(StreamingServer::Mode::Sized) << cap << false << true;
    QTest::newRow("one byte over is cut") << int(StreamingServer::Mode::Sized) << cap + 1 << false << false;
    QTest::newRow("announced over the cap, then silence")
        << int(StreamingServer::Mode::Announce) << cap + 1 << false << false;
    // bodyBytes is not used in endless mode; only the server's 256 MiB bound limits it.
    QTest::newRow("chunks without end") << int(StreamingServer::Mode::Endless) << qint64(0) << false << false;
    // A download goes to its file as it arrives: no cap of the buffered answers applies.
    QTest::newRow("download into its file") << int(StreamingServer::Mode::Sized) << cap + cap / 2 << true << true;
}

void TestNoxNetworkHelper::answerOverTheCapEndsWhileArriving()
{
    QFETCH(int, mode);
    QFETCH(qint64, bodyBytes);
    QFETCH(bool, download);
    QFETCH(bool, whole);
    StreamingServer server;
    server.mode = StreamingServer::Mode(mode);
    server.bodyBytes = bodyBytes;
    BodyHelper helper;
    QTemporaryFile destination;
    QVERIFY(destination.open());
    auto* record = new NoxRequestRecord(1, 1);
    // Giving the record a file makes this request a download.
    if (download)
        record->addFileParam(&destination);
    helper.postJson(QJsonObject{{"a", 1}}, server.url(), record);
    // No time-out of the request itself: only the cap can end the last three.
    QTRY_COMPARE_WITH_TIMEOUT(helper.finishedIds, QList<int>{1}, 20000);
    if (whole) {
        // A whole answer finishes without error, and the handler reads as many bytes as the server
        // sent.
        QCOMPARE(helper.error, QNetworkReply::NoError);
        QCOMPARE(qint64(helper.body.size()), bodyBytes);
    } else {
        // A cut answer finishes as canceled, with an empty body.
        QCOMPARE(helper.error, QNetworkReply::OperationCanceledError);
        QVERIFY(helper.body.isEmpty());
        // Stopped while arriving, not once the peer was done.
        QVERIFY2(server.sent < 2 * NoxNetworkHelper::kMaxReplyBodyBytes, qPrintable(QString::number(server.sent)));
    }
}

void TestNoxNetworkHelper::silentPeerEndsAtTheTransferTimeout()
{
    // Every request has a deadline, also those its service sends without a time-out.
    QNetworkAccessManager* manager = NoxNetworkObject::instance()->manager();
    // The shared manager has a positive transfer time-out by default, so a request whose record
    // has no deadline still ends.
    QCOMPARE(manager->transferTimeout(), NoxNetworkObject::kTransferTimeoutMs);
    QVERIFY(NoxNetworkObject::kTransferTimeoutMs > 0);

    const int configured = manager->transferTimeout();
    // Shortened to 500 ms so the two requests to the silent server end quickly; the old value is
    // put back at the end because the manager is shared with later tests.
    manager->setTransferTimeout(500);
    TinyHttpServer silent;
    BodyHelper helper;
    // Neither record has a time-out, so only the manager's transfer time-out can end them; both a
    // GET and a POST are covered.
    helper.getRequest(silent.url(), new NoxRequestRecord(1, 1));
    helper.postJson(QJsonObject{{"a", 1}}, silent.url(), new NoxRequestRecord(1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(helper.finishedIds.size(), 2, 10000);
    // error holds the last reply to finish; both requests have left the table.
    QVERIFY(helper.error != QNetworkReply::NoError);
    QVERIFY(!helper.hasRequests());
    manager->setTransferTimeout(configured);
}

void TestNoxNetworkHelper::repliesGoWithTheNetworkObject()
{
    TinyHttpServer silent;
    RecordingHelper helper;
    // One request has a 200 ms deadline and one has none; both wait on a silent server.
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 1))->setTimeout(200));
    helper.getRequest(silent.url(), new NoxRequestRecord(1, 2));
    QCOMPARE(helper.requestCount(), 2);
    // The manager deletes its replies; the table must not keep them for the time-out tick
    // or for the helper's own end.
    NoxNetworkObject::destroyInstance();
    // Destroying the network object empties the helper's table at once.
    QCOMPARE(helper.requestCount(), 0);
    QTest::qWait(1500); // a time-out tick has passed
    // After a tick, no time-out is reported for the 200 ms request, since its reply is no longer
    // tracked.
    QVERIFY(helper.timedOutIds.isEmpty());
}

NOX_TEST_GUILESS_MAIN(TestNoxNetworkHelper)
#include "tst_noxnetworkhelper.moc"
