#pragma once

#include "ShellExtSystem.h"

// State shared by every object of the DLL, and the names the client and the installer rely on.
namespace ShellExtModule {

// {24C7F2BB-3F48-42EB-9D6F-81B756EA15BA}
extern const CLSID kClsid;

// The hand-over block shared with the client.
constexpr DWORD kBlockSize = 65536;
constexpr DWORD kPathOffset = 2;
constexpr DWORD kLastUnitOffset = kBlockSize - 2;
// Path units that fit between the header and the last unit, which always stays 0.
constexpr DWORD kMaxPathUnits = (kLastUnitOffset - kPathOffset) / 2;
constexpr signed char kFormatMark = 2;
constexpr BYTE kStateArmed = 1;
constexpr BYTE kStateDropped = 2;
constexpr BYTE kStateOtherSource = 3;

constexpr DWORD kDebounceMs = 100;

extern const WCHAR kMappingName[];
extern const WCHAR kPlaceholderPrefix[];

void attach(HINSTANCE instance);
bool isAttached();
HINSTANCE instance();

// Class factories and hook objects alive; the DLL may be unloaded at 0.
void objectCreated();
void objectDestroyed();
LONG liveObjects();

// Heap without a C runtime.
void* allocate(SIZE_T bytes);
void release(void* memory);

} // namespace ShellExtModule
