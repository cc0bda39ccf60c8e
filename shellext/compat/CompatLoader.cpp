// Calls the module's entry point when the library is loaded and unloaded, as the Windows
// loader does. Part of the library only, never of a program that links the layer.

#include <dlfcn.h>

#include "ShellExtSystem.h"

namespace {

HINSTANCE g_instance = nullptr;

void anchor() {}

__attribute__((constructor)) void moduleLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor), &info))
        g_instance = static_cast<HINSTANCE>(info.dli_fbase);
    DllMain(g_instance, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void moduleUnloaded()
{
    DllMain(g_instance, DLL_PROCESS_DETACH, nullptr);
}

} // namespace
