/*
 * Writes three entries into one root: the CLSID key with the DLL path and Apartment threading, a
 * directory CopyHookHandlers key naming that CLSID, and an Enable flag under the product's
 * settings key. registerServer stops at the first root that takes all three. unregisterServer
 * clears both roots and then prunes the product keys that are left empty.
 */
#include "ShellExtRegistration.h"

#include "ShellExtModule.h"

namespace ShellExtRegistration {

namespace {

const WCHAR kClasses[] = SX_W("Software\\Classes");
const WCHAR kClsidKey[] = SX_W("CLSID");
const WCHAR kInProcServer[] = SX_W("InProcServer32");
const WCHAR kHandlersPath[] = SX_W("Software\\Classes\\directory\\shellex\\CopyHookHandlers");
const WCHAR kHandlerKey[] = SX_W("directory\\shellex\\CopyHookHandlers\\NoxDiskCopyHook");
const WCHAR kHandlerName[] = SX_W("NoxDiskCopyHook");
const WCHAR kProductKey[] = SX_W("Software\\NoxDisk");
const WCHAR kSettingsKey[] = SX_W("Software\\NoxDisk\\Shellext");
const WCHAR kEnable[] = SX_W("Enable");
const WCHAR kDescription[] = SX_W("NoxDisk Shell Extension");
const WCHAR kThreadingModel[] = SX_W("ThreadingModel");
const WCHAR kApartment[] = SX_W("Apartment");
constexpr int kGuidChars = 39;

// String data counts its terminating 0 unit.
bool setString(HKEY key, LPCWSTR name, LPCWSTR text)
{
    // lstrlenW counts units without the 0, so one more unit is added; for a 3-unit text that is
    // (3+1)*2 = 8 bytes.
    const DWORD bytes = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(WCHAR));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
}

bool createKey(HKEY parent, LPCWSTR name, HKEY* key)
{
    return RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_READ, nullptr, key,
                           nullptr) == ERROR_SUCCESS;
}

// The class entry: description, the DLL's path and its threading model.
bool writeClass(HKEY root, LPCWSTR clsid, LPCWSTR modulePath)
{
    HKEY classes = nullptr;
    if (RegOpenKeyExW(root, kClasses, 0, KEY_WRITE | KEY_READ, &classes) != ERROR_SUCCESS)
        return false;
    HKEY clsidRoot = nullptr;
    const bool haveClsidRoot = createKey(classes, kClsidKey, &clsidRoot);
    RegCloseKey(classes);
    if (!haveClsidRoot)
        return false;

    bool ok = false;
    HKEY classKey = nullptr;
    if (createKey(clsidRoot, clsid, &classKey)) {
        HKEY server = nullptr;
        // The class key's default value is the description, and the server subkey is created only
        // if that write worked.
        ok = setString(classKey, nullptr, kDescription) && createKey(classKey, kInProcServer, &server);
        if (server) {
            ok = ok && setString(server, nullptr, modulePath) && setString(server, kThreadingModel, kApartment);
            RegCloseKey(server);
        }
        RegCloseKey(classKey);
    }
    RegCloseKey(clsidRoot);
    return ok;
}

bool writeHandler(HKEY root, LPCWSTR clsid)
{
    HKEY classes = nullptr;
    if (RegOpenKeyExW(root, kClasses, 0, KEY_WRITE | KEY_READ, &classes) != ERROR_SUCCESS)
        return false;
    HKEY handler = nullptr;
    // Created from Classes with one relative path, so the directory, shellex and CopyHookHandlers
    // levels appear as needed.
    bool ok = createKey(classes, kHandlerKey, &handler);
    RegCloseKey(classes);
    if (ok) {
        // The handler key's default value is the CLSID string in braces, which ties the handler
        // name to the class entry.
        ok = setString(handler, nullptr, clsid);
        RegCloseKey(handler);
    }
    return ok;
}

bool writeEnable(HKEY root)
{
    HKEY settings = nullptr;
    if (!createKey(root, kSettingsKey, &settings))
        return false;
    const DWORD one = 1;
    const bool ok = RegSetValueExW(settings, kEnable, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)) ==
                    ERROR_SUCCESS;
    RegCloseKey(settings);
    return ok;
}

bool deleteSubKey(HKEY root, LPCWSTR parentPath, LPCWSTR name)
{
    HKEY parent = nullptr;
    if (RegOpenKeyExW(root, parentPath, 0, KEY_WRITE | KEY_READ, &parent) != ERROR_SUCCESS)
        return false;
    // RegDeleteKeyW removes only a key without subkeys, so callers must clear any children first.
    const bool ok = RegDeleteKeyW(parent, name) == ERROR_SUCCESS;
    RegCloseKey(parent);
    return ok;
}

