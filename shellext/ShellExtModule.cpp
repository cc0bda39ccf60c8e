/*
 * Keeps the DLL-wide state: the instance handle and attached flag set by attach, an interlocked
 * live-object count, and process-heap allocation that backs the objects' operator new and delete.
 */
#include "ShellExtModule.h"

namespace ShellExtModule {

const CLSID kClsid = {0x24c7f2bb, 0x3f48, 0x42eb, {0x9d, 0x6f, 0x81, 0xb7, 0x56, 0xea, 0x15, 0xba}};
const WCHAR kMappingName[] = SX_W("NoxDiskDragDropExtMapping");
const WCHAR kPlaceholderPrefix[] = SX_W("NoxDnD-");

namespace {
HINSTANCE g_instance = nullptr;
volatile BYTE g_attached = 0;
volatile LONG g_liveObjects = 0;
} // namespace

void attach(HINSTANCE instance)
{
    g_instance = instance;
    g_attached = 1;
}

bool isAttached()
{
    return g_attached != 0;
}

HINSTANCE instance()
{
    return g_instance;
}

void objectCreated()
{
    InterlockedIncrement(&g_liveObjects);
}

void objectDestroyed()
{
    InterlockedDecrement(&g_liveObjects);
}

LONG liveObjects()
{
    return g_liveObjects;
}

void* allocate(SIZE_T bytes)
{
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

void release(void* memory)
{
    // Null is skipped, since delete of a null pointer must do nothing.
    if (memory)
        HeapFree(GetProcessHeap(), 0, memory);
}

} // namespace ShellExtModule
