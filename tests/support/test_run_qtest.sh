#!/usr/bin/env bash
# What run_qtest.sh runs again and what it lets fail. Each case is a fake test program that
# prints one of the outputs below on successive runs and exits with its status.
set -u
launcher="$(dirname "${BASH_SOURCE[0]}")/run_qtest.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed='Totals: 6 passed, 0 failed, 0 skipped'
tracer=$'Tracer caught signal 11: addr=0x3f90\n==1==LeakSanitizer has encountered a fatal error.'
leak=$'==1==ERROR: LeakSanitizer: detected memory leaks\nSUMMARY: AddressSanitizer: 56 byte(s) leaked'
failed='Totals: 5 passed, 1 failed, 0 skipped'

status=0
# case name | outputs of the successive runs ("|" between runs; status 1 when the leak checker
# or a function failed) | expected status | expected number of runs
check() {
    local name=$1 runs=$2 want=$3 wantRuns=$4
    local fake="$work/fake" count="$work/count"
    rm -f "$count"
    printf '%s' "$runs" > "$work/runs"
    cat > "$fake" <<'FAKE'
#!/usr/bin/env bash
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0); echo $((n + 1)) > "$dir/count"
IFS='|' read -r -a outputs <<< "$(tr '\n' '\a' < "$dir/runs")"
out=${outputs[$n]:-${outputs[-1]}}
printf '%s\n' "${out//$'\a'/$'\n'}"
case "$out" in *"0 failed"*) ;; *) exit 1 ;; esac
case "$out" in *LeakSanitizer*) exit 1 ;; esac
exit 0
FAKE
    chmod +x "$fake"
    bash "$launcher" "$fake" > "$work/log" 2>&1
    local got=$? gotRuns
    gotRuns=$(cat "$count")
    if [ "$got" -ne "$want" ] || [ "$gotRuns" -ne "$wantRuns" ]; then
        echo "FAIL: $name: status $got after $gotRuns run(s), expected $want after $wantRuns"
        sed 's/^/    /' "$work/log"
        status=1
    else
        echo "ok: $name"
    fi
}

check "a pass runs once" "$passed" 0 1
check "tracer crash after a pass, then a pass" "$passed"$'\n'"$tracer|$passed" 0 2
check "tracer crash every time: fails after three" "$passed"$'\n'"$tracer" 1 3
check "a leak report fails at once" "$passed"$'\n'"$leak" 1 1
check "a leak report beside a tracer crash fails at once" "$passed"$'\n'"$leak"$'\n'"$tracer" 1 1
check "a failed function fails at once" "$failed" 1 1
check "a failed function with a tracer crash fails at once" "$failed"$'\n'"$tracer" 1 1
exit $status
