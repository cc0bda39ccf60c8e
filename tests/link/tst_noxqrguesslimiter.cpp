#include <QtTest>

#include "NoxQrGuessLimiter.h"

using Verdict = NoxQrGuessLimiter::Verdict;
Q_DECLARE_METATYPE(Verdict)

namespace {
constexpr int kKey = 4711;
constexpr qint64 kMinute = 60 * 1000;
} // namespace

// The guessing limit on QR keys, with the clock in the test's hand.
class TestNoxQrGuessLimiter : public QObject
{
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    void wrongTriesAreForgivenOverTime();
    void tableStaysBounded();
};

void TestNoxQrGuessLimiter::verdicts_data()
{
    QTest::addColumn<int>("wrongFirst"); // wrong keys tried before, 1 s apart
    QTest::addColumn<qint64>("after");   // ms after the last wrong try
    QTest::addColumn<int>("key");
    QTest::addColumn<Verdict>("verdict");
    QTest::newRow("right key") << 0 << qint64(0) << kKey << Verdict::Accepted;
    QTest::newRow("wrong key") << 0 << qint64(0) << kKey + 1 << Verdict::Wrong;
    QTest::newRow("right key after four wrong") << 4 << qint64(1000) << kKey << Verdict::Accepted;
    QTest::newRow("right key after five wrong") << 5 << qint64(1000) << kKey << Verdict::Blocked;
    QTest::newRow("still blocked near the end") << 5 << NoxQrGuessLimiter::kBlockMs - 1000 << kKey << Verdict::Blocked;
    QTest::newRow("block over") << 5 << NoxQrGuessLimiter::kBlockMs + 1 << kKey << Verdict::Accepted;
}

void TestNoxQrGuessLimiter::verdicts()
{
    QFETCH(int, wrongFirst);
    QFETCH(qint64, after);
    QFETCH(int, key);
    QFETCH(Verdict, verdict);
    NoxQrGuessLimiter limiter;
    qint64 now = 1000000;
    for (int i = 0; i < wrongFirst; ++i, now += 1000)
        QCOMPARE(limiter.check("10.0.0.9", 9000 + i, kKey, now), Verdict::Wrong);
    QCOMPARE(limiter.check("10.0.0.9", key, kKey, now - 1000 + after), verdict);
    // Another requester is never held back by this one.
    QCOMPARE(limiter.check("10.0.0.10", kKey, kKey, now), Verdict::Accepted);
}

void TestNoxQrGuessLimiter::wrongTriesAreForgivenOverTime()
{
    NoxQrGuessLimiter limiter;
    qint64 now = 5000000;
    for (int i = 0; i < 4; ++i)
        limiter.check("host", 100 + i, kKey, now);
    QCOMPARE(limiter.wrongCount("host", now), 4);
    QCOMPARE(limiter.wrongCount("host", now + kMinute), 3);
    QCOMPARE(limiter.wrongCount("host", now + 4 * kMinute), 0);
    // One wrong try a minute, for ever, never blocks: the count keeps decaying.
    for (int i = 0; i < 30; ++i) {
        now += kMinute;
        QVERIFY(limiter.check("host", 200 + i, kKey, now) != Verdict::Blocked);
    }
    // A burst does.
    for (int i = 0; i < 6; ++i)
        limiter.check("host", 300 + i, kKey, now + i);
    QCOMPARE(limiter.check("host", kKey, kKey, now + 10), Verdict::Blocked);

    // The key a requester connected with, sent again, is a retransmission: not counted.
    NoxQrGuessLimiter other;
    QCOMPARE(other.check("phone", kKey, kKey, now), Verdict::Accepted);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(other.check("phone", kKey, 1234, now + i), Verdict::Repeated);
    QCOMPARE(other.check("phone", 1234, 1234, now + 20), Verdict::Accepted);
}

void TestNoxQrGuessLimiter::tableStaysBounded()
{
    NoxQrGuessLimiter limiter;
    const qint64 now = 9000000;
    // A flood of requesters (spoofed addresses) with wrong keys.
    for (int i = 0; i < 5 * NoxQrGuessLimiter::kMaxTracked; ++i)
        limiter.check(QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256), 1, kKey, now + i);
    QVERIFY(limiter.trackedCount() <= NoxQrGuessLimiter::kMaxTracked);
    // A blocked guesser seen a moment ago is still remembered after more strangers came.
    for (int i = 0; i < 5; ++i)
        limiter.check("guesser", 10 + i, kKey, now + 100000 + i);
    for (int i = 0; i < 100; ++i)
        limiter.check(QStringLiteral("stranger-%1").arg(i), 1, kKey, now + 100010 + i);
    QCOMPARE(limiter.check("guesser", kKey, kKey, now + 100200), Verdict::Blocked);
}

QTEST_GUILESS_MAIN(TestNoxQrGuessLimiter)
#include "tst_noxqrguesslimiter.moc"
