#pragma once

// Windows build: the system's own headers.
// windows.h comes before the others, which build on it.
#include <windows.h>

#include <objbase.h>
#include <olectl.h>
#include <shellapi.h>
#include <shlobj.h>

// Wide literals: UTF-16 units of the platform's WCHAR.
#define SX_W(s) L##s
