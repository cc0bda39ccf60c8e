#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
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
    QList<int> timedOutIds;
    QList<qint64> timedOutAt;
    QList<int> finishedIds;
    QList<qint64> downloadTotals;

protected:
    void handleFinished(QNetworkReply* reply) override
    {
        if (NoxRequestRecord* record = recordOf(reply)) {
            finishedIds << record->id;
            removeRequest(reply);
        }
        reply->deleteLater();
    }
    void handleTimeout(QNetworkReply* reply) override
    {
        timedOutIds << recordOf(reply)->id;
        timedOutAt << NoxUtils::currentMSecs();
        reply->abort();
    }
    void handleDownloadProgress(QNetworkReply*, qint64, qint64 total) override { downloadTotals << total; }
};

// Accepts connections and answers each request after reading it, or never.
class TinyHttpServer : public QTcpServer
{
public:
    QByteArray answer; // empty: stay silent
    TinyHttpServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (!answer.isEmpty())
                        socket->write(answer);
                });
            }
        });
        listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/x").arg(serverPort()); }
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
};

void TestNoxNetworkHelper::recordBasics()
{
    NoxRequestRecord record(101001, 7);
    QCOMPARE(record.deadline, qint64(-1));
    record.addParam(QStringLiteral("http://1.2.3.4:8080"))->addParam(qint64(1) << 40)->addParam(5);
    QCOMPARE(record.stringParam(0), QStringLiteral("http://1.2.3.4:8080"));
    QCOMPARE(record.longParam(1), qint64(1) << 40);
    QCOMPARE(record.intParam(2), 5);
    QCOMPARE(record.intParam(9), 0);
    QCOMPARE(record.stringParam(-1), QString());
    const qint64 before = NoxUtils::currentMSecs();
    QVERIFY(record.setTimeout(15000) == &record);
    QVERIFY(record.deadline >= before + 15000 && record.deadline <= NoxUtils::currentMSecs() + 15000);
    QCOMPARE(record.setTimeout(0)->deadline, qint64(-1));
    QCOMPARE(record.setTimeout(-5)->deadline, qint64(-1));
}

void TestNoxNetworkHelper::nonPositiveTimeoutNeverExpires()
{
    TinyHttpServer silent;
    RecordingHelper helper;
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 1))->setTimeout(0));
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 2))->setTimeout(-5));
    helper.getRequest(silent.url(), (new NoxRequestRecord(1, 3))->setTimeout(300));
    QTRY_COMPARE_WITH_TIMEOUT(helper.timedOutIds, QList<int>{3}, 3000);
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
    helper.getRequest(silent.url(), late);
    helper.getRequest(silent.url(), early);
    helper.getRequest(silent.url(), middle);
    QTRY_COMPARE_WITH_TIMEOUT(helper.timedOutIds.size(), 3, 5000);
    QCOMPARE(helper.timedOutIds, QList<int>({10, 20, 30}));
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
    mine.getRequest(silent.url(), (new NoxRequestRecord(1, 1))->setTimeout(60000));
    other.getRequest(server.url(), new NoxRequestRecord(1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(other.finishedIds, QList<int>{2}, 5000);
    QVERIFY(mine.finishedIds.isEmpty());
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
    for (qint64 total : helper.downloadTotals)
        QVERIFY2(total > 0, qPrintable(QString::number(total)));
    helper.postJson(QJsonObject{{"a", 1}}, sized.url(), new NoxRequestRecord(1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(helper.finishedIds.size(), 2, 5000);
    QVERIFY(!helper.downloadTotals.isEmpty());
    QCOMPARE(helper.downloadTotals.last(), qint64(10));
}

void TestNoxNetworkHelper::unreadableFileIsNotSent()
{
    TinyHttpServer server;
    RecordingHelper helper;
    // An empty part would reach the server as a whole, empty file.
    QVERIFY(!helper.uploadFile(QStringLiteral("/nonexistent/a.txt"), server.url(), new NoxRequestRecord(1, 1), 0));
    QVERIFY(!helper.uploadFileBuffered(QStringLiteral("/nonexistent/a.txt"), server.url(), new NoxRequestRecord(1, 2),
                                       0));
    QVERIFY(!helper.hasRequests());
    QTest::qWait(200);
    QVERIFY(!server.hasPendingConnections());
}

void TestNoxNetworkHelper::contentLength_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("length");
    QTest::newRow("a.txt from 0") << qint64(100) << qint64(0) << "a.txt" << qint64(292);
    QTest::newRow("a.txt from 40") << qint64(100) << qint64(40) << "a.txt" << qint64(252);
    QTest::newRow("Chinese name counts UTF-8 bytes") << qint64(0) << qint64(0) << "照片.jpg" << qint64(10 + 187);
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

NOX_TEST_GUILESS_MAIN(TestNoxNetworkHelper)
#include "tst_noxnetworkhelper.moc"
