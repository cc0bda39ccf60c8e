#!/usr/bin/env bash
# Checks the export and import tables of the cross-built noxshellext.dll: a 64-bit PE that
# exports exactly the four COM server functions and imports only the five system DLLs.
# Usage: check_dll_tables.sh <noxshellext.dll>   (exit 77: skipped)
set -u
dll="${1:-}"
objdump="$(command -v x86_64-w64-mingw32-objdump || true)"
if [ -z "$objdump" ]; then
    echo "SKIP: x86_64-w64-mingw32-objdump not found (Debian binutils-mingw-w64-x86-64)"
    exit 77
fi
if [ -z "$dll" ] || [ ! -f "$dll" ]; then
    echo "SKIP: no cross-built noxshellext.dll (Debian g++-mingw-w64-x86-64 was missing when the build was configured)"
    exit 77
fi

headers="$("$objdump" -p "$dll")" || { echo "objdump cannot read $dll"; exit 1; }
status=0
fail() { echo "FAIL: $*"; status=1; }

grep -q 'file format pei-x86-64' <<< "$headers" || fail "not a 64-bit PE file"
grep -Eq '^Magic[[:space:]]+020b' <<< "$headers" || fail "no PE32+ optional header"
grep -Eq '^Characteristics.*' <<< "$headers" && grep -q 'DLL' <<< "$(grep -A12 '^Characteristics' <<< "$headers")" ||
    fail "not marked as a DLL"

exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<< "$headers" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)"
expected_exports="$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer | sort)"
if [ "$exports" != "$expected_exports" ]; then
    fail "exports are not exactly the four functions:"
    echo "$exports"
fi

imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<< "$headers" | tr '[:upper:]' '[:lower:]' | sort -u)"
[ -n "$imports" ] || fail "no import table"
while IFS= read -r name; do
    [ -n "$name" ] || continue
    case "$name" in
        kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ole32.dll) ;;
        *) fail "imports $name, which is not one of the five system DLLs" ;;
    esac
done <<< "$imports"

if [ $status -eq 0 ]; then
    echo "noxshellext.dll: 64-bit PE, exports: $(tr '\n' ' ' <<< "$exports")"
    echo "imports: $(tr '\n' ' ' <<< "$imports")"
fi
exit $status
