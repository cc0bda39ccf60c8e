#pragma once

#include "ShellExtSystem.h"

// Writes and removes the registry entries through which the shell finds the copy hook.
namespace ShellExtRegistration {

// HKEY_LOCAL_MACHINE, or HKEY_CURRENT_USER when the machine root refuses.
HRESULT registerServer();
// Both roots, always.
HRESULT unregisterServer();

bool registerRoot(HKEY root);
bool unregisterRoot(HKEY root);

} // namespace ShellExtRegistration
