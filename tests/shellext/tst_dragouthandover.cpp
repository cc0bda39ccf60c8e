/*
 * Runs a whole drag-out hand-over inside one process: NoxDragOutBroker arms the shared block and
 * hands out a placeholder path, the extension library, reached by its exports, answers the shell's
 * copy callback, and the broker's takeResult gives back the folder the placeholder was dropped
 * into. init gives each test a fresh temporary tree, points TMPDIR into it and destroys any broker
 * left from before; cleanup destroys the broker again and requires that the library holds no live
 * objects.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxDragOutBroker.h"
#include "NoxShellExtFixture.h"

// The whole hand-over: the client's broker arms the block, the extension's library gets the
// shell's copy callback for the placeholder, the broker reads the target back.
class TestDragOutHandOver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dropIntoFolder();
    void stalePlaceholderOfAnotherDrag();
    void secondCallbackWithinDebounceIsPassed();

private:
    // The copy callback the shell makes when the placeholder is dropped into the folder.
    UINT drop(ICopyHookW* hook, const QString& source, const QString& folder)
    {
        // The shell's destination is the target folder plus the source's own file name, in native
        // separators.
        const QString destination = QDir::toNativeSeparators(folder + "/" + QFileInfo(source).fileName());
        // Source and destination both carry the folder attribute.
        return hook->CopyCallback(nullptr, FO_COPY, 0, wide(source), FILE_ATTRIBUTE_DIRECTORY, wide(destination),
                                  FILE_ATTRIBUTE_DIRECTORY);
    }

    NoxShellExtLibrary m_library;
    QScopedPointer<QTemporaryDir> m_temp;
    QString m_folder;
};

void TestDragOutHandOver::initTestCase()
{
    QVERIFY2(m_library.load(QStringLiteral(NOXDISK_BIN_DIR "/libnoxshellext.so")), dlerror());
}

void TestDragOutHandOver::init()
{
    m_temp.reset(new QTemporaryDir);
    QVERIFY(m_temp->isValid());
    // TMPDIR points into this test's tree, and the folder it names is made on the next line; the
    // broker is only created again afterwards, by instance().
    qputenv("TMPDIR", QFile::encodeName(m_temp->path() + "/tmp"));
    QVERIFY(QDir().mkpath(m_temp->path() + "/tmp"));
    // A folder name with non-ASCII characters and a space, so the path has to pass through the
    // block and back unchanged.
    m_folder = m_temp->path() + QStringLiteral("/照片 2024");
    QVERIFY(QDir().mkpath(m_folder));
    NoxDragOutBroker::destroyInstance();
}

void TestDragOutHandOver::cleanup()
{
    NoxDragOutBroker::destroyInstance();
    // S_OK from DllCanUnloadNow means every factory and hook object the test made was released.
    QCOMPARE(m_library.canUnloadNow(), S_OK);
}

void TestDragOutHandOver::dropIntoFolder()
{
    NoxDragOutBroker* broker = NoxDragOutBroker::instance();
    const QString placeholder = broker->arm();
    ICopyHookW* hook = m_library.createCopyHook();
    QVERIFY(hook);
    // IDNO tells the shell not to copy; the hook has taken the drop into the block instead.
    QCOMPARE(drop(hook, placeholder, m_folder), UINT(IDNO));
    hook->Release();

    const QString target = broker->takeResult();
    // The broker gives back the folder with a trailing slash; the placeholder's own name, which
    // ends the shell's destination, is not part of it.
    QCOMPARE(target, m_folder + "/");
    QVERIFY(QFileInfo(target).isDir());
    // The shell copied nothing, so the folder is still empty.
    QVERIFY(QDir(m_folder).isEmpty());
}

void TestDragOutHandOver::stalePlaceholderOfAnotherDrag()
{
    NoxDragOutBroker* broker = NoxDragOutBroker::instance();
    broker->arm();
    // A placeholder name in a folder other than the one the broker armed.
    const QString stale = m_temp->path() + QStringLiteral("/old/NoxDnD-重启系统后支持拖拽下载");
    ICopyHookW* hook = m_library.createCopyHook();
    QVERIFY(hook);
    // IDYES lets the shell go ahead, the block's state becomes 3 and the broker then has no
    // result.
    QCOMPARE(drop(hook, stale, m_folder), UINT(IDYES));
    hook->Release();

    NoxTestBlock block;
    QVERIFY(block.open());
    QCOMPARE(int(block.state()), 3);
    QVERIFY(broker->takeResult().isEmpty());
}

void TestDragOutHandOver::secondCallbackWithinDebounceIsPassed()
{
    NoxDragOutBroker* broker = NoxDragOutBroker::instance();
    bool seenWithinWindow = false;
    // Up to five tries, because the check means something only when both callbacks fall inside the
    // debounce window.
    for (int attempt = 0; attempt < 5 && !seenWithinWindow; ++attempt) {
        const QString placeholder = broker->arm();
        ICopyHookW* hook = m_library.createCopyHook();
        QVERIFY(hook);
        QElapsedTimer between;
        between.start();
        // The shell's callback for another folder comes first and is the one handled.
        drop(hook, m_temp->path() + "/notes", m_folder);
        const UINT answer = drop(hook, placeholder, m_folder);
        hook->Release();
        // 90 ms keeps a margin below the 100 ms window named in the failure message.
        if (between.elapsed() < 90) {
            seenWithinWindow = true;
            QCOMPARE(answer, UINT(IDYES));
            // Inside the window the placeholder's drop is passed to the shell, so the broker has
            // nothing to give.
            QVERIFY(broker->takeResult().isEmpty());
        } else {
            // A try that ran too slow still takes whatever it left before the next arm.
            broker->takeResult();
        }
    }
    QVERIFY2(seenWithinWindow, "two calls never came within 100 ms of each other");
}

QTEST_GUILESS_MAIN(TestDragOutHandOver)
#include "tst_dragouthandover.moc"
