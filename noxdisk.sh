#!/usr/bin/env bash
# NoxDisk: set up, build and run, or build and test.
#   ./noxdisk.sh run [--netns]   build if needed and start the program against the demo phone and servers
#   ./noxdisk.sh test            build with the sanitizers and run the whole suite with ctest
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

packages=(g++ cmake make pkg-config openssl iproute2 procps util-linux
          qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5sql5-sqlite
          libqrcodegencpp-dev libcpp-httplib-dev libssl-dev fonts-wqy-microhei)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

jobs() { nproc 2>/dev/null || echo 2; }

build() { # build dir, extra cmake arguments...
    local dir="$1"; shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S . -B "$dir" "$@"
    fi
    cmake --build "$dir" -j "$(jobs)"
}

# Runs a command inside a private network namespace with a LAN of its own: the PC is
# 10.77.0.1 on lan0, a phone peer can use 10.77.0.2 on phone0. Nothing leaves the machine.
in_private_lan() {
    unshare -n sh -c '
        set -e
        ip link set lo up
        ip link add lan0 type veth peer name phone0
        ip addr add 10.77.0.1/24 dev lan0
        ip addr add 10.77.0.2/24 dev phone0
        ip link set lan0 up
        ip link set phone0 up
        ip link set phone0 multicast off    # so the PC side (lan0) is the first usable interface
        ip route add 224.0.0.0/4 dev lan0
        # The phone end has a local address of this namespace too; let lan0 take its packets.
        sysctl -q -w net.ipv4.conf.all.accept_local=1 net.ipv4.conf.lan0.accept_local=1 \
            net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.lan0.rp_filter=0
        export NOXDISK_PRIVATE_LAN=1
        exec "$@"' sh "$@"
}

can_make_namespace() {
    [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null
}

cmd_test() {
    install_packages
    build build-test -DNOXDISK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    local ctest_args=(--test-dir build-test --output-on-failure -j "$(jobs)")
    if can_make_namespace; then
        in_private_lan ctest "${ctest_args[@]}"
    else
        echo "No root or no network namespaces here: running only the tests that need no LAN."
        ctest "${ctest_args[@]}" -LE lan
    fi
}

cmd_run() {
    install_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    local netns=0
    [ "${1:-}" = "--netns" ] && netns=1
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
        echo "No display found: starting without a visible window (QT_QPA_PLATFORM=offscreen)."
        export QT_QPA_PLATFORM=offscreen
    fi
    if [ "$netns" -eq 1 ]; then
        in_private_lan "$here/build/bin/noxdisk"
    else
        "$here/build/bin/noxdisk"
    fi
}

case "${1:-}" in
    test) shift; cmd_test "$@" ;;
    run) shift; cmd_run "$@" ;;
    *) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
