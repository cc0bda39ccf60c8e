/*
 * Tests the drag-out broker against the shared block as the extension sees it: a header of a mark
 * byte and a state byte, then a path as little-endian 16-bit units, ended by a zero unit. init
 * points TMPDIR at a fresh folder and destroys the broker singleton, so the next instance() builds
 * its placeholder folder there. Each test arms the broker, writes the extension's answer with
 * report, and checks what takeResult derives from it.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxDragOutBroker.h"
#include "NoxHandOverBlock.h"

namespace {

// The block as the extension sees it.
class ExtensionView
{
public:
    // The block is mapped only if it opens; isValid stays false otherwise, and every test checks
    // it before touching bytes.
    ExtensionView()
    {
        if (m_block.open())
            m_view = m_block.map();
    }
    ~ExtensionView() { m_block.unmap(m_view); }
    bool isValid() const { return m_view != nullptr; }
    uchar* bytes() { return m_view; }
    // The block is zeroed first, so a path shorter than the block is always followed by a zero
    // unit; a longer path is cut at the block's end by the loop bound.
    void report(quint8 mark, quint8 state, const QString& path)
    {
        memset(m_view, 0, NoxHandOverBlock::kSize);
        m_view[0] = mark;
        m_view[1] = state;
        for (int i = 0; i < path.size() && 2 + 2 * i < NoxHandOverBlock::kSize; ++i)
            qToLittleEndian<quint16>(path.at(i).unicode(), m_view + 2 + 2 * i);
    }
    // Reads units from offset 2 until a zero unit or the end of the block, mirroring report.
    QString path() const
    {
        QString text;
        for (int offset = 2; offset < NoxHandOverBlock::kSize; offset += 2) {
            const ushort unit = qFromLittleEndian<quint16>(m_view + offset);
            if (!unit)
                break;
            text.append(QChar(unit));
        }
        return text;
    }

private:
    NoxHandOverBlock m_block;
    uchar* m_view = nullptr;
};

} // namespace

class TestNoxDragOutBroker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void placeholderFolder();
    void armWritesTheBlock();
    void targetFromDropPath_data();
    void targetFromDropPath();
    void takeResult_data();
    void takeResult();
    void resultIsTakenOnce();
    void earlierDropIsNotThisDragsResult();

private:
    QScopedPointer<QTemporaryDir> m_temp;
};

void TestNoxDragOutBroker::init()
{
    m_temp.reset(new QTemporaryDir);
    QVERIFY(m_temp->isValid());
    // Destroying the singleton after setting TMPDIR makes the next instance() take its placeholder
    // from this folder and not from a previous test's.
    qputenv("TMPDIR", QFile::encodeName(m_temp->path()));
    NoxDragOutBroker::destroyInstance();
}

void TestNoxDragOutBroker::cleanup()
{
    NoxDragOutBroker::destroyInstance();
}

void TestNoxDragOutBroker::placeholderFolder()
{
    const QString expected = m_temp->path() + QStringLiteral("/NoxDnD-重启系统后支持拖拽下载");
    // The placeholder folder exists once the broker is created, and arm hands back the same native
    // path.
    QCOMPARE(NoxDragOutBroker::instance()->placeholderPath(), QDir::toNativeSeparators(expected));
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(NoxDragOutBroker::instance()->arm(), QDir::toNativeSeparators(expected));
}

void TestNoxDragOutBroker::armWritesTheBlock()
{
    ExtensionView extension;
    QVERIFY(extension.isValid());
    // A stale 600-unit report is written first, so the checks below show that arm overwrites the
    // header and ends its own path.
    extension.report(2, 2, QString(600, QLatin1Char('x')));

    const QString placeholder = NoxDragOutBroker::instance()->arm();
    // Read little-endian, 0x0102 means byte 0 (the mark) is 2 and byte 1 (the state) is 1, so arm
    // resets the state to the value the "no drop" row uses.
    QCOMPARE(qFromLittleEndian<quint16>(extension.bytes()), quint16(0x0102));
    QCOMPARE(extension.path(), placeholder);
    // The zero unit right after the placeholder proves the stale x's beyond it no longer count as
    // part of the path.
    QCOMPARE(qFromLittleEndian<quint16>(extension.bytes() + 2 + 2 * placeholder.size()), quint16(0));
}

void TestNoxDragOutBroker::targetFromDropPath_data()
{
    QTest::addColumn<QString>("dropPath");
    QTest::addColumn<QString>("target");

    // The target is the folder holding the dropped placeholder, with its trailing slash kept.
    QTest::newRow("folder") << "/home/li/Desktop/NoxDnD-x"
                            << "/home/li/Desktop/";
    // A single trailing slash is dropped before the parent is taken.
    QTest::newRow("one trailing slash") << "/home/li/Desktop/NoxDnD-x/"
                                        << "/home/li/Desktop/";
    QTest::newRow("top folder") << "/NoxDnD-x"
                                << "/";
    // A path with no slash has no folder to drop into, so the target is empty.
    QTest::newRow("no folder") << "NoxDnD-x" << QString();
    QTest::newRow("nothing") << QString() << QString();
    QTest::newRow("other script") << "/home/li/照片/NoxDnD-重启系统后支持拖拽下载"
                                  << "/home/li/照片/";
    // "\" is a separator only where the system has it as one; here it is part of a name.
    QTest::newRow("backslash in a name") << "/home/li/a\\b/NoxDnD-x"
                                         << "/home/li/a\\b/";
}

void TestNoxDragOutBroker::targetFromDropPath()
{
    QFETCH(QString, dropPath);
    QFETCH(QString, target);
    QCOMPARE(NoxDragOutBroker::targetFromDropPath(dropPath), target);
}

void TestNoxDragOutBroker::takeResult_data()
{
    QTest::addColumn<int>("mark");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("target");

    const QString dropped = QStringLiteral("/home/li/Desktop/NoxDnD-x");
    QTest::newRow("dropped") << 2 << 2 << dropped << "/home/li/Desktop/";
    QTest::newRow("other source") << 2 << 3 << dropped << QString();
    QTest::newRow("no drop") << 2 << 1 << dropped << QString();
    QTest::newRow("other format") << 3 << 2 << dropped << QString();
    // One slash, 32756 f's and "/NoxDnD-x" (9 units) make 32766 units; with the 2 header bytes and
    // 2 bytes a unit, the path ends at byte 65534. The target drops the 8 units of "NoxDnD-x" and
    // keeps the slash.
    const QString longest = QStringLiteral("/") + QString(32766 - 10, QLatin1Char('f')) + QStringLiteral("/NoxDnD-x");
    QTest::newRow("path of 32766 units") << 2 << 2 << longest << longest.left(longest.size() - 8);
    // One more unit gives the case in the row name, a path that does not end inside the block, and
    // then no target is given.
    QTest::newRow("path not ending in the block") << 2 << 2 << longest + QStringLiteral("y") << QString();
}

void TestNoxDragOutBroker::takeResult()
{
    QFETCH(int, mark);
    QFETCH(int, state);
    QFETCH(QString, reported);
    QFETCH(QString, target);

    ExtensionView extension;
    QVERIFY(extension.isValid());
    NoxDragOutBroker* broker = NoxDragOutBroker::instance();
    broker->arm();
    extension.report(quint8(mark), quint8(state), reported);
    // Only mark 2 with state 2 yields a target; any other mark or state gives an empty string.
    QCOMPARE(broker->takeResult(), target);
}

void TestNoxDragOutBroker::resultIsTakenOnce()
{
    ExtensionView extension;
    QVERIFY(extension.isValid());
    NoxDragOutBroker* broker = NoxDragOutBroker::instance();
    // Before any arm there is nothing to take.
    QVERIFY(broker->takeResult().isEmpty());
    broker->arm();
    extension.report(2, 2, QStringLiteral("/home/li/NoxDnD-x"));
    QCOMPARE(broker->takeResult(), QStringLiteral("/home/li/"));
    // Taking the result consumes it, so a second call returns empty.
    QVERIFY(broker->takeResult().isEmpty());
}

void TestNoxDragOutBroker::earlierDropIsNotThisDragsResult()
{
    // A placeholder path too long for the block cannot be armed; the block still holds the
    // answer to an earlier drag.
    const QByteArray longTemp = QFile::encodeName(m_temp->path()) + '/' + QByteArray(32800, 'l');
    qputenv("TMPDIR", longTemp);
    NoxDragOutBroker* broker = NoxDragOutBroker::instance();
    // The placeholder path is longer than kMaxPathUnits, so it cannot fit in the block.
    QVERIFY(broker->placeholderPath().size() > NoxDragOutBroker::kMaxPathUnits);

    ExtensionView extension;
    QVERIFY(extension.isValid());
    extension.report(2, 2, QStringLiteral("/home/li/Desktop/NoxDnD-x"));
    // arm still returns the placeholder even though it cannot write it.
    QCOMPARE(broker->arm(), broker->placeholderPath());
    // The state byte is still the earlier drag's 2, so arm left the block untouched.
    QCOMPARE(int(extension.bytes()[1]), 2);
    // Even with a "dropped" answer in the block, takeResult gives nothing because this drag was
    // never armed.
    QVERIFY(broker->takeResult().isEmpty());
}

QTEST_GUILESS_MAIN(TestNoxDragOutBroker)
#include "tst_noxdragoutbroker.moc"
