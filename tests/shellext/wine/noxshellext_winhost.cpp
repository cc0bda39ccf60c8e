// Loads noxshellext.dll the way the shell does and checks it under Wine: the class factory
// and the hook object, registration against the registry, and the copy callback against a
// hand-over block made as the client makes it. Prints one line per check; exit code 0 when
// all passed.

// windows.h comes before the others, which build on it.
#include <windows.h>

#include <objbase.h>
#include <olectl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace {

const CLSID kClsid = {0x24c7f2bb, 0x3f48, 0x42eb, {0x9d, 0x6f, 0x81, 0xb7, 0x56, 0xea, 0x15, 0xba}};
const wchar_t kClsidText[] = L"{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}";
const wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}";
const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}\\InProcServer32";
const wchar_t kHandlerKey[] = L"Software\\Classes\\directory\\shellex\\CopyHookHandlers\\NoxDiskCopyHook";
const wchar_t kPlaceholder[] = L"C:\\users\\li\\Temp\\NoxDnD-\x91cd\x542f";
const wchar_t kDropped[] = L"C:\\users\\li\\Desktop\\NoxDnD-\x91cd\x542f";
constexpr DWORD kBlockSize = 65536;

using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
using NoArgsFn = HRESULT(WINAPI*)();

int g_failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s - %s\n", ok ? "ok" : "not ok", what);
    if (!ok)
        ++g_failures;
}

bool keyExists(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The string value exactly as stored: REG_SZ, size counting the terminating 0.
bool stringValueIs(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& expected)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ && size == (expected.size() + 1) * sizeof(wchar_t) &&
           expected == buffer;
}

bool dwordValueIs(HKEY root, const wchar_t* path, const wchar_t* name, DWORD expected)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value == expected;
}

void setString(HKEY root, const wchar_t* path, const wchar_t* name, const wchar_t* text)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   DWORD((wcslen(text) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

struct Dll
{
    HMODULE module = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    NoArgsFn canUnloadNow = nullptr;
    NoArgsFn registerServer = nullptr;
    NoArgsFn unregisterServer = nullptr;
};

ICopyHookW* createHook(const Dll& dll)
{
    IClassFactory* factory = nullptr;
    if (dll.getClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return nullptr;
    ICopyHookW* hook = nullptr;
    factory->CreateInstance(nullptr, IID_ICopyHookW, reinterpret_cast<void**>(&hook));
    factory->Release();
    return hook;
}

void testObjects(const Dll& dll)
{
    check(dll.canUnloadNow() == S_OK, "nothing alive after loading");
    void* object = reinterpret_cast<void*>(1);
    CLSID other = kClsid;
    other.Data1 ^= 1;
    check(dll.getClassObject(other, IID_IClassFactory, &object) == CLASS_E_CLASSNOTAVAILABLE && !object,
          "other class id refused");
    object = reinterpret_cast<void*>(1);
    check(dll.getClassObject(kClsid, IID_IShellExtInit, &object) == E_NOINTERFACE && !object,
          "class object refuses a hook interface");
    check(dll.canUnloadNow() == S_OK, "refused class object leaves nothing alive");

    IClassFactory* factory = nullptr;
    check(dll.getClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK && factory,
          "class factory");
    check(dll.canUnloadNow() == S_FALSE, "factory keeps the DLL");
    object = reinterpret_cast<void*>(1);
    // Any object stands for the outer one; the factory must not touch it.
    check(factory->CreateInstance(factory, IID_IUnknown, &object) == CLASS_E_NOAGGREGATION && !object,
          "aggregation refused");
    IShellExtInit* init = nullptr;
    check(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)) == S_OK && init,
          "hook object through IShellExtInit");
    factory->Release();
    ICopyHookW* hook = nullptr;
    check(init->QueryInterface(IID_ICopyHookW, reinterpret_cast<void**>(&hook)) == S_OK && hook &&
              static_cast<void*>(hook) != static_cast<void*>(init),
          "copy hook is the second table");
    IUnknown* identity = nullptr;
    check(hook->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)) == S_OK &&
              static_cast<void*>(identity) == static_cast<void*>(init),
          "one identity");
    object = reinterpret_cast<void*>(1);
    check(hook->QueryInterface(IID_IClassFactory, &object) == E_NOINTERFACE && !object, "unknown interface refused");
    check(init->Initialize(nullptr, nullptr, nullptr) == S_OK, "Initialize");
    identity->Release();
    hook->Release();
    check(dll.canUnloadNow() == S_FALSE, "hook object keeps the DLL");
    init->Release();
    check(dll.canUnloadNow() == S_OK, "DLL may go once everything is released");
}

