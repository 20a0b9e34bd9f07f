#!/usr/bin/env bash
# Runs test_win32.exe under Wine against the drive simulator: a private Wine prefix in a temporary
# folder, the simulator on a pseudo-terminal, and that terminal as the prefix's COM5.
#   tests/win32/run.sh DRIVESIM TEST_WIN32_EXE [CASE]
# Fails when Wine is missing or does not start (the Windows code would then go untested), and
# when the program has not ended after 5 minutes (a read that never returns).
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: tests/win32/run.sh DRIVESIM TEST_WIN32_EXE [CASE]" >&2
    exit 2
fi
sim=$1
exe=$2
shift 2
if ! command -v wine >/dev/null || ! command -v wineboot >/dev/null || ! command -v wineserver >/dev/null; then
    echo "tests/win32: Wine is not installed (Debian: wine64); the Windows stage cannot run" >&2
    exit 1
fi

tmp=$(mktemp -d /tmp/melsa-win32-XXXXXX)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# A new prefix: wine writes its registry and system folder first (no display needed).
start=$SECONDS
if ! wineboot -i >"$tmp/wineboot.log" 2>&1; then
    cat "$tmp/wineboot.log" >&2
    echo "tests/win32: wineboot failed; the Windows stage cannot run" >&2
    exit 1
fi
echo "tests/win32: Wine prefix ready in $((SECONDS - start)) s"

# The simulator prints its pseudo-terminal first; that becomes COM5.
exec {sim_out}< <(exec "$sim" --pty --no-pace </dev/null)
sim_pid=$!
pty=
read -r -t 30 pty <&"$sim_out" || true
if [ -z "$pty" ] || [ ! -e "$pty" ]; then
    echo "tests/win32: the simulator did not start" >&2
    exit 1
fi
ln -s "$pty" "$WINEPREFIX/dosdevices/com5"

mkdir "$tmp/work"
status=0
timeout 300 wine "$exe" '\\.\COM5' "Z:${tmp//\//\\}\\work" "$@" 2>"$tmp/wine.log" || status=$?
if [ "$status" -ne 0 ]; then
    echo "tests/win32: test_win32.exe ended with $status; Wine's messages:" >&2
    tail -n 40 "$tmp/wine.log" >&2
fi
exit "$status"
