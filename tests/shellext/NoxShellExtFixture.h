#pragma once

#include <dlfcn.h>

#include <QString>
#include <QtEndian>

#include "NoxHandOverBlock.h"
#include "ShellExtSystem.h"

// {24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}
inline const CLSID kNoxShellExtClsid = {0x24c7f2bb, 0x3f48, 0x42eb, {0x9d, 0x6f, 0x81, 0xb7, 0x56, 0xea, 0x15, 0xba}};

inline LPCWSTR wide(const QString& text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

// The extension's shared library, loaded and reached the way the shell reaches the DLL: by
// its exports only.
class NoxShellExtLibrary
{
public:
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    using NoArguments = HRESULT (*)();

    ~NoxShellExtLibrary()
    {
        if (m_handle)
            dlclose(m_handle);
    }

    bool load(const QString& path)
    {
        m_handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle)
            return false;
        getClassObject = reinterpret_cast<GetClassObject>(dlsym(m_handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<NoArguments>(dlsym(m_handle, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<NoArguments>(dlsym(m_handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<NoArguments>(dlsym(m_handle, "DllUnregisterServer"));
        return getClassObject && canUnloadNow && registerServer && unregisterServer;
    }
    bool exports(const char* name) const { return m_handle && dlsym(m_handle, name); }

    // A hook object as the shell gets it: class factory, CreateInstance, copy hook interface.
    ICopyHookW* createCopyHook()
    {
        IClassFactory* factory = nullptr;
        if (getClassObject(kNoxShellExtClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
            return nullptr;
        ICopyHookW* hook = nullptr;
        factory->CreateInstance(nullptr, IID_ICopyHookW, reinterpret_cast<void**>(&hook));
        factory->Release();
        return hook;
    }

    GetClassObject getClassObject = nullptr;
    NoArguments canUnloadNow = nullptr;
    NoArguments registerServer = nullptr;
    NoArguments unregisterServer = nullptr;

private:
    void* m_handle = nullptr;
};

// The hand-over block as the client holds it, with raw access for the cases the client
// itself never writes.
class NoxTestBlock
{
public:
    static constexpr int kPathOffset = 2;
    static constexpr int kLastUnit = NoxHandOverBlock::kSize - 2;

    bool open()
    {
        m_block.close();
        if (!m_block.open())
            return false;
        m_view = m_block.map();
        return m_view != nullptr;
    }
    ~NoxTestBlock() { close(); }
    void close()
    {
        m_block.unmap(m_view);
        m_view = nullptr;
        m_block.close();
    }

    uchar* bytes() { return m_view; }
    quint8 mark() const { return m_view[0]; }
    quint8 state() const { return m_view[1]; }
    void write(quint8 mark, quint8 state, const QString& path)
    {
        memset(m_view, 0, NoxHandOverBlock::kSize);
        m_view[0] = mark;
        m_view[1] = state;
        for (int i = 0; i < path.size() && kPathOffset + 2 * i < NoxHandOverBlock::kSize; ++i)
            qToLittleEndian<quint16>(path.at(i).unicode(), m_view + kPathOffset + 2 * i);
    }
    // Up to the first 0 unit or the end of the block, whichever comes first.
    QString path() const
    {
        QString text;
        for (int offset = kPathOffset; offset < NoxHandOverBlock::kSize; offset += 2) {
            const ushort unit = qFromLittleEndian<quint16>(m_view + offset);
            if (!unit)
                break;
            text.append(QChar(unit));
        }
        return text;
    }

private:
    NoxHandOverBlock m_block;
    uchar* m_view = nullptr;
};