void testRegistration(const Dll& dll)
{
    wchar_t modulePath[MAX_PATH] = {};
    GetModuleFileNameW(dll.module, modulePath, MAX_PATH);

    check(dll.registerServer() == S_OK, "DllRegisterServer");
    const HKEY root = HKEY_LOCAL_MACHINE;
    check(stringValueIs(root, kClassKey, nullptr, L"NoxDisk Shell Extension"), "class description");
    check(stringValueIs(root, kServerKey, nullptr, modulePath), "InProcServer32 names the DLL");
    check(stringValueIs(root, kServerKey, L"ThreadingModel", L"Apartment"), "threading model");
    check(stringValueIs(root, kHandlerKey, nullptr, kClsidText), "copy hook handler");
    check(dwordValueIs(root, L"Software\\NoxDisk\\Shellext", L"Enable", 1), "Enable = 1");

    // Something else of the product stays through unregistration.
    setString(root, L"Software\\NoxDisk", L"InstallDir", L"C:\\NoxDisk");
    check(dll.unregisterServer() == S_OK, "DllUnregisterServer");
    check(!keyExists(root, kClassKey), "class removed");
    check(!keyExists(root, kHandlerKey), "handler removed");
    check(keyExists(root, L"Software\\Classes\\directory\\shellex\\CopyHookHandlers"), "handler list kept");
    check(!keyExists(root, L"Software\\NoxDisk\\Shellext"), "empty Shellext removed");
    check(stringValueIs(root, L"Software\\NoxDisk", L"InstallDir", L"C:\\NoxDisk"), "Software\\NoxDisk kept");

    HKEY product = nullptr;
    RegOpenKeyExW(root, L"Software\\NoxDisk", 0, KEY_ALL_ACCESS, &product);
    RegDeleteValueW(product, L"InstallDir");
    RegCloseKey(product);
    check(dll.registerServer() == S_OK && dll.unregisterServer() == S_OK, "register and unregister again");
    check(!keyExists(root, L"Software\\NoxDisk"), "empty Software\\NoxDisk removed");
    check(dll.unregisterServer() == SELFREG_E_CLASS, "unregistering nothing fails");
}

// Wine grants every registry write, so the machine root is swapped for an empty key of the
// user's, where "Software\\Classes" cannot be opened: the registration must land in the user's root.
void testFallbackToCurrentUser(const Dll& dll)
{
    const wchar_t* standIn = L"Software\\NoxDiskTestEmptyMachine";
    // Every Windows user has "Software\\Classes"; a fresh Wine prefix does not.
    HKEY userClasses = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_READ, nullptr, &userClasses, nullptr);
    RegCloseKey(userClasses);
    HKEY empty = nullptr;
    check(RegCreateKeyExW(HKEY_CURRENT_USER, standIn, 0, nullptr, 0, KEY_READ, nullptr, &empty, nullptr) ==
                  ERROR_SUCCESS &&
              RegOverridePredefKey(HKEY_LOCAL_MACHINE, empty) == ERROR_SUCCESS,
          "machine root replaced");
    RegCloseKey(empty);

    check(dll.registerServer() == S_OK, "DllRegisterServer without the machine root");
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    const HKEY user = HKEY_CURRENT_USER;
    check(!keyExists(HKEY_LOCAL_MACHINE, kClassKey), "nothing under HKEY_LOCAL_MACHINE");
    check(stringValueIs(user, kClassKey, nullptr, L"NoxDisk Shell Extension") &&
              stringValueIs(user, kHandlerKey, nullptr, kClsidText) &&
              dwordValueIs(user, L"Software\\NoxDisk\\Shellext", L"Enable", 1),
          "registered under HKEY_CURRENT_USER");
    check(dll.unregisterServer() == S_OK, "DllUnregisterServer of the user's entries");
    check(!keyExists(user, kClassKey) && !keyExists(user, kHandlerKey) && !keyExists(user, L"Software\\NoxDisk"),
          "user's entries removed");
    RegDeleteKeyW(HKEY_CURRENT_USER, standIn);
}

struct Block
{
    HANDLE mapping = nullptr;
    BYTE* view = nullptr;

    bool create()
    {
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockSize,
                                     L"NoxDiskDragDropExtMapping");
        if (!mapping)
            return false;
        view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kBlockSize));
        return view != nullptr;
    }
    void close()
    {
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
        view = nullptr;
        mapping = nullptr;
    }
    // As the client arms it: 0x0102, then the path with its 0 unit.
    void arm(const std::wstring& path)
    {
        ZeroMemory(view, kBlockSize);
        *reinterpret_cast<WORD*>(view) = 0x0102;
        memcpy(view + 2, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    }
    BYTE state() const { return view[1]; }
    std::wstring path() const
    {
        const wchar_t* text = reinterpret_cast<const wchar_t*>(view + 2);
        size_t n = 0;
        while (n < (kBlockSize - 2) / 2 && text[n])
            ++n;
        return std::wstring(text, n);
    }
};

