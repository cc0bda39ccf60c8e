// The DLL's entry point and its four exports.

#include "CShellExtClassFactory.h"
#include "ShellExtModule.h"
#include "ShellExtRegistration.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        ShellExtModule::attach(instance);
    return TRUE;
}

STDAPI DllCanUnloadNow()
{
    return ShellExtModule::liveObjects() == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, ShellExtModule::kClsid))
        return CLASS_E_CLASSNOTAVAILABLE;
    CShellExtClassFactory* factory = new CShellExtClassFactory();
    if (!factory)
        return CLASS_E_CLASSNOTAVAILABLE;
    // Held for the query: a refused interface releases the factory instead of leaking it.
    factory->AddRef();
    const HRESULT result = factory->QueryInterface(riid, ppv);
    factory->Release();
    return result;
}

STDAPI DllRegisterServer()
{
    return ShellExtRegistration::registerServer();
}

STDAPI DllUnregisterServer()
{
    return ShellExtRegistration::unregisterServer();
}
