/*
 * Checks the process-wide NoxNetworkObject against local peer processes: which server certificates
 * it accepts, what headers and cookies its requests carry, and how setting cookies for a URL
 * replaces that host's earlier ones. initTestCase must run first. It starts the regular cloud
 * peer, then a second peer of the same kind whose certificate is signed by an authority made on
 * the spot with the openssl tool. Each test clears the peer journal it later waits on, so entries
 * from earlier tests cannot satisfy it. TLS errors are seen only through the debug lines the
 * network code logs, which a temporary message handler captures.
 */
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QtTest>

#include "NoxCloudTestPeer.h"
#include "NoxNetworkObject.h"
#include "NoxTestHome.h"

namespace {

// Debug lines of the TLS error log, captured while a test needs them.
QStringList g_sslLines;

// Installed only around one request in serverAuthority. It keeps lines with the TLS-error prefix
// and drops every other message, so the previous handler must be put back before any assertion
// runs.
void captureSslLines(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.startsWith(QLatin1String("NoxNetworkUtil::onSslErrors")))
        g_sslLines.append(message);
}

// Waits for the reply and returns it finished (the caller deletes it).
QNetworkReply* finish(QNetworkReply* reply)
{
    // A reply that has already finished emits nothing more, so waiting on it would only burn the
    // timeout.
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        // After 10 seconds without finished, the reply comes back unfinished; the caller's checks
        // on error and status then fail instead of hanging.
        done.wait(10000);
    }
    return reply;
}

// Runs the openssl tool in dir and succeeds only if it finished within 30 seconds, exited normally
// and returned 0. If the tool cannot be started, waitForFinished returns false, and so does this
// function.
bool openssl(const QStringList& arguments, const QString& dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestNoxNetworkObject : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverAuthority_data();
    void serverAuthority();
    void trustAddsToTheSystemRoots();
    void requestHeaders();
    void setCookiesReplacesTheHostsCookies();

private:
    // A server certificate for 127.0.0.1 from an authority of its own, as another server would show.
    bool makeForeignCertificate();

    NoxCloudTestPeer m_cloud;
    // Same peer kind as the cloud peer, so it serves the same routes; only the certificate passed
    // to start differs.
    NoxPeerProcess m_foreign{NoxPeerProcess::kCloud};
};

bool TestNoxNetworkObject::makeForeignCertificate()
{
    const QString dir = m_foreign.workDir();
    QFile ext(dir + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ext.close();
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Another Authority",
                    "-keyout", "ca.key", "-out", "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   dir) &&
           openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out",
                    "server.csr"},
                   dir) &&
           openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                    "-days", "2", "-extfile", "server.ext", "-out", "server.crt"},
                   dir);
}

void TestNoxNetworkObject::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
    QVERIFY(makeForeignCertificate());
    const QString dir = m_foreign.workDir();
    // The foreign peer needs the files made just above; if they are missing, start fails the whole
    // test case.
    QVERIFY2(m_foreign.start({"--cert", dir + "/server.crt", "--key", dir + "/server.key"}),
             qPrintable(m_foreign.errorString()));
}

void TestNoxNetworkObject::serverAuthority_data()
{
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<bool>("streamed"); // a file's answer, on a connection of its own
    // foreign picks the peer with the unknown authority. streamed sends a POST through
    // postStreaming instead of a GET, so both connection paths meet both authorities.
    QTest::newRow("the build's authority: trusted") << false << false;
    QTest::newRow("another authority: refused") << true << false;
    QTest::newRow("streamed, the build's authority: trusted") << false << true;
    QTest::newRow("streamed, another authority: refused") << true << true;
}

