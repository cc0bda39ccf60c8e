/*
 * Supplies the Windows names, integer widths, status and registry constants, the GUID type and the
 * COM interface shapes the extension is written against, and declares the process, text, mapping,
 * registry and shell calls it makes. Shared code includes ShellExtSystem.h on both builds and sees
 * the same names either way. GUIDs are compared field by field, and the interfaces are pure
 * virtual structs whose declaration order fixes their table slots.
 */
#pragma once

// Linux build: our own declarations of the few Windows types and calls the extension uses,
// with the same names, values and calling rules. WCHAR is a 16-bit unit here as on Windows,
// so the hand-over block keeps its UTF-16 layout.

#include <cstddef>
#include <cstdint>

// Pasting u makes SX_W("x") a char16_t literal, which matches WCHAR here.
#define SX_W(s) u##s

#define WINAPI
#define STDMETHODCALLTYPE
// extern "C" keeps exported names unmangled, and default visibility keeps them exported even when
// the rest of the library is built hidden.
#define SX_EXPORT extern "C" __attribute__((visibility("default")))
#define STDAPI SX_EXPORT HRESULT
#define STDAPI_(type) SX_EXPORT type

typedef int BOOL;
typedef unsigned char BYTE;
// Fixed widths are used because long is 64 bits on 64-bit Linux, while DWORD, ULONG and LONG must
// stay 32 bits.
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
// HRESULT is signed, so codes with the top bit set are negative and SUCCEEDED and FAILED only test
// the sign.
typedef LONG HRESULT;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef size_t SIZE_T;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
// Distinct incomplete struct types keep handles of different kinds from converting into one
// another.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__* HWND;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct ITEMIDLIST__ ITEMIDLIST;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* LPCITEMIDLIST;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// 0x80004002 cast to a 32-bit LONG is negative, so FAILED(E_NOINTERFACE) is true. S_FALSE is 1 and
// counts as success.
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define SELFREG_E_CLASS ((HRESULT)0x80040201)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L

#define IDYES 6
#define IDNO 7

#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004

#define FILE_ATTRIBUTE_DIRECTORY 0x00000010

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

// Root keys are fixed pointer values rather than real objects, so they can be recognised by value.
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002)
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_NONE 0
#define REG_SZ 1
#define REG_DWORD 4
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000

// These are the results of CompareStringOrdinal; 0 is left for failure.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

// Field sizes 4+2+2+8 add up to 16 bytes with no padding, so structures that embed a GUID keep a
// fixed layout.
struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Two GUIDs are equal only when all 16 bytes match, checked field by field.
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}
inline bool IsEqualIID(REFIID a, REFIID b)
{
    return IsEqualGUID(a, b);
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b)
{
    return IsEqualGUID(a, b);
}

// Derived interfaces add methods after these three, so the declaration order fixes each method's
// slot in the virtual table.
struct IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

// The extension only holds the data object; none of its own methods are called.
struct IDataObject : IUnknown
{
};

struct IShellExtInit : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* dataObject, HKEY progId) = 0;
};

struct ICopyHookW : IUnknown
{
    virtual UINT STDMETHODCALLTYPE CopyCallback(HWND window, UINT operation, UINT flags, PCWSTR source,
                                                DWORD sourceAttributes, PCWSTR destination,
                                                DWORD destinationAttributes) = 0;
};

// Defined in CompatSystem.cpp.
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IShellExtInit;
extern const IID IID_ICopyHookW;

// Process, memory, clock.
DWORD GetTickCount();
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
LONG InterlockedIncrement(volatile LONG* value);
LONG InterlockedDecrement(volatile LONG* value);
int lstrlenW(LPCWSTR text);
int CompareStringOrdinal(LPCWSTR a, int lengthA, LPCWSTR b, int lengthB, BOOL ignoreCase);

// Named file mappings: POSIX shared memory named "/" + the mapping's name.
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);
BOOL CloseHandle(HANDLE handle);

// Registry: one file per root in the folder named by NOXSHELLEXT_REGISTRY_DIR; with
// NOXSHELLEXT_HKLM_READONLY=1 HKEY_LOCAL_MACHINE refuses every change, as it does for a
// user without administrator rights.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        void* security, PHKEY result, DWORD* disposition);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptor, void* lastWriteTime);
LSTATUS RegCloseKey(HKEY key);

// COM and shell helpers.
int StringFromGUID2(REFIID guid, LPWSTR text, int size);
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

// The module's entry point; the Linux loader glue calls it when the library is loaded.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
