// Clock, heap, text and COM helpers of the Linux compatibility layer.

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CompatText.h"
#include "ShellExtSystem.h"

// The four interface identifiers are defined here once, and ShellExtSystem.h declares them extern,
// so every translation unit compares against the same objects.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellExtInit = {0x000214e8, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ICopyHookW = {0x000214fc, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

DWORD GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are joined into milliseconds: 5 s and 250000000 ns give 5250. The
    // cast keeps the low 32 bits, so the count returns to 0 after 2^32 ms, about 49.7 days.
    const uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms); // wraps like the Windows tick count
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    std::string path;
    if (module) {
        Dl_info info{};
        // dladdr finds the loaded object that contains the handle's address; an address outside
        // any loaded object, or one with no file name, gives 0.
        if (!dladdr(reinterpret_cast<void*>(module), &info) || !info.dli_fname)
            return 0;
        path = info.dli_fname;
    } else {
        char buffer[4096];
        // readlink writes no terminator, so the string is built from the returned length n.
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (n <= 0)
            return 0;
        path.assign(buffer, size_t(n));
    }
    // This is checked only after the path is resolved, so a null buffer or zero size returns 0,
    // the same as a failed lookup.
    if (!fileName || size == 0)
        return 0;
    const std::u16string wide = CompatText::fromUtf8(path);
    // As on Windows: a name that does not fit is cut, terminated, and size is returned.
    const DWORD copied = wide.size() < size ? DWORD(wide.size()) : size - 1;
    std::memcpy(fileName, wide.data(), copied * sizeof(WCHAR));
    fileName[copied] = 0;
    return wide.size() < size ? copied : size;
}

HANDLE GetProcessHeap()
{
    // The address of a static object is a stable, non-null handle; HeapAlloc and HeapFree ignore
    // it.
    static int heap;
    return &heap;
}

LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T bytes)
{
    // Flags are ignored. Memory comes from malloc, and HeapFree releases it with free.
    return std::malloc(bytes);
}

BOOL HeapFree(HANDLE, DWORD, LPVOID memory)
{
    std::free(memory);
    return TRUE;
}

LONG InterlockedIncrement(volatile LONG* value)
{
    // Returns the value after the change, which reference counts use as the new count.
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int lstrlenW(LPCWSTR text)
{
    if (!text)
        return 0;
    int n = 0;
    while (text[n])
        ++n;
    return n;
}

// Compares UTF-16 units, not code points. A negative length means the text ends at its terminator.
// A null pointer gives 0, which matches none of the CSTR values.
int CompareStringOrdinal(LPCWSTR a, int lengthA, LPCWSTR b, int lengthB, BOOL ignoreCase)
{
    if (!a || !b)
        return 0;
    const int na = lengthA < 0 ? lstrlenW(a) : lengthA;
    const int nb = lengthB < 0 ? lstrlenW(b) : lengthB;
    for (int i = 0; i < na && i < nb; ++i) {
        const char16_t x = ignoreCase ? CompatText::upper(a[i]) : a[i];
        const char16_t y = ignoreCase ? CompatText::upper(b[i]) : b[i];
        if (x != y)
            return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    // When all shared units are equal, the shorter text sorts first: "ab" against "abc" gives 2 <
    // 3, so CSTR_LESS_THAN.
    return na == nb ? CSTR_EQUAL : (na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}

int StringFromGUID2(REFIID guid, LPWSTR text, int size)
{
    // 38 characters (2 braces, 32 hex digits, 4 hyphens) plus the terminator make 39. The loop
    // copies the terminator snprintf wrote, and the returned count includes it.
    constexpr int kChars = 39;
    if (!text || size < kChars)
        return 0;
    char buffer[kChars + 1];
    std::snprintf(buffer, sizeof(buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    for (int i = 0; i < kChars; ++i)
        text[i] = char16_t(buffer[i]);
    return kChars;
}

void SHChangeNotify(LONG, UINT, LPCVOID, LPCVOID)
{
    // No shell here caches the association.
}
