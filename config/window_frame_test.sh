#!/usr/bin/env bash
# The window as a window manager sees it, on an X server of the test's own
# (Xvfb): its title carries no appended application name, and its size
# hints fix its size. Exit 77 (skipped) when Xvfb or xprop is missing.
#   window_frame_test.sh PROGRAM
set -uo pipefail
program=$1
for tool in Xvfb xprop xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (xvfb, x11-utils)"; exit 77; }
done
title="Конфигурация сторожевого таймера VYR Lumo"
work=$(mktemp -d /tmp/vyr_window_frame.XXXXXX)
app= xvfb=
cleanup() {
  [[ -n $app ]] && kill "$app" 2>/dev/null
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Waits up to 20 s for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + 20))
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.02; done
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
wait_for test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb
export VYR_LUMO_SETTINGS="$work/settings.toml" VYR_LUMO_PORTS="$work/ports"
# No session bus: nothing may start one behind the test's back.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no_session_bus"

"$program" >"$work/app.log" 2>&1 &
app=$!
find_window() { id=$(xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -n1); [[ -n $id ]]; }
wait_for find_window || fail "no window titled \"$title\": $(cat "$work/app.log")"

name=$(xprop -id "$id" _NET_WM_NAME)
[[ $name == "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ]] || fail "title is $name"
hints=$(xprop -id "$id" WM_NORMAL_HINTS)
min=$(grep -o 'minimum size: [0-9]* by [0-9]*' <<<"$hints" | grep -o '[0-9]* by [0-9]*')
max=$(grep -o 'maximum size: [0-9]* by [0-9]*' <<<"$hints" | grep -o '[0-9]* by [0-9]*')
[[ -n $min && $min == "$max" && $min == 615\ by* ]] || fail "size not fixed at 615 wide: $hints"
echo "PASS: $name; size $min"
