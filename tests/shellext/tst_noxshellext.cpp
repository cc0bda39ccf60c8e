/*
 * Drives the copy-hook extension library through its four exports only, the way the shell does:
 * class objects and the interfaces of the hook object, reference counts as seen through
 * DllCanUnloadNow, the copy callback against the shared hand-over block, and self-registration.
 * init points NOXSHELLEXT_REGISTRY_DIR at a fresh temporary folder for each test, and without it
 * registration fails; it also clears NOXSHELLEXT_HKLM_READONLY so the machine root is writable
 * unless a test sets it. Each test starts with the block opened and mapped through m_block, and
 * cleanup closes it and requires that no object of the library is left alive.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxShellExtFixture.h"

namespace {

// Windows-style paths: the placeholder's full path as the block is armed with it, and where the
// shell would copy it after a drop; both end in the same name.
const QString kPlaceholder = QStringLiteral("C:\\Users\\li\\AppData\\Local\\Temp\\NoxDnD-重启系统后支持拖拽下载");
const QString kDropped = QStringLiteral("D:\\照片\\NoxDnD-重启系统后支持拖拽下载");
// The two keys registration creates: the class entry under the extension's CLSID, and its entry
// among the directory copy-hook handlers.
const QString kClassKey = QStringLiteral("Software\\Classes\\CLSID\\{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}");
const QString kHandlerKey = QStringLiteral("Software\\Classes\\directory\\shellex\\CopyHookHandlers\\NoxDiskCopyHook");

// A data object that only counts its references.
class CountingDataObject : public IDataObject
{
public:
    // Refuses every interface and clears the out pointer, so the hook can only hold and release
    // the object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at 1 for the test's own reference; a reference held by the hook shows as 2.
    ULONG refs = 1;
};

// An outer object for CreateInstance; its counts are fixed, so nothing is freed whatever the
// factory does with it.
class OuterObject : public IUnknown
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// True when the key opens for reading; the key is closed again at once.
bool keyExists(HKEY root, const QString& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(path), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The value's type and bytes, or type REG_NONE when it is missing.
QPair<DWORD, QByteArray> readValue(HKEY root, const QString& path, const QString& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(path), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {REG_NONE, {}};
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A null QString asks for the key's default value, which the registry API names with a null
    // value name.
    LPCWSTR valueName = name.isNull() ? nullptr : wide(name);
    QByteArray data;
    // The first query passes no buffer and only learns the type and size; the second fills a
    // buffer of that size.
    if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(int(size));
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    } else {
        // A missing value reports REG_NONE, whatever the failed call left in type.
        type = REG_NONE;
    }
    RegCloseKey(key);
    return {type, data};
}

// REG_SZ as written: the terminating 0 unit is part of the stored size.
QByteArray stringData(const QString& text)
{
    // Two bytes per UTF-16 unit plus two for the terminating 0 unit: for "kept", 4 units give 10
    // bytes.
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), (text.size() + 1) * 2);
}

bool writeValue(HKEY root, const QString& path, const QString& name, const QString& text)
{
    HKEY key = nullptr;
    // Creates the key if it is not there yet and opens it for writing.
    if (RegCreateKeyExW(root, wide(path), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const QByteArray data = stringData(text);
    const bool ok = RegSetValueExW(key, wide(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.constData()),
                                   DWORD(data.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

} // namespace

class TestNoxShellExt : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void classObjects_data();
    void classObjects();
    void hookInterfaces_data();
    void hookInterfaces();
    void aggregationRefused();
    void nullOutPointers();
    void canUnloadFollowsLiveObjects();
    void initializeHoldsOneDataObject();

    void copyCallback_data();
    void copyCallback();
    void noBlockPassesThrough();
    void blockSmallerThanItsSizePassesThrough();
    void secondCallbackWithinDebounceIsPassed();

    void registration();
    void registrationFallsBackToCurrentUser();
    void registrationFailsWithoutAnyRoot();
    void registrationRefusesCutModulePath();
    void unregistrationKeepsOtherSettings_data();
    void unregistrationKeepsOtherSettings();
    void unregistrationOfNothingFails();

private:
    QString m_libraryPath;
    NoxShellExtLibrary m_library;
    QScopedPointer<QTemporaryDir> m_registry;
    // Opened by init and closed by cleanup; tests read and write the block's raw bytes through it.
    NoxTestBlock m_block;
};

void TestNoxShellExt::initTestCase()
{
    m_libraryPath = QStringLiteral(NOXDISK_BIN_DIR "/libnoxshellext.so");
    QVERIFY2(m_library.load(m_libraryPath), dlerror());
    // The entry point stays inside, as in the DLL's export table.
    QVERIFY(!m_library.exports("DllMain"));
    // A registry function used inside the library must not be exported either.
    QVERIFY(!m_library.exports("RegSetValueExW"));
}

void TestNoxShellExt::init()
{
    m_registry.reset(new QTemporaryDir);
    QVERIFY(m_registry->isValid());
    // Each test gets an empty registry of its own.
    qputenv("NOXSHELLEXT_REGISTRY_DIR", QFile::encodeName(m_registry->path()));
    qunsetenv("NOXSHELLEXT_HKLM_READONLY");
    // The block exists before each test, so the hook finds it unless a test closes it.
    QVERIFY(m_block.open());
}

void TestNoxShellExt::cleanup()
{
    m_block.close();
    // Every object a test made must be released by now, or DllCanUnloadNow answers S_FALSE.
    QCOMPARE(m_library.canUnloadNow(), S_OK);
}

void TestNoxShellExt::classObjects_data()
{
    QTest::addColumn<bool>("ourClass");
    QTest::addColumn<QByteArray>("iid");
    QTest::addColumn<HRESULT>("result");

    // IIDs travel through the data table as their raw bytes and are cast back in the test.
    const auto iid = [](const IID& id) { return QByteArray(reinterpret_cast<const char*>(&id), sizeof(IID)); };
    QTest::newRow("class factory") << true << iid(IID_IClassFactory) << S_OK;
    QTest::newRow("unknown") << true << iid(IID_IUnknown) << S_OK;
    QTest::newRow("copy hook from the class object") << true << iid(IID_ICopyHookW) << E_NOINTERFACE;
    QTest::newRow("other class") << false << iid(IID_IClassFactory) << CLASS_E_CLASSNOTAVAILABLE;
}

void TestNoxShellExt::classObjects()
{
    QFETCH(bool, ourClass);
    QFETCH(QByteArray, iid);
    QFETCH(HRESULT, result);

    // Differs from the extension's CLSID only in its last byte.
    const CLSID other = {0x24c7f2bb, 0x3f48, 0x42eb, {0x9d, 0x6f, 0x81, 0xb7, 0x56, 0xea, 0x15, 0xbb}};
    // Starts non-null, so finding null after a refusal proves the call cleared it.
    void* object = reinterpret_cast<void*>(0x1);
    QCOMPARE(m_library.getClassObject(ourClass ? kNoxShellExtClsid : other, *reinterpret_cast<const IID*>(iid.data()),
                                      &object),
             result);
    if (result == S_OK) {
        QVERIFY(object);
        // A live factory keeps the library from unloading.
        QCOMPARE(m_library.canUnloadNow(), S_FALSE);
        // Releasing the only reference frees the factory, so the closing check sees S_OK.
        static_cast<IUnknown*>(object)->Release();
    } else {
        QCOMPARE(object, nullptr);
    }
    // A refused interface leaves no factory behind.
    QCOMPARE(m_library.canUnloadNow(), S_OK);
}

void TestNoxShellExt::hookInterfaces_data()
{
    QTest::addColumn<QByteArray>("iid");
    QTest::addColumn<HRESULT>("result");
    // firstTable: whether the pointer CreateInstance returns is the one QueryInterface gives for
    // IShellExtInit (true) or for ICopyHookW (false).
    QTest::addColumn<bool>("firstTable");

    const auto iid = [](const IID& id) { return QByteArray(reinterpret_cast<const char*>(&id), sizeof(IID)); };
    // An IID that no interface of the hook object answers to.
    const IID unknownIid = {0x12345678, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
    QTest::newRow("unknown") << iid(IID_IUnknown) << S_OK << true;
    QTest::newRow("shell ext init") << iid(IID_IShellExtInit) << S_OK << true;
    QTest::newRow("copy hook") << iid(IID_ICopyHookW) << S_OK << false;
    QTest::newRow("class factory") << iid(IID_IClassFactory) << E_NOINTERFACE << false;
    QTest::newRow("unknown interface") << iid(unknownIid) << E_NOINTERFACE << false;
}

void TestNoxShellExt::hookInterfaces()
{
    QFETCH(QByteArray, iid);
    QFETCH(HRESULT, result);
    QFETCH(bool, firstTable);
    const IID& wanted = *reinterpret_cast<const IID*>(iid.data());

    IClassFactory* factory = nullptr;
    QCOMPARE(m_library.getClassObject(kNoxShellExtClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    void* object = reinterpret_cast<void*>(0x1);
    QCOMPARE(factory->CreateInstance(nullptr, wanted, &object), result);
    factory->Release();
    if (result != S_OK) {
        QCOMPARE(object, nullptr);
        return; // and no hook object is left alive (cleanup)
    }

    // Every interface leads to the same object; the two tables are told apart.
    IUnknown* unknown = static_cast<IUnknown*>(object);
    IShellExtInit* init = nullptr;
    ICopyHookW* hook = nullptr;
    QCOMPARE(unknown->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    QCOMPARE(unknown->QueryInterface(IID_ICopyHookW, reinterpret_cast<void**>(&hook)), S_OK);
    // Asked for IUnknown or IShellExtInit, CreateInstance returns the pointer of the IShellExtInit
    // table; asked for ICopyHookW, the pointer of the copy hook's table.
    QCOMPARE(static_cast<void*>(init) == object, firstTable);
    QCOMPARE(static_cast<void*>(hook) == object, !firstTable);
    IUnknown* identity = nullptr;
    QCOMPARE(hook->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // COM identity: IUnknown from any interface is the same pointer, here the IShellExtInit one.
    QCOMPARE(static_cast<void*>(identity), static_cast<void*>(init));
    identity->Release();
    hook->Release();
    init->Release();
    // Still S_FALSE while unknown holds the object's first reference.
    QCOMPARE(m_library.canUnloadNow(), S_FALSE);
    unknown->Release();
}

void TestNoxShellExt::aggregationRefused()
{
    IClassFactory* factory = nullptr;
    QCOMPARE(m_library.getClassObject(kNoxShellExtClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    OuterObject outer;
    void* object = reinterpret_cast<void*>(0x1);
    // Any outer object is refused with CLASS_E_NOAGGREGATION and the out pointer cleared.
    QCOMPARE(factory->CreateInstance(&outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    QCOMPARE(object, nullptr);
    // Accepted, yet cleanup still expects S_OK from DllCanUnloadNow, so a server lock left on does
    // not keep the library loaded.
    QCOMPARE(factory->LockServer(TRUE), S_OK);
    factory->Release();
}

void TestNoxShellExt::nullOutPointers()
{
    // Null out pointers are refused with E_POINTER at each level: GetClassObject, CreateInstance
    // and QueryInterface.
    QCOMPARE(m_library.getClassObject(kNoxShellExtClsid, IID_IClassFactory, nullptr), E_POINTER);
    IClassFactory* factory = nullptr;
    QCOMPARE(m_library.getClassObject(kNoxShellExtClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    QCOMPARE(factory->CreateInstance(nullptr, IID_ICopyHookW, nullptr), E_POINTER);
    QCOMPARE(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    ICopyHookW* hook = nullptr;
    QCOMPARE(factory->CreateInstance(nullptr, IID_ICopyHookW, reinterpret_cast<void**>(&hook)), S_OK);
    QCOMPARE(hook->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // The shell never passes null paths, but nothing is read through one.
    QCOMPARE(hook->CopyCallback(nullptr, FO_COPY, 0, nullptr, 0, nullptr, 0), UINT(IDYES));
    hook->Release();
    factory->Release();
}

void TestNoxShellExt::canUnloadFollowsLiveObjects()
{
    QCOMPARE(m_library.canUnloadNow(), S_OK);
    IClassFactory* factory = nullptr;
    QCOMPARE(m_library.getClassObject(kNoxShellExtClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    QCOMPARE(m_library.canUnloadNow(), S_FALSE);
    IShellExtInit* init = nullptr;
    QCOMPARE(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    // AddRef then two Releases: the factory's count goes 1, 2, 1, 0.
    factory->AddRef();
    factory->Release();
    factory->Release();
    // The factory is gone, the hook object still lives.
    QCOMPARE(m_library.canUnloadNow(), S_FALSE);
    // The same pairing on the hook object must not free it early.
    init->AddRef();
    init->Release();
    QCOMPARE(m_library.canUnloadNow(), S_FALSE);
    init->Release();
    // Only after the last reference of the last object does the library report that it can unload.
    QCOMPARE(m_library.canUnloadNow(), S_OK);
}

void TestNoxShellExt::initializeHoldsOneDataObject()
{
    IClassFactory* factory = nullptr;
    QCOMPARE(m_library.getClassObject(kNoxShellExtClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IShellExtInit* init = nullptr;
    QCOMPARE(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    factory->Release();

    CountingDataObject first;
    CountingDataObject second;
    // Initialize takes a reference on the data object it is given: first goes from 1 to 2.
    QCOMPARE(init->Initialize(nullptr, &first, nullptr), S_OK);
    QCOMPARE(first.refs, 2u);
    // A second Initialize lets go of the first data object before holding the new one.
    QCOMPARE(init->Initialize(nullptr, &second, nullptr), S_OK);
    QCOMPARE(first.refs, 1u);
    QCOMPARE(second.refs, 2u);
    // A null data object drops the one held and holds nothing.
    QCOMPARE(init->Initialize(nullptr, nullptr, nullptr), S_OK);
    QCOMPARE(second.refs, 1u);
    // first is held again, at 2, and the hook object releases it when it goes, back to 1.
    QCOMPARE(init->Initialize(nullptr, &first, nullptr), S_OK);
    // The object gives back what it holds when it goes.
    init->Release();
    QCOMPARE(first.refs, 1u);
}

void TestNoxShellExt::copyCallback_data()
{
    // mark and state are the block's first two bytes and armedPath the UTF-16 path after them;
    // result is the callback's answer, and stateAfter and pathAfter are what the block must hold
    // after that one callback.
    QTest::addColumn<int>("mark");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("armedPath");
    QTest::addColumn<uint>("operation");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<uint>("result");
    QTest::addColumn<int>("stateAfter");
    QTest::addColumn<QString>("pathAfter");

    const uint yes = IDYES;
    const uint no = IDNO;
    const QString otherPlaceholder = QStringLiteral("C:\\Temp\\NoxDnD-重启系统后支持拖拽下载");
    // The armed case: state 1 and a source equal to the armed path; the hook answers IDNO, sets
    // state 2 and puts the destination where the armed path was.
    QTest::newRow("armed placeholder copied")
        << 2 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << no << 2 << kDropped;
    QTest::newRow("armed placeholder moved")
        << 2 << 1 << kPlaceholder << uint(FO_MOVE) << kPlaceholder << kDropped << no << 2 << kDropped;
    // Differs from the armed path only in letter case, with NoxDnD- kept as written, and still
    // counts as the armed placeholder.
    QTest::newRow("source differs in case only")
        << 2 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder.toUpper().replace("NOXDND-", "NoxDnD-") << kDropped
        << no << 2 << kDropped;
    // Mark 5 is accepted like mark 2; the mark byte itself is left as it was (copyCallback checks
    // it).
    QTest::newRow("later format mark") << 5 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << no << 2
                                       << kDropped;
    // A placeholder name in another folder: IDYES and state 3, with the armed path left in place.
    QTest::newRow("stale placeholder of another drag")
        << 2 << 1 << kPlaceholder << uint(FO_COPY) << otherPlaceholder << kDropped << yes << 3 << kPlaceholder;
    // Not a placeholder at all: IDYES and the block untouched.
    QTest::newRow("ordinary folder") << 2 << 1 << kPlaceholder << uint(FO_COPY) << QStringLiteral("C:\\Temp\\fotos")
                                     << kDropped << yes << 1 << kPlaceholder;
    // A name starting with the prefix in other case is not taken for a placeholder: state stays 1,
    // where the stale case above gets 3.
    QTest::newRow("prefix in other case")
        << 2 << 1 << kPlaceholder << uint(FO_COPY) << QStringLiteral("C:\\Temp\\noxdnd-x") << kDropped << yes << 1
        << kPlaceholder;
    // A source without a folder part is not handled, even though it equals the armed path.
    QTest::newRow("no folder in the source")
        << 2 << 1 << QStringLiteral("NoxDnD-x") << uint(FO_COPY) << QStringLiteral("NoxDnD-x") << kDropped << yes << 1
        << QStringLiteral("NoxDnD-x");
    // Of the four operations tried, only copy and move take the drop.
    QTest::newRow("delete") << 2 << 1 << kPlaceholder << uint(FO_DELETE) << kPlaceholder << kDropped << yes << 1
                            << kPlaceholder;
    QTest::newRow("rename") << 2 << 1 << kPlaceholder << uint(FO_RENAME) << kPlaceholder << kDropped << yes << 1
                            << kPlaceholder;
    // Mark 1 is refused, so the block is left as it was.
    QTest::newRow("old format mark") << 1 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << yes << 1
                                     << kPlaceholder;
    // 0x82 would be negative as a signed byte; it is refused, not taken as a later mark.
    QTest::newRow("negative format mark")
        << 0x82 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << yes << 1 << kPlaceholder;
    // States 0, 2 and 3 are not armed, and the block stays exactly as it was.
    QTest::newRow("not armed") << 2 << 0 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << yes << 0
                               << kPlaceholder;
    QTest::newRow("left in state 2 by an earlier drop")
        << 2 << 2 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << yes << 2 << kPlaceholder;
    QTest::newRow("left in state 3") << 2 << 3 << kPlaceholder << uint(FO_COPY) << kPlaceholder << kDropped << yes << 3
                                     << kPlaceholder;

    // Lengths at the block's end: the path field holds 32766 units, the last unit stays 0.
    const QString folder = QStringLiteral("C:\\") + QString(32766 - 3, QLatin1Char('d'));
    // folder is 3 + 32763 = 32766 units, the most the field takes, and it is written whole.
    QTest::newRow("destination of 32766 units")
        << 2 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder << folder << no << 2 << folder;
    // One unit more would leave no room for its 0 unit, so the hook refuses it rather than cutting
    // it, and the block stays armed.
    QTest::newRow("destination of 32767 units is not cut")
        << 2 << 1 << kPlaceholder << uint(FO_COPY) << kPlaceholder << folder + "d" << yes << 1 << kPlaceholder;
    // Also 32766 units: 3, then 32755, then 8 for the backslash and NoxDnD-.
    const QString longPlaceholder =
        QStringLiteral("C:\\") + QString(32766 - 3 - 8, QLatin1Char('t')) + QStringLiteral("\\NoxDnD-");
    QTest::newRow("armed path of 32766 units")
        << 2 << 1 << longPlaceholder << uint(FO_COPY) << longPlaceholder << kDropped << no << 2 << kDropped;
    // One more unit fills the field up to the block's end with no 0 unit after it; the hook does
    // not accept such an armed path, and path() reads it back up to the end.
    const QString unterminated = longPlaceholder + QStringLiteral("x");
    QTest::newRow("armed path without its 0 unit")
        << 2 << 1 << unterminated << uint(FO_COPY) << longPlaceholder << kDropped << yes << 1 << unterminated;
}

void TestNoxShellExt::copyCallback()
{
    QFETCH(int, mark);
    QFETCH(int, state);
    QFETCH(QString, armedPath);
    QFETCH(uint, operation);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(uint, result);
    QFETCH(int, stateAfter);
    QFETCH(QString, pathAfter);

    // write clears the whole block first, so nothing of the previous row remains.
    m_block.write(quint8(mark), quint8(state), armedPath);
    ICopyHookW* hook = m_library.createCopyHook();
    QVERIFY(hook);
    const UINT answer = hook->CopyCallback(nullptr, operation, 0, wide(source), FILE_ATTRIBUTE_DIRECTORY,
                                           wide(destination), FILE_ATTRIBUTE_DIRECTORY);
    hook->Release();
    QCOMPARE(answer, UINT(result));
    // The mark byte is only read by the hook.
    QCOMPARE(int(m_block.mark()), mark);
    QCOMPARE(int(m_block.state()), stateAfter);
    QCOMPARE(m_block.path(), pathAfter);
    // The check starts past the destination and its 0 unit, for a 10-unit destination at byte 2 +
    // 2 × 11 = 24, so any longer armed path must have been cleared behind it.
    if (answer == UINT(IDNO)) {
        // Nothing of the placeholder's path is left behind the destination.
        for (int offset = 2 + 2 * (destination.size() + 1); offset < NoxHandOverBlock::kSize; ++offset)
            QVERIFY2(m_block.bytes()[offset] == 0, qPrintable(QString::number(offset)));
    }
}

void TestNoxShellExt::noBlockPassesThrough()
{
    // With the block closed its name is gone, so the hook finds no block and lets the shell copy.
    m_block.close();
    ICopyHookW* hook = m_library.createCopyHook();
    QVERIFY(hook);
    QCOMPARE(hook->CopyCallback(nullptr, FO_COPY, 0, wide(kPlaceholder), 0, wide(kDropped), 0), UINT(IDYES));
    hook->Release();
}

void TestNoxShellExt::blockSmallerThanItsSizePassesThrough()
{
    m_block.close();
    const QByteArray name = QByteArray("/") + NoxHandOverBlock::kName;
    // O_EXCL: this must be a new object, since the fixture's close has removed the name.
    const int fd = shm_open(name.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    // Only 4096 bytes, well short of kSize; the hook must still answer IDYES for it.
    QVERIFY(ftruncate(fd, 4096) == 0);
    ICopyHookW* hook = m_library.createCopyHook();
    QVERIFY(hook);
    QCOMPARE(hook->CopyCallback(nullptr, FO_COPY, 0, wide(kPlaceholder), 0, wide(kDropped), 0), UINT(IDYES));
    hook->Release();
    ::close(fd);
    // Removes the name this test made.
    shm_unlink(name.constData());
}

void TestNoxShellExt::secondCallbackWithinDebounceIsPassed()
{
    const QString ordinary = QStringLiteral("C:\\Temp\\fotos");
    bool seenWithinWindow = false;
    // The window is 100 ms; a run stalled past it between the two calls proves nothing and
    // is tried again with a fresh object.
    for (int attempt = 0; attempt < 5 && !seenWithinWindow; ++attempt) {
        ICopyHookW* hook = m_library.createCopyHook();
        QVERIFY(hook);
        m_block.write(2, 1, kPlaceholder);
        QElapsedTimer between;
        between.start();
        // Any copy is a handled callback, a placeholder or not.
        const UINT first = hook->CopyCallback(nullptr, FO_COPY, 0, wide(ordinary), 0, wide(kDropped), 0);
        // Inside the window even the armed placeholder is passed to the shell, and the block stays
        // in state 1.
        const UINT second = hook->CopyCallback(nullptr, FO_COPY, 0, wide(kPlaceholder), 0, wide(kDropped), 0);
        // 90 ms leaves room below the 100 ms window for the calls themselves.
        if (between.elapsed() < 90) {
            seenWithinWindow = true;
            QCOMPARE(first, UINT(IDYES));
            QCOMPARE(second, UINT(IDYES));
            QCOMPARE(int(m_block.state()), 1);
            QCOMPARE(m_block.path(), kPlaceholder);
            // Past the window, the same drop is taken.
            QTRY_VERIFY_WITH_TIMEOUT(between.elapsed() > 110, 1000);
            // More than 110 ms after the first call the window has closed, so the same hook now
            // takes the drop: IDNO and state 2.
            QCOMPARE(hook->CopyCallback(nullptr, FO_COPY, 0, wide(kPlaceholder), 0, wide(kDropped), 0), UINT(IDNO));
            QCOMPARE(int(m_block.state()), 2);
        }
        // Released in every try, so the next try starts with a fresh hook object.
        hook->Release();
    }
    QVERIFY2(seenWithinWindow, "two calls never came within 100 ms of each other");
}

void TestNoxShellExt::registration()
{
    // With the machine root writable, registration goes there only.
    QCOMPARE(m_library.registerServer(), S_OK);

    const HKEY root = HKEY_LOCAL_MACHINE;
    // Default values are read with a null name; each REG_SZ has to include its terminating 0 unit,
    // as stringData builds it.
    QCOMPARE(readValue(root, kClassKey, QString()), qMakePair(DWORD(REG_SZ), stringData("NoxDisk Shell Extension")));
    // InProcServer32 holds the library's path as it was loaded.
    QCOMPARE(readValue(root, kClassKey + "\\InProcServer32", QString()),
             qMakePair(DWORD(REG_SZ), stringData(m_libraryPath)));
    QCOMPARE(readValue(root, kClassKey + "\\InProcServer32", "ThreadingModel"),
             qMakePair(DWORD(REG_SZ), stringData("Apartment")));
    QCOMPARE(readValue(root, kHandlerKey, QString()),
             qMakePair(DWORD(REG_SZ), stringData("{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}")));
    const DWORD one = 1;
    // Enable is a REG_DWORD of 1, compared as its four bytes in the machine's byte order.
    QCOMPARE(readValue(root, "Software\\NoxDisk\\Shellext", "Enable"),
             qMakePair(DWORD(REG_DWORD), QByteArray(reinterpret_cast<const char*>(&one), 4)));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, kClassKey));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, "Software\\NoxDisk"));

    // Registering again changes nothing.
    QCOMPARE(m_library.registerServer(), S_OK);
    QCOMPARE(readValue(root, kHandlerKey, QString()).second, stringData("{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}"));

    QCOMPARE(m_library.unregisterServer(), S_OK);
    // Unregistering removes the extension's own keys only: shared parents such as CopyHookHandlers
    // and CLSID stay, while Software\NoxDisk goes when nothing else is in it.
    QVERIFY(!keyExists(root, kClassKey));
    QVERIFY(!keyExists(root, kHandlerKey));
    QVERIFY(keyExists(root, "Software\\Classes\\directory\\shellex\\CopyHookHandlers"));
    QVERIFY(!keyExists(root, "Software\\NoxDisk"));
    QVERIFY(keyExists(root, "Software\\Classes\\CLSID"));
}

void TestNoxShellExt::registrationFallsBackToCurrentUser()
{
    // The machine root now refuses writes, so registration falls back to the user root and still
    // reports S_OK.
    qputenv("NOXSHELLEXT_HKLM_READONLY", "1");
    QCOMPARE(m_library.registerServer(), S_OK);
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, kClassKey));
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, "Software\\NoxDisk"));
    QCOMPARE(readValue(HKEY_CURRENT_USER, kClassKey + "\\InProcServer32", QString()).second, stringData(m_libraryPath));
    QCOMPARE(readValue(HKEY_CURRENT_USER, kHandlerKey, QString()).second,
             stringData("{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}"));
    QCOMPARE(readValue(HKEY_CURRENT_USER, "Software\\NoxDisk\\Shellext", "Enable").first, DWORD(REG_DWORD));

    // The machine root still refuses; the user's entries are removed all the same.
    QCOMPARE(m_library.unregisterServer(), S_OK);
    QVERIFY(!keyExists(HKEY_CURRENT_USER, kClassKey));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, "Software\\NoxDisk"));
}

void TestNoxShellExt::registrationFailsWithoutAnyRoot()
{
    // With no registry folder named there is no root at all, and both calls report
    // SELFREG_E_CLASS.
    qunsetenv("NOXSHELLEXT_REGISTRY_DIR");
    QCOMPARE(m_library.registerServer(), SELFREG_E_CLASS);
    QCOMPARE(m_library.unregisterServer(), SELFREG_E_CLASS);
}

void TestNoxShellExt::registrationRefusesCutModulePath()
{
    // A copy of the library in a folder so deep that its path passes 260 units.
    QTemporaryDir deep;
    QString folder = deep.path();
    // Adds 22-unit pieces until the folder passes 300 units, so the copy's full path is longer
    // than 260.
    while (folder.size() < 300)
        folder += QStringLiteral("/folder-of-some-length");
    QVERIFY(QDir().mkpath(folder));
    const QString copy = folder + QStringLiteral("/libnoxshellext.so");
    QVERIFY(QFile::copy(m_libraryPath, copy));
    {
        NoxShellExtLibrary library;
        QVERIFY2(library.load(copy), dlerror());
        // The copy's registration is refused; the copy is unloaded when library goes out of scope.
        QCOMPARE(library.registerServer(), SELFREG_E_CLASS);
    }
    // Nothing was written to either root on refusal.
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, kClassKey));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, kClassKey));
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, "Software\\NoxDisk"));
}

void TestNoxShellExt::unregistrationKeepsOtherSettings_data()
{
    QTest::addColumn<QString>("otherKey");
    QTest::addColumn<QString>("otherValue");
    QTest::addColumn<bool>("productKept");
    QTest::addColumn<bool>("shellextKept");

    // otherKey and otherValue name a setting that is not the extension's, or none; productKept and
    // shellextKept say which keys unregistration must leave.
    QTest::newRow("nothing else") << QString() << QString() << false << false;
    QTest::newRow("value beside") << "Software\\NoxDisk"
                                  << "InstallDir" << true << false;
    QTest::newRow("key beside") << "Software\\NoxDisk\\Updates"
                                << "Channel" << true << false;
    // A value beside Enable keeps the Shellext key itself; only Enable goes.
    QTest::newRow("value inside") << "Software\\NoxDisk\\Shellext"
                                  << "Verbose" << true << true;
}

void TestNoxShellExt::unregistrationKeepsOtherSettings()
{
    QFETCH(QString, otherKey);
    QFETCH(QString, otherValue);
    QFETCH(bool, productKept);
    QFETCH(bool, shellextKept);

    QCOMPARE(m_library.registerServer(), S_OK);
    const HKEY root = HKEY_LOCAL_MACHINE;
    // Another copy hook of someone else stays.
    QVERIFY(writeValue(root, "Software\\Classes\\directory\\shellex\\CopyHookHandlers\\Other", QString(), "{x}"));
    if (!otherKey.isEmpty())
        QVERIFY(writeValue(root, otherKey, otherValue, "kept"));

    QCOMPARE(m_library.unregisterServer(), S_OK);
    QVERIFY(!keyExists(root, kClassKey));
    QVERIFY(!keyExists(root, kHandlerKey));
    QVERIFY(keyExists(root, "Software\\Classes\\directory\\shellex\\CopyHookHandlers\\Other"));
    // Enable is gone in every row.
    QCOMPARE(readValue(root, "Software\\NoxDisk\\Shellext", "Enable").first, DWORD(REG_NONE));
    QCOMPARE(keyExists(root, "Software\\NoxDisk"), productKept);
    QCOMPARE(keyExists(root, "Software\\NoxDisk\\Shellext"), shellextKept);
    if (!otherKey.isEmpty())
        QCOMPARE(readValue(root, otherKey, otherValue).second, stringData("kept"));
}

void TestNoxShellExt::unregistrationOfNothingFails()
{
    // Nothing was registered in this test's empty registry, so there is nothing to remove and the
    // call fails.
    QCOMPARE(m_library.unregisterServer(), SELFREG_E_CLASS);
}

QTEST_GUILESS_MAIN(TestNoxShellExt)
#include "tst_noxshellext.moc"
