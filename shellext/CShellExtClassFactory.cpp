/*
 * Implements the factory that makes hook objects. CreateInstance builds a CShellExt and returns
 * the requested interface. The factory counts itself among the module's live objects from
 * construction to destruction.
 */
#include "CShellExtClassFactory.h"

#include "CShellExt.h"
#include "ShellExtModule.h"

void* CShellExtClassFactory::operator new(size_t bytes) noexcept
{
    return ShellExtModule::allocate(bytes);
}

void CShellExtClassFactory::operator delete(void* memory) noexcept
{
    ShellExtModule::release(memory);
}

CShellExtClassFactory::CShellExtClassFactory()
{
    ShellExtModule::objectCreated();
}

CShellExtClassFactory::~CShellExtClassFactory()
{
    ShellExtModule::objectDestroyed();
}

HRESULT CShellExtClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
        return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG CShellExtClassFactory::AddRef()
{
    return InterlockedIncrement(&m_refCount);
}

ULONG CShellExtClassFactory::Release()
{
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0)
        delete this;
    return count;
}

HRESULT CShellExtClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused because the hook cannot delegate its IUnknown to an outer object.
    if (outer)
        return CLASS_E_NOAGGREGATION;
    CShellExt* hook = new CShellExt();
    // operator new is noexcept and returns the heap's result, so a failed allocation arrives here
    // as null rather than as an exception.
    if (!hook)
        return E_OUTOFMEMORY;
    // Held for the query, so a refused interface does not leave an object nobody owns.
    hook->AddRef();
    const HRESULT result = hook->QueryInterface(riid, ppv);
    hook->Release();
    return result;
}

// Lock requests change no count and always succeed.
HRESULT CShellExtClassFactory::LockServer(BOOL)
{
    return S_OK;
}
