#include "CShellExt.h"

#include "ShellExtModule.h"

namespace {

using namespace ShellExtModule;

bool isPlaceholder(PCWSTR source)
{
    // The last component; "/" counts too, it never appears in a Windows name.
    PCWSTR name = nullptr;
    for (PCWSTR p = source; *p; ++p) {
        if (*p == SX_W('\\') || *p == SX_W('/'))
            name = p + 1;
    }
    if (!name)
        return false;
    for (int i = 0; kPlaceholderPrefix[i]; ++i) {
        if (name[i] != kPlaceholderPrefix[i])
            return false;
    }
    return true;
}

// Acts on a mapped block; the client's side is read only up to the block's last unit.
UINT handOver(BYTE* block, PCWSTR source, PCWSTR destination)
{
    const signed char mark = static_cast<signed char>(block[0]);
    if (mark < kFormatMark || block[1] != kStateArmed)
        return IDYES;

    WCHAR* path = reinterpret_cast<WCHAR*>(block + kPathOffset);
    // An armed path must end inside the block (at the latest in its last unit); one without
    // its 0 unit is not trusted.
    DWORD stored = 0;
    while (stored <= kMaxPathUnits && path[stored])
        ++stored;
    if (stored > kMaxPathUnits)
        return IDYES;
    *reinterpret_cast<WCHAR*>(block + kLastUnitOffset) = 0;

    if (CompareStringOrdinal(path, -1, source, -1, TRUE) != CSTR_EQUAL) {
        block[1] = kStateOtherSource;
        return IDYES;
    }

    // A destination that does not fit would reach the client cut short, and the download
    // would land in a folder nobody chose: leave the block armed and let the shell copy.
    const int length = lstrlenW(destination);
    if (length < 0 || static_cast<DWORD>(length) > kMaxPathUnits)
        return IDYES;

    block[1] = kStateDropped;
    DWORD i = 0;
    for (; i < static_cast<DWORD>(length); ++i)
        path[i] = destination[i];
    for (; i < kMaxPathUnits; ++i)
        path[i] = 0;
    *reinterpret_cast<WCHAR*>(block + kLastUnitOffset) = 0;
    return IDNO;
}

} // namespace

void* CShellExt::operator new(size_t bytes) noexcept
{
    return ShellExtModule::allocate(bytes);
}

void CShellExt::operator delete(void* memory) noexcept
{
    ShellExtModule::release(memory);
}

CShellExt::CShellExt()
{
    ShellExtModule::objectCreated();
}

CShellExt::~CShellExt()
{
    if (m_dataObject)
        m_dataObject->Release();
    ShellExtModule::objectDestroyed();
}

HRESULT CShellExt::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!ShellExtModule::isAttached())
        return E_NOINTERFACE;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellExtInit))
        *ppv = static_cast<IShellExtInit*>(this);
    else if (IsEqualIID(riid, IID_ICopyHookW))
        *ppv = static_cast<ICopyHookW*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG CShellExt::AddRef()
{
    return InterlockedIncrement(&m_refCount);
}

ULONG CShellExt::Release()
{
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0)
        delete this;
    return count;
}

HRESULT CShellExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* dataObject, HKEY)
{
    if (m_dataObject)
        m_dataObject->Release();
    m_dataObject = dataObject;
    if (m_dataObject)
        m_dataObject->AddRef();
    return S_OK;
}

UINT CShellExt::CopyCallback(HWND, UINT operation, UINT, PCWSTR source, DWORD, PCWSTR destination, DWORD)
{
    if (!ShellExtModule::isAttached())
        return IDYES;
    if (operation != FO_MOVE && operation != FO_COPY)
        return IDYES;

    // The shell may call twice for one drop; only the first is looked at.
    const DWORD now = GetTickCount();
    if (now - m_lastCallback < kDebounceMs && m_lastCallback <= now)
        return IDYES;
    m_lastCallback = now;

    if (!source || !destination || !isPlaceholder(source))
        return IDYES;

    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kMappingName);
    if (!mapping)
        return IDYES;
    BYTE* block = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kBlockSize));
    if (!block) {
        CloseHandle(mapping);
        return IDYES;
    }
    const UINT result = handOver(block, source, destination);
    UnmapViewOfFile(block);
    CloseHandle(mapping);
    return result;
}
