#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed copies the way a user of an
# installed package does, with a temporary HOME:
#   - every installed file is where the desktop, the program and the tool look for it;
#   - the installed tool answers --help, and reads the settings from the user's folder;
#   - the installed program takes its help documents from <prefix>/share/melsa and its update
#     library from <prefix>/lib/melsa; the library reads and writes the user's settings file, and
#     the program saves the line settings there after opening the port;
#   - a crash leaves its dump in the user's state folder;
#   - nothing under the prefix is created or changed.
# The prefix is writable here (and the tests may run as root): the program must still see itself
# as installed, from the install tree it lies in.
#   test_install.sh <build directory>
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Waits up to 30 s for a condition (a command) to hold.
wait_for() {
    for _ in $(seq 300); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

prefix=$work/prefix
home=$work/home
mkdir -p "$home"
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"

for f in bin/melsa bin/melsa-cli bin/melsa-drivesim lib/melsa/MTVersion.so lib/melsa/melsa-cli-report.so \
    share/melsa/ZAVU001.pdf share/melsa/HelpWord.pdf \
    share/applications/melsa.desktop share/metainfo/melsa.metainfo.xml; do
    [ -s "$prefix/$f" ] || fail "not installed: $f"
done
for size in 16 22 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x$size/apps/melsa.png
    [ -s "$icon" ] || fail "not installed: $icon"
    # A PNG of exactly that size: bytes 16..23 of the header hold width and height.
    [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" = "$(printf '%08x%08x' "$size" "$size")" ] ||
        fail "$icon is not ${size}x$size"
done
desktop=$prefix/share/applications/melsa.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$prefix/bin/${exec_line%% *}" ] || fail "the desktop entry's Exec ($exec_line) is not an installed program"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = melsa ] || fail "the desktop entry names another icon"
grep -q '^Categories=.*Engineering;' "$desktop" || fail "the desktop entry is not in Engineering"

find "$prefix" -printf '%p %s %T@\n' | sort >"$work/prefix-before"

# The user's environment: only HOME says where the user's folders are.
# `run` execs the program in the same process (env execs it), so that $! of a background run is
# the program itself.
user_env=(-u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$home"
    QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="melsa.paths.info=true")
run() { env "${user_env[@]}" "$@"; }

help=$(run "$prefix/bin/melsa-cli" --help 2>&1) || fail "melsa-cli --help failed: $help"
grep -q probe <<<"$help" || fail "melsa-cli --help does not list its commands: $help"

# A drive to talk to: the installed simulator on a pseudo-terminal.
env "${user_env[@]}" "$prefix/bin/melsa-drivesim" --pty --no-pace </dev/null >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
wait_for grep -q '^/dev/' "$work/sim.out" || fail "the simulator did not start: $(cat "$work/sim.err")"
device=$(head -n1 "$work/sim.out")

# The user's settings: the simulator's device; automatic updating switched off, which the
# library answers at start-up by switching it on again in this same file.
settings_dir=$home/.config/Tavro/Melsa
ini=$settings_dir/Melsa.ini
mkdir -p "$settings_dir"
printf '[COM]\r\nCOM=1\r\nPORT=%s\r\n[UPDATE]\r\nAUTO=0\r\n' "$device" >"$ini"

# The tool takes the port from the user's settings file.
probe=$(run "$prefix/bin/melsa-cli" probe 2>"$work/cli.err") || fail "melsa-cli probe failed: $(cat "$work/cli.err")"
[ "$probe" = ok ] || fail "melsa-cli probe answered: $probe"
grep -qx "melsa.paths: settings $settings_dir" "$work/cli.err" || fail "the tool reads other settings: $(cat "$work/cli.err")"
# The report comes from its module in lib/melsa, loaded by that command alone: the tool itself
# does not load Qt Gui (and its window-system libraries) at start.
if command -v objdump >/dev/null; then
    ! objdump -p "$prefix/bin/melsa-cli" | grep -q 'NEEDED.*libQt6Gui' || fail "melsa-cli links Qt Gui"
fi
run "$prefix/bin/melsa-cli" --journal "$work/journal.sqlite" report "$work/report.pdf" 2>"$work/report.err" ||
    fail "melsa-cli report failed: $(cat "$work/report.err")"
[ "$(head -c4 "$work/report.pdf")" = %PDF ] || fail "melsa-cli report wrote no PDF"

env "${user_env[@]}" "$prefix/bin/melsa" >"$work/melsa.out" 2>"$work/melsa.err" &
program=$!
pids+=($program)
saved() { grep -q '^BO=9600' "$ini" && grep -q '^AUTO=1' "$ini"; }
wait_for saved || fail "the program did not save its settings in $ini: $(cat "$ini"; cat "$work/melsa.err")"
kill -0 "$program" 2>/dev/null || fail "the program ended: $(cat "$work/melsa.err")"

log() { grep -qx "melsa.paths: $1" "$work/melsa.err" || fail "the program does not use $1: $(cat "$work/melsa.err")"; }
log "layout installed"
log "settings $settings_dir"
log "help documents $prefix/share/melsa"
log "update library $prefix/lib/melsa"
log "crash dumps $home/.local/state/Tavro/Melsa/log"

# A fault: the dump goes to the user's state folder, whose levels do not exist yet.
[ ! -e "$home/.local/state" ] || fail "the state folder exists before any crash"
kill -SEGV "$program"
wait "$program" 2>/dev/null || true
dumps=("$home"/.local/state/Tavro/Melsa/log/*.dmp)
[ -s "${dumps[0]}" ] || fail "no crash dump in $home/.local/state/Tavro/Melsa/log: $(cat "$work/melsa.err")"

find "$prefix" -printf '%p %s %T@\n' | sort >"$work/prefix-after"
diff "$work/prefix-before" "$work/prefix-after" >&2 || fail "files under the prefix were created or changed"
echo "installed into $prefix: the program and the tool use $settings_dir"
