#include <QTemporaryDir>
#include <QtTest>

#include "NoxCrashTrial.h"

namespace {
const QString kPhoneId = QStringLiteral("CRASHPHONE01");
constexpr int kOwner = 4243;
} // namespace

// A transfer killed with SIGKILL comes back after the restart paused at what is really held,
// and its retry finishes it byte for byte. The trial tool under bench/ runs many kill points.
class TestNoxOperatorCrash : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_setup.phone = &m_phone;
        m_setup.phoneId = kPhoneId;
        m_setup.owner = kOwner;
        m_setup.phoneStorage = m_dir.path() + QStringLiteral("/phone");
        m_setup.work = m_dir.path() + QStringLiteral("/work");
        QVERIFY2(m_phone.start({QStringLiteral("--storage"), m_setup.phoneStorage, QStringLiteral("--device-id"),
                                kPhoneId, QStringLiteral("--owner-id"), QString::number(kOwner)}),
                 qPrintable(m_phone.errorString()));
    }

    void killedTransferResumes_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<int>("mebibytes");
        QTest::addColumn<int>("killAfterMs");
        // Downloads: 4 MiB at 2 MiB/s, killed at once, in the middle and near the end.
        // Uploads: 24 MiB at 8 MiB/s, more than the socket buffers hold, so that the kill
        // really leaves the phone with part of the file.
        QTest::newRow("download, at once") << true << 4 << 0;
        QTest::newRow("download, middle") << true << 4 << 900;
        QTest::newRow("download, near the end") << true << 4 << 1700;
        QTest::newRow("upload, at once") << false << 24 << 0;
        QTest::newRow("upload, middle") << false << 24 << 1500;
    }

    void killedTransferResumes()
    {
        QFETCH(bool, download);
        QFETCH(int, mebibytes);
        QFETCH(int, killAfterMs);
        m_setup.size = qint64(mebibytes) << 20;
        m_setup.bytesPerSecond = download ? 2 << 20 : 8 << 20;
        const auto kind = download ? NoxCrashTrial::Kind::Download : NoxCrashTrial::Kind::Upload;
        const NoxCrashTrial::Result r = NoxCrashTrial::run(m_setup, kind, killAfterMs, 1000 + killAfterMs);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QVERIFY(r.killed);
        QVERIFY(r.listed);
        QVERIFY(r.paused);
        if (download) {
            QCOMPARE(r.haveRead, r.onDisk);
            QCOMPARE(r.resumedAt, r.onDisk);
        } else {
            // An upload's record holds what was last reported sent; the retry asks the phone
            // what it staged and goes on from there.
            QVERIFY(r.haveRead >= 0 && r.haveRead < m_setup.size);
            QCOMPARE(r.resumedAt, r.phoneHeld);
            if (killAfterMs > 0)
                QVERIFY2(r.phoneHeld > 0 && r.phoneHeld < m_setup.size, qPrintable(QString::number(r.phoneHeld)));
        }
        QVERIFY(r.identical);
    }

private:
    QTemporaryDir m_dir;
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    NoxCrashTrial::Setup m_setup;
};

NOX_TEST_GUILESS_MAIN(TestNoxOperatorCrash)
#include "tst_noxoperatorcrash.moc"
