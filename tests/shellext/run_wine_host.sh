#!/usr/bin/env bash
# Runs the Windows test host against the cross-built noxshellext.dll under Wine, in a Wine
# prefix of the build folder's own. No window system, no network, no extras installed.
# Usage: run_wine_host.sh <noxshellext_winhost.exe> <noxshellext.dll> <prefix dir>   (exit 77: skipped)
set -u
host="${1:-}"
dll="${2:-}"
prefix="${3:-}"

wine="$(command -v wine64 || true)"
for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
    [ -z "$wine" ] && [ -x "$candidate" ] && wine="$candidate"
done
if [ -z "$wine" ]; then
    echo "SKIP: Wine not found (Debian wine64; its program is /usr/lib/wine/wine64)"
    exit 77
fi
if [ -z "$host" ] || [ ! -f "$host" ] || [ -z "$dll" ] || [ ! -f "$dll" ]; then
    echo "SKIP: no cross-built DLL or test host (Debian g++-mingw-w64-x86-64 was missing when the build was configured)"
    exit 77
fi
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || true)"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$prefix"
# The prefix is made once per build folder and kept.
(
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
        echo "Creating the Wine prefix $prefix"
        "$wine" wineboot -i > "$prefix.boot.log" 2>&1
        [ -n "$wineserver" ] && "$wineserver" -w
    fi
) 9> "$prefix.lock"

to_windows() { printf 'Z:%s' "$1" | tr '/' '\\'; }
timeout 120 "$wine" "$host" "$(to_windows "$dll")"
status=$?
# Let no server of this prefix linger past the test.
[ -n "$wineserver" ] && "$wineserver" -k 2> /dev/null
exit $status
