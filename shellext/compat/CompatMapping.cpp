// Named file mappings as POSIX shared memory: "NAME" is "/NAME" there.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "CompatText.h"
#include "ShellExtSystem.h"

namespace {

// One open mapping handle holds the descriptor from shm_open, which CloseHandle closes. It also
// records whether the handle was opened for writing, so MapViewOfFile can refuse a write view on a
// read-only handle.
struct Mapping
{
    int fd = -1;
    bool writable = false;
};

// Views and their lengths, for the unmap that gets only the address.
std::mutex g_viewsMutex;
// Built on first use; every access holds g_viewsMutex.
std::map<const void*, size_t>& views()
{
    static std::map<const void*, size_t> all;
    return all;
}

} // namespace

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name)
{
    if (!name || !*name)
        return nullptr;
    const std::string posixName = "/" + CompatText::toUtf8(name);
    const bool writable = (access & FILE_MAP_WRITE) != 0;
    // There is no O_CREAT and the mode is 0, so only an existing object opens; otherwise the
    // result is null.
    const int fd = shm_open(posixName.c_str(), writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    Mapping* mapping = new Mapping;
    mapping->fd = fd;
    mapping->writable = writable;
    return mapping;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    Mapping* mapping = static_cast<Mapping*>(handle);
    if (!mapping || mapping->fd < 0)
        return nullptr;
    const bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !mapping->writable)
        return nullptr;
    struct stat info
    {
    };
    if (fstat(mapping->fd, &info) != 0)
        return nullptr;
    const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    const uint64_t size = uint64_t(info.st_size);
    if (offset > size)
        return nullptr;
    // A size of 0 maps from the offset to the end. An offset equal to the size then leaves 0
    // bytes, which fails below.
    if (bytes == 0)
        bytes = size_t(size - offset);
    // A view past the section's end fails, as on Windows (touching it here would be a SIGBUS).
    if (bytes == 0 || offset + bytes > size)
        return nullptr;
    void* view = mmap(nullptr, bytes, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, mapping->fd, off_t(offset));
    if (view == MAP_FAILED)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    views()[view] = bytes;
    return view;
}

BOOL UnmapViewOfFile(LPCVOID view)
{
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(g_viewsMutex);
        auto it = views().find(view);
        // An address that MapViewOfFile did not return, or one already unmapped, fails without
        // touching memory.
        if (it == views().end())
            return FALSE;
        bytes = it->second;
        views().erase(it);
    }
    // munmap runs after the lock is released. The entry is already erased, so a second unmap of
    // the same address fails above.
    return munmap(const_cast<void*>(view), bytes) == 0;
}

BOOL CloseHandle(HANDLE handle)
{
    Mapping* mapping = static_cast<Mapping*>(handle);
    if (!mapping)
        return FALSE;
    // Closing the descriptor leaves existing views mapped, so the handle may be closed before or
    // after UnmapViewOfFile.
    if (mapping->fd >= 0)
        close(mapping->fd);
    delete mapping;
    return TRUE;
}
