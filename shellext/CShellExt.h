/*
 * Declares the copy-hook object: one reference-counted COM object that exposes IShellExtInit and
 * ICopyHookW, and gets its memory from the module heap through its own new and delete.
 */
#pragma once

#include "ShellExtSystem.h"

// The directory copy hook. Its first table is IShellExtInit, its second ICopyHookW.
class CShellExt : public IShellExtInit, public ICopyHookW
{
public:
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* memory) noexcept;

    CShellExt();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* dataObject, HKEY progId) override;
    UINT STDMETHODCALLTYPE CopyCallback(HWND window, UINT operation, UINT flags, PCWSTR source, DWORD sourceAttributes,
                                        PCWSTR destination, DWORD destinationAttributes) override;

    virtual ~CShellExt();

private:
    volatile LONG m_refCount = 0;
    IDataObject* m_dataObject = nullptr;
    // GetTickCount value of the last callback that got past the debounce check, or 0 before the
    // first one.
    DWORD m_lastCallback = 0;
};
