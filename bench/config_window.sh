#!/usr/bin/env bash
# The configuration window on an X server of its own (Xvfb): time from the
# program's launch to its window being mapped, its resident memory with the
# window open, and the title the window manager receives (_NET_WM_NAME). The
# program gets a session bus of its own, as on a desktop.
#   bench/config_window.sh [PROGRAM]     default build/bin/vyr_lumo_config
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bin/vyr_lumo_config}
title="Конфигурация сторожевого таймера VYR Lumo"
work=$(mktemp -d /tmp/vyr_config_bench.XXXXXX)
app= session=
trap 'kill $app $session $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
xvfb=$!
fail() { echo "error: $*" >&2; exit 1; }
# Waits up to 30 s for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + 30))
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.01; done
}
wait_for test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
export VYR_LUMO_SETTINGS="$work/settings.toml" QT_QPA_PLATFORM=xcb

runs=5
total=0
for run in $(seq $runs); do
  start=$(date +%s%N)
  dbus-run-session -- "$program" >/dev/null 2>&1 &
  session=$!
  find_window() {
    id=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" | awk '{print $1}' | head -n1)
    [[ -n $id ]] || { kill -0 "$session" 2>/dev/null || fail "the program ended before its window showed"; false; }
  }
  wait_for find_window || fail "no window after 30 s"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  total=$((total + ms))
  app=$(pgrep -P "$session" -x vyr_lumo_config)
  # Processor time the program used up to then: the part of the wait that a
  # busy machine does not stretch.
  cpu_ms=$(awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$app/stat")
  echo "run $run: window mapped after $ms ms ($cpu_ms ms of processor time)"
  if ((run == runs)); then
    sleep 1
    echo "resident memory with the window open: $(awk '/VmRSS/ {print $2, $3}' /proc/$app/status)"
    echo "title seen by the window manager: $(xprop -id "$id" _NET_WM_NAME)"
  fi
  kill "$app"; wait "$session" 2>/dev/null || true
done
echo "mean time to window: $((total / runs)) ms"
