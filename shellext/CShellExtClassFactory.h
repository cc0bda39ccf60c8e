#pragma once

#include "ShellExtSystem.h"

// Creates the hook objects for the shell. Counted as a live object while it exists.
class CShellExtClassFactory : public IClassFactory
{
public:
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* memory) noexcept;

    CShellExtClassFactory();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    virtual ~CShellExtClassFactory();

private:
    volatile LONG m_refCount = 0;
};
