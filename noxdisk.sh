#!/usr/bin/env bash
# NoxDisk: set up, build and run, or build and test.
#   ./noxdisk.sh run [--netns]   build if needed and start the program against the demo phone and servers
#   ./noxdisk.sh test            build with the sanitizers and run the whole suite with ctest
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

packages=(g++ cmake make pkg-config openssl iproute2 procps util-linux
          qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5sql5-sqlite shared-mime-info
          libqrcodegencpp-dev libcpp-httplib-dev libssl-dev fonts-wqy-microhei
          g++-mingw-w64-x86-64 wine64)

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

build() { # build dir, cmake arguments..., [-- targets...]
    local dir="$1"; shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift && targets=(--target "$@")
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        cmake -S . -B "$dir" "${args[@]}"
    fi
    cmake --build "$dir" -j "$(jobs)" "${targets[@]}"
}

# Runs a command inside a private network namespace with a LAN of its own: the PC is
# 10.77.0.1 on lan0, phone peers can use 10.77.0.2 and 10.77.0.3 on phone0; a second PC adapter lan1 has
# 10.78.0.1 (far end far1: 10.78.0.2). Nothing leaves the machine.
in_private_lan() {
    unshare -n sh -c '
        set -e
        ip link set lo up
        ip link add lan0 type veth peer name phone0
        ip addr add 10.77.0.1/24 dev lan0
        ip addr add 10.77.0.2/24 dev phone0
        ip addr add 10.77.0.3/24 dev phone0     # a second host on the phone side
        ip link set lan0 up
        ip link set phone0 up
        ip link set phone0 multicast off    # so the PC side (lan0) is the first usable interface
        # A second adapter of the PC (a VPN, a bridge), made after lan0 so lan0 stays first.
        ip link add lan1 type veth peer name far1
        ip addr add 10.78.0.1/24 dev lan1
        ip addr add 10.78.0.2/24 dev far1
        ip link set lan1 up
        ip link set far1 up
        ip link set far1 multicast off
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

# Starts a peer in the background and leaves its READY line in $ready_line (peer log in
# $demo_dir/<name>.log). Runs in this shell, so that the exit trap knows every peer.
start_peer() { # name, program, arguments...
    local name="$1"; shift
    local out="$demo_dir/$name.out"
    "$@" > "$out" 2> "$demo_dir/$name.log" &
    peer_pids+=($!)
    ready_line=""
    for _ in $(seq 300); do
        ready_line="$(grep -m1 '^READY ' "$out" || true)"
        [ -n "$ready_line" ] && return 0
        kill -0 "${peer_pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "The demo $name did not start:" >&2
    cat "$demo_dir/$name.log" >&2
    return 1
}

port_of() { # READY line, key
    sed -n "s/.*[[:space:]]$2=\([0-9]*\).*/\1/p" <<< "$1"
}

# The demo: a cloud peer and a phone peer with demo data, then the program pointed at them.
# Argument: the address the phone binds (127.0.0.1, or 10.77.0.2 in the private LAN).
cmd_demo() {
    local phone_ip="${1:-127.0.0.1}"
    local bin="$here/build/bin"
    demo_dir="$(mktemp -d "${TMPDIR:-/tmp}/noxdisk-demo-XXXXXX")"
    peer_pids=()
    trap 'for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$demo_dir"' EXIT
    "$bin/noxdisk-phone-sim" --make-demo-data "$demo_dir/phone" > /dev/null
    start_peer cloud "$bin/noxdisk-cloud-sim" --users "$here/sim/cloud/users.example.json" \
        --journal "$demo_dir/cloud.journal"
    local https web
    https="$(port_of "$ready_line" https)"
    web="$(port_of "$ready_line" web)"
    start_peer phone "$bin/noxdisk-phone-sim" --config "$demo_dir/phone/phone.json" \
        --bind "$phone_ip" --pc-host "${NOXDISK_PC_IP:-127.0.0.1}" \
        --cloud-url "https://127.0.0.1:$https" --journal "$demo_dir/phone.journal"
    local phone="$ready_line"
    echo "Demo servers: https://127.0.0.1:$https (account and relay), http://127.0.0.1:$web (web)"
    echo "Demo phone:   http://$phone_ip:$(port_of "$phone" http) (sign in as 13800000000 / demo1234)"
    NOXDISK_ACCOUNT_URL="https://127.0.0.1:$https" NOXDISK_RELAY_URL="https://127.0.0.1:$https" \
        NOXDISK_WEB_URL="http://127.0.0.1:$web" "$bin/noxdisk"
}

cmd_run() {
    install_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -- NoxDisk noxdisk-crash-notice noxdisk-phone-sim noxdisk-cloud-sim
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
        echo "No display found: starting without a visible window (QT_QPA_PLATFORM=offscreen)."
        export QT_QPA_PLATFORM=offscreen
    fi
    if [ "${1:-}" = "--netns" ]; then
        # Our own machines: everything in a private LAN, nothing reaches the real network.
        in_private_lan env NOXDISK_PC_IP=10.77.0.1 "$here/noxdisk.sh" __demo 10.77.0.2
    else
        cmd_demo 127.0.0.1
    fi
}

case "${1:-}" in
    test) shift; cmd_test "$@" ;;
    run) shift; cmd_run "$@" ;;
    __demo) shift; cmd_demo "$@" ;;
    *) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