void TestNoxNetworkObject::serverAuthority()
{
    QFETCH(bool, foreign);
    QFETCH(bool, streamed);
    // Both peers answer /__sim/ping; only their certificates differ.
    NoxPeerProcess& peer = foreign ? m_foreign : m_cloud.peer;
    // Clearing first keeps a ping from an earlier row from passing waitForJournal or the absence
    // check below.
    QVERIFY(peer.clearJournal());
    g_sslLines.clear();
    const QString url = peer.url(QStringLiteral("https"), QStringLiteral("https")) + QStringLiteral("/__sim/ping");
    // The handler must be in place before the request starts, because the TLS errors are logged
    // while finish spins the event loop.
    const QtMessageHandler previous = qInstallMessageHandler(captureSslLines);
    QNetworkReply* reply = finish(streamed ? NoxNetworkObject::instance()->postStreaming(url, nullptr, "{}")
                                           : NoxNetworkObject::instance()->get(url, nullptr));
    qInstallMessageHandler(previous);

    if (!foreign) {
        // The ping route takes GETs only; the POST's 404 still shows the connection was trusted.
        QCOMPARE(reply->error(), streamed ? QNetworkReply::ContentNotFoundError : QNetworkReply::NoError);
        // A status above 0 means an HTTP answer came back, which needs a completed handshake.
        QVERIFY(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() > 0);
        QVERIFY(g_sslLines.isEmpty());
        QVERIFY(peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/__sim/ping"))));
    } else {
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        // The URL once, then for each error its text and the certificate.
        QVERIFY(!g_sslLines.isEmpty());
        QVERIFY2(g_sslLines.first().startsWith(QLatin1String("NoxNetworkUtil::onSslErrors reply->url:")) &&
                     g_sslLines.first().contains(url),
                 qPrintable(g_sslLines.join('\n')));
        const QStringList errors = g_sslLines.filter(QStringLiteral("NoxNetworkUtil::onSslErrors error:"));
        const QStringList certificates = g_sslLines.filter(QStringLiteral("NoxNetworkUtil::onSslErrors certificate:"));
        QVERIFY(!errors.isEmpty());
        QCOMPARE(certificates.size(), errors.size());
        // With n errors the log holds one URL line plus an error line and a certificate line per
        // error. Two errors, for example, give 1 + 2 * 2 = 5 lines; any other count fails.
        QCOMPARE(g_sslLines.size(), 1 + 2 * errors.size());
        // The first certificate logged is the server's own, issued for 127.0.0.1.
        QVERIFY2(certificates.first().contains(QLatin1String("127.0.0.1")), qPrintable(certificates.first()));
        // Nothing reached the server's endpoints.
        QTest::qWait(200);
        // The short wait lets the peer journal any request that did get through before the journal
        // is read.
        for (const QJsonObject& entry : peer.journal())
            QVERIFY(entry.value("path").toString() != QLatin1String("/__sim/ping"));
    }
    delete reply;
}

void TestNoxNetworkObject::trustAddsToTheSystemRoots()
{
    // Called first so that whatever the network object does to the default SSL configuration has
    // happened before that configuration is read below.
    NoxNetworkObject::instance();
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    if (system.isEmpty())
        QSKIP("this machine has no system root certificates");
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    // The maker's certificate joins the system's roots; it does not replace them.
    int missing = 0;
    // Each system root missing from the default list adds 1; the test needs a total of 0.
    for (const QSslCertificate& root : system)
        missing += trusted.contains(root) ? 0 : 1;
    QCOMPARE(missing, 0);
    // FixedString makes fromPath treat the build-time path literally rather than as a wildcard
    // pattern. Only the first certificate in the file must be among the trusted ones.
    const QList<QSslCertificate> ours =
        QSslCertificate::fromPath(QStringLiteral(NOXDISK_DEV_CA_CERT_PATH), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    QVERIFY(!ours.isEmpty());
    QVERIFY(trusted.contains(ours.first()));
}

void TestNoxNetworkObject::requestHeaders()
{
    QVERIFY(m_cloud.peer.clearJournal());
    const QString base = m_cloud.accountUrl();
    // Extra headers are passed as a map and must arrive as raw headers with their values
    // unchanged.
    const QMap<QString, QString> extra{{QStringLiteral("toUid"), QStringLiteral("7")},
                                       {QStringLiteral("fileId"), QStringLiteral("5Zu+54mH")}};
    // The a=1 query checks that a GET keeps its query string.
    delete finish(NoxNetworkObject::instance()->get(base + QStringLiteral("/__sim/ping?a=1"), nullptr));
    delete finish(
        NoxNetworkObject::instance()->post(base + QStringLiteral("/noxdisk/x"), &extra, QByteArray("{\"cmd\":\"x\"}")));
    QJsonObject get;
    QJsonObject post;
    QVERIFY(m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/__sim/ping")), 5000, &get));
    QVERIFY(m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/noxdisk/x")), 5000, &post));
    // Both requests carry the object's fixed user agent.
    for (const QJsonObject& entry : {get, post})
        QCOMPARE(NoxPeerProcess::header(entry, "User-Agent"), QLatin1String(NoxNetworkObject::kUserAgent));
    QCOMPARE(get.value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(get.value("query").toObject().value("a").toString(), QStringLiteral("1"));
    QCOMPARE(post.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(NoxPeerProcess::header(post, "Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    QCOMPARE(NoxPeerProcess::header(post, "Connection"), QStringLiteral("close"));
    QCOMPARE(NoxPeerProcess::header(post, "toUid"), QStringLiteral("7"));
    QCOMPARE(NoxPeerProcess::header(post, "fileId"), QStringLiteral("5Zu+54mH"));
    QCOMPARE(post.value("body").toString(), QStringLiteral("{\"cmd\":\"x\"}"));

    // A streamed request says the same, with the session's cookies.
    NoxNetworkObject::instance()->setCookiesForUrl(base, {QNetworkCookie("session", "s1"), QNetworkCookie("b", "2")});
    delete finish(NoxNetworkObject::instance()->postStreaming(base + QStringLiteral("/noxdisk/y?q=%E5%9B%BE"), &extra,
                                                              QByteArray("{\"cmd\":\"y\"}")));
    QJsonObject streamed;
    QVERIFY(m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/noxdisk/y")), 5000, &streamed));
    QCOMPARE(streamed.value("method").toString(), QStringLiteral("POST"));
    // The percent-escaped query reaches the peer intact, which reports it in decoded form.
    QCOMPARE(streamed.value("query").toObject().value("q").toString(), QStringLiteral("图"));
    QCOMPARE(NoxPeerProcess::header(streamed, "User-Agent"), QLatin1String(NoxNetworkObject::kUserAgent));
    QCOMPARE(NoxPeerProcess::header(streamed, "Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    QCOMPARE(NoxPeerProcess::header(streamed, "Connection"), QStringLiteral("close"));
    QCOMPARE(NoxPeerProcess::header(streamed, "toUid"), QStringLiteral("7"));
    QCOMPARE(NoxPeerProcess::header(streamed, "fileId"), QStringLiteral("5Zu+54mH"));
    QCOMPARE(NoxPeerProcess::header(streamed, "Cookie"), QStringLiteral("session=s1; b=2"));
    QCOMPARE(streamed.value("body").toString(), QStringLiteral("{\"cmd\":\"y\"}"));
    // Empties the cookies for base again so later tests do not send this session.
    NoxNetworkObject::instance()->setCookiesForUrl(base, {});
}

void TestNoxNetworkObject::setCookiesReplacesTheHostsCookies()
{
    NoxNetworkObject* network = NoxNetworkObject::instance();
    // The .invalid hosts are never contacted; this test uses only the cookie store.
    const QString relay = QStringLiteral("https://relay.example.invalid:8443/noxdisk/");
    const QString other = QStringLiteral("https://other.example.invalid/");
    QNetworkCookie old("OLD", "1");
    QNetworkCookie dotted("DOTTED", "2");
    // A domain cookie, which must also go when the host's cookies are replaced.
    dotted.setDomain(QStringLiteral(".relay.example.invalid"));
    network->setCookiesForUrl(relay, {old, dotted});
    network->setCookiesForUrl(other, {QNetworkCookie("KEEP", "3")});
    // Both cookies match relay before the replacement.
    QCOMPARE(network->cookiesForUrl(relay).size(), 2);

    QNetworkCookie session("NOXSESSION", "abc");
    session.setPath(QStringLiteral("/noxdisk/"));
    // Setting a new list for relay drops OLD and DOTTED. The session cookie's path limits it to
    // URLs under /noxdisk/.
    network->setCookiesForUrl(relay, {session});
    const QList<QNetworkCookie> now = network->cookiesForUrl(relay + QStringLiteral("pcPush"));
    QCOMPARE(now.size(), 1);
    QCOMPARE(now.first().name(), QByteArray("NOXSESSION"));
    // Only under its path, and the other host keeps its cookie.
    QVERIFY(network->cookiesForUrl(QStringLiteral("https://relay.example.invalid:8443/zavorir/user")).isEmpty());
    QCOMPARE(network->cookiesForUrl(other).size(), 1);
}

NOX_TEST_GUILESS_MAIN(TestNoxNetworkObject)
#include "tst_noxnetworkobject.moc"
