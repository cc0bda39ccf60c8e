#!/usr/bin/env bash
# Runs one test program for CTest.
#
# LeakSanitizer's leak check at process exit stops every thread with a tracer
# thread, and that tracer now and then crashes on a thread that is ending at
# the same moment ("Tracer caught signal 11 ... LeakSanitizer has encountered
# a fatal error"). The test itself has passed by then and no leak check ran.
# Only that exact case is run again, at most twice; a real leak report, a
# failed test function or any other crash fails as it is.
set -u
log=$(mktemp "${TMPDIR:-/tmp}/nox-qtest.XXXXXX")
trap 'rm -f "$log"' EXIT

for attempt in 1 2 3; do
    "$@" >"$log" 2>&1
    rc=$?
    cat "$log"
    [ "$rc" -eq 0 ] && exit 0
    if grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
        grep -q "^Tracer caught signal" "$log" &&
        ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$log" &&
        grep -Eq "^Totals: [0-9]+ passed, 0 failed" "$log" &&
        ! grep -q "^FAIL!" "$log"; then
        echo "run_qtest: the leak checker's own tracer crashed after the test passed (attempt $attempt)"
        continue
    fi
    exit "$rc"
done
exit "$rc"