UINT callback(const Dll& dll, UINT operation, const std::wstring& source, const std::wstring& destination)
{
    ICopyHookW* hook = createHook(dll);
    if (!hook)
        return 0;
    const UINT result = hook->CopyCallback(nullptr, operation, 0, source.c_str(), FILE_ATTRIBUTE_DIRECTORY,
                                           destination.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    hook->Release();
    return result;
}

void testCopyCallback(const Dll& dll)
{
    check(callback(dll, FO_COPY, kPlaceholder, kDropped) == IDYES, "no block: the shell copies");

    Block block;
    check(block.create(), "block created as the client does");
    block.arm(kPlaceholder);
    check(callback(dll, FO_COPY, kPlaceholder, kDropped) == IDNO && block.state() == 2 && block.path() == kDropped,
          "armed placeholder dropped: IDNO, state 2, destination");
    block.arm(kPlaceholder);
    check(callback(dll, FO_MOVE, kPlaceholder, kDropped) == IDNO && block.state() == 2, "move as well");

    block.arm(kPlaceholder);
    check(callback(dll, FO_COPY, L"C:\\Temp\\NoxDnD-old", kDropped) == IDYES && block.state() == 3 &&
              block.path() == kPlaceholder,
          "stale placeholder: IDYES, state 3");
    block.arm(kPlaceholder);
    check(callback(dll, FO_DELETE, kPlaceholder, kDropped) == IDYES && block.state() == 1, "delete passes");
    check(callback(dll, FO_RENAME, kPlaceholder, kDropped) == IDYES && block.state() == 1, "rename passes");
    check(callback(dll, FO_COPY, L"C:\\Temp\\fotos", kDropped) == IDYES && block.state() == 1,
          "ordinary folder passes");
    block.view[1] = 2;
    check(callback(dll, FO_COPY, kPlaceholder, kDropped) == IDYES && block.path() == kPlaceholder,
          "block in state 2 left alone");

    // 32766 units fit before the block's last unit; one more is not cut but refused.
    const std::wstring longest = L"C:\\" + std::wstring(32766 - 3, L'd');
    block.arm(kPlaceholder);
    check(callback(dll, FO_COPY, kPlaceholder, longest) == IDNO && block.path() == longest &&
              *reinterpret_cast<WORD*>(block.view + kBlockSize - 2) == 0,
          "destination of 32766 units");
    block.arm(kPlaceholder);
    check(callback(dll, FO_COPY, kPlaceholder, longest + L"d") == IDYES && block.state() == 1 &&
              block.path() == kPlaceholder,
          "destination of 32767 units refused");

    // Debounce: a second handled callback within 100 ms is passed through.
    bool within = false;
    for (int attempt = 0; attempt < 5 && !within; ++attempt) {
        block.arm(kPlaceholder);
        ICopyHookW* hook = createHook(dll);
        const DWORD start = GetTickCount();
        hook->CopyCallback(nullptr, FO_COPY, 0, L"C:\\Temp\\fotos", 0, kDropped, 0);
        const UINT second = hook->CopyCallback(nullptr, FO_COPY, 0, kPlaceholder, 0, kDropped, 0);
        if (GetTickCount() - start < 90) {
            within = true;
            check(second == IDYES && block.state() == 1, "second callback within 100 ms passes");
            while (GetTickCount() - start <= 110)
                Sleep(5);
            check(hook->CopyCallback(nullptr, FO_COPY, 0, kPlaceholder, 0, kDropped, 0) == IDNO,
                  "after 100 ms the drop is taken");
        }
        hook->Release();
    }
    check(within, "two callbacks within 100 ms");
    block.close();
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: noxshellext_winhost <path of noxshellext.dll>\n");
        return 2;
    }
    Dll dll;
    dll.module = LoadLibraryW(argv[1]);
    check(dll.module != nullptr, "LoadLibrary");
    if (!dll.module)
        return 1;
    dll.getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(dll.module, "DllGetClassObject"));
    dll.canUnloadNow = reinterpret_cast<NoArgsFn>(GetProcAddress(dll.module, "DllCanUnloadNow"));
    dll.registerServer = reinterpret_cast<NoArgsFn>(GetProcAddress(dll.module, "DllRegisterServer"));
    dll.unregisterServer = reinterpret_cast<NoArgsFn>(GetProcAddress(dll.module, "DllUnregisterServer"));
    check(dll.getClassObject && dll.canUnloadNow && dll.registerServer && dll.unregisterServer, "four exports");
    if (g_failures)
        return 1;

    testObjects(dll);
    testRegistration(dll);
    testFallbackToCurrentUser(dll);
    testCopyCallback(dll);
    std::printf("%d failed\n", g_failures);
    FreeLibrary(dll.module);
    return g_failures ? 1 : 0;
}