bool deleteClass(HKEY root, LPCWSTR clsid)
{
    HKEY classes = nullptr;
    if (RegOpenKeyExW(root, kClasses, 0, KEY_WRITE | KEY_READ, &classes) != ERROR_SUCCESS)
        return false;
    bool ok = false;
    HKEY clsidRoot = nullptr;
    if (RegOpenKeyExW(classes, kClsidKey, 0, KEY_WRITE | KEY_READ, &clsidRoot) == ERROR_SUCCESS) {
        HKEY classKey = nullptr;
        if (RegOpenKeyExW(clsidRoot, clsid, 0, KEY_WRITE | KEY_READ, &classKey) == ERROR_SUCCESS) {
            // InProcServer32 goes first because the class key cannot be deleted while it has a
            // subkey. Its own result is ignored, and only the class key's deletion decides ok.
            RegDeleteKeyW(classKey, kInProcServer);
            RegCloseKey(classKey);
        }
        ok = RegDeleteKeyW(clsidRoot, clsid) == ERROR_SUCCESS;
        RegCloseKey(clsidRoot);
    }
    RegCloseKey(classes);
    return ok;
}

bool deleteEnable(HKEY root)
{
    HKEY settings = nullptr;
    if (RegOpenKeyExW(root, kSettingsKey, 0, KEY_WRITE | KEY_READ, &settings) != ERROR_SUCCESS)
        return false;
    const bool ok = RegDeleteValueW(settings, kEnable) == ERROR_SUCCESS;
    RegCloseKey(settings);
    return ok;
}

// Deletes the key only when nothing is left in it, so other settings of the product stay.
void deleteIfEmpty(HKEY root, LPCWSTR path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    // Both start at 1, so a query that fails to fill them never reads as empty.
    DWORD subKeys = 1;
    DWORD values = 1;
    const bool empty = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       subKeys == 0 && values == 0;
    RegCloseKey(key);
    if (empty)
        RegDeleteKeyW(root, path);
}

void notifyShell()
{
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

} // namespace

bool registerRoot(HKEY root)
{
    // A braced GUID string is 38 characters, and kGuidChars of 39 adds its terminating 0; one
    // spare unit follows.
    WCHAR clsid[kGuidChars + 1] = {};
    if (StringFromGUID2(ShellExtModule::kClsid, clsid, kGuidChars + 1) == 0)
        return false;
    // A cut-off path would register a DLL the shell cannot find.
    WCHAR modulePath[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(ShellExtModule::instance(), modulePath, MAX_PATH);
    // GetModuleFileNameW returns MAX_PATH when it truncates, so a length of MAX_PATH or more
    // counts as failure, and so does 0.
    if (length == 0 || length >= MAX_PATH)
        return false;

    // Every entry is needed for the shell to load the hook; a root counts only when all landed.
    const bool classWritten = writeClass(root, clsid, modulePath);
    const bool handlerWritten = classWritten && writeHandler(root, clsid);
    const bool ok = handlerWritten && writeEnable(root);
    notifyShell();
    return ok;
}

bool unregisterRoot(HKEY root)
{
    WCHAR clsid[kGuidChars + 1] = {};
    StringFromGUID2(ShellExtModule::kClsid, clsid, kGuidChars + 1);

    // The handler key's result is ignored; ok reflects only whether the class key or the Enable
    // value went away.
    deleteSubKey(root, kHandlersPath, kHandlerName);
    bool ok = deleteClass(root, clsid);
    // deleteEnable sits left of the || so it always runs, even when the class deletion already
    // succeeded.
    ok = deleteEnable(root) || ok;
    // Settings are pruned before the product key, because the product key cannot be empty while
    // the settings key remains under it.
    deleteIfEmpty(root, kSettingsKey);
    deleteIfEmpty(root, kProductKey);
    notifyShell();
    return ok;
}

HRESULT registerServer()
{
    // Short-circuit: the user root is tried only when the machine root failed, so a full machine
    // registration leaves the user root untouched.
    if (registerRoot(HKEY_LOCAL_MACHINE) || registerRoot(HKEY_CURRENT_USER))
        return S_OK;
    return SELFREG_E_CLASS;
}

HRESULT unregisterServer()
{
    // Both roots are tried before the results are combined, so a failure in one does not skip the
    // other.
    const bool machine = unregisterRoot(HKEY_LOCAL_MACHINE);
    const bool user = unregisterRoot(HKEY_CURRENT_USER);
    return machine || user ? S_OK : SELFREG_E_CLASS;
}

} // namespace ShellExtRegistration
