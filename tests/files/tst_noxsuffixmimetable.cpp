/*
 * Checks the singleton suffix-to-MIME lookup in two ways. A data-driven test feeds suffixes,
 * including mixed and upper case, and expects either a MIME name or an empty string. It asks twice
 * for each suffix, so a remembered answer must match the first one. A second test runs eight
 * threads that each query the same six suffixes fifty times, and every thread must end up with the
 * same answer list.
 */
#include <memory>
#include <vector>

#include <QThread>
#include <QtTest>

#include "NoxSuffixMimeTable.h"
#include "NoxTestHome.h"

class TestNoxSuffixMimeTable : public QObject
{
    Q_OBJECT
private slots:
    void mimeType_data();
    void mimeType();
    void sameAnswerFromManyThreads();
};

// Each row pairs a suffix with the MIME name expected for it; an empty expectation means the table
// has no entry.
void TestNoxSuffixMimeTable::mimeType_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("mimeType");

    QTest::newRow("jpg") << "jpg"
                         << "image/jpeg";
    // Mixed case must map the same as lower case; the xlsx row below checks upper case the same
    // way.
    QTest::newRow("any case") << "JpEg"
                              << "image/jpeg";
    QTest::newRow("3gp") << "3gp"
                         << "video/3gpp";
    QTest::newRow("apk") << "apk"
                         << "application/vnd.android.package-archive";
    QTest::newRow("txt") << "txt"
                         << "text/plain";
    // Rows laid over the public list.
    QTest::newRow("docx") << "docx"
                          << "application/msword";
    QTest::newRow("pptx") << "pptx"
                          << "application/vnd.ms-powerpoint";
    QTest::newRow("pot") << "pot"
                         << "application/vnd.ms-powerpoint";
    QTest::newRow("xlsx") << "XLSX"
                          << "application/vnd.ms-excel";
    QTest::newRow("wmv") << "wmv"
                         << "audio/x-ms-wmv";
    QTest::newRow("rmvb") << "rmvb"
                          << "video/x-pn-realaudio";
    QTest::newRow("ico") << "ico"
                         << "application/octet-stream";
    // A suffix with no entry and the empty suffix must both come back as an empty string, not as a
    // fallback type such as application/octet-stream.
    QTest::newRow("unknown") << "nosuchsuffix"
                             << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestNoxSuffixMimeTable::mimeType()
{
    QFETCH(QString, suffix);
    QFETCH(QString, mimeType);

    QCOMPARE(NoxSuffixMimeTable::instance().mimeType(suffix), mimeType);
    // The remembered answer is the same as the first.
    QCOMPARE(NoxSuffixMimeTable::instance().mimeType(suffix), mimeType);
}

void TestNoxSuffixMimeTable::sameAnswerFromManyThreads()
{
    // The thumbnail loader classifies on its own thread while the pages do on theirs.
    const QStringList suffixes = {QStringLiteral("png"), QStringLiteral("mp4"), QStringLiteral("flac"),
                                  QStringLiteral("odt"), QStringLiteral("wmv"), QStringLiteral("zzz")};
    const int threadCount = 8;
    // One result list per thread, sized before any thread starts, so the pointer each lambda holds
    // into the vector stays valid; growing the vector later would move the lists.
    std::vector<QStringList> answers(threadCount);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < threadCount; ++i) {
        QStringList* out = &answers[i];
        // The suffix list is captured by copy, so only the answer list is shared with the main
        // thread, and the main thread reads it only after wait().
        threads.emplace_back(QThread::create([suffixes, out] {
            for (int round = 0; round < 50; ++round) {
                for (const QString& suffix : suffixes)
                    out->append(NoxSuffixMimeTable::instance().mimeType(suffix));
            }
        }));
    }
    for (auto& thread : threads)
        thread->start();
    // wait() returns false when the 60-second limit runs out, so a hang fails the test instead of
    // blocking it.
    for (auto& thread : threads)
        QVERIFY(thread->wait(60000));
    // Each thread appends 50 x 6 = 300 answers in the same order, so equal lists mean every lookup
    // agreed across all threads.
    for (const QStringList& answer : answers)
        QCOMPARE(answer, answers.front());
    // Index 4 is the first round's wmv answer, which must be the overlaid value from the data rows
    // above.
    QCOMPARE(answers.front().at(4), QStringLiteral("audio/x-ms-wmv"));
}

NOX_TEST_GUILESS_MAIN(TestNoxSuffixMimeTable)
#include "tst_noxsuffixmimetable.moc"
