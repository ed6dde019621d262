#!/usr/bin/env bash
# The configuration window on an X server of its own (Xvfb): time from the
# program's launch to its window being mapped, its resident memory with the
# window open, and the title the window manager receives (_NET_WM_NAME).
# By default the program gets a session bus of its own, as on a desktop;
# with --no-session-bus it starts without one, as pkexec starts it, and the
# bench also counts the session bus processes left behind after it ended.
#   bench/config_window.sh [--no-session-bus] [PROGRAM]
#   PROGRAM defaults to build/bin/vyr_lumo_config
set -euo pipefail
cd "$(dirname "$0")/.."
session_bus=1
if [[ ${1:-} == --no-session-bus ]]; then
  session_bus=0
  shift
fi
program=${1:-build/bin/vyr_lumo_config}
title="Конфигурация сторожевого таймера VYR Lumo"
work=$(mktemp -d /tmp/vyr_config_bench.XXXXXX)
app= session= xvfb= rss= name=
trap 'kill $app $session $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 3>"$work/display" &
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

# Session bus processes that an autolaunch leaves running on this display.
autolaunched() {
  pgrep -f "^dbus-launch --autolaunch" || true
  pgrep -f "^/usr/bin/dbus-daemon --syslog-only --fork" || true
}

runs=5
total=0
cpu_total=0
left_behind=0
for run in $(seq $runs); do
  before=$(autolaunched | sort)
  start=$(date +%s%N)
  if ((session_bus)); then
    dbus-run-session -- "$program" >"$work/app.log" 2>&1 &
    session=$!
  else
    env -u DBUS_SESSION_BUS_ADDRESS "$program" >"$work/app.log" 2>&1 &
    session=$!
  fi
  find_window() {
    id=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" | awk '{print $1}' | head -n1)
    [[ -n $id ]] || { kill -0 "$session" 2>/dev/null || fail "the program ended before its window showed: $(cat "$work/app.log" 2>/dev/null)"; false; }
  }
  wait_for find_window || fail "no window after 30 s"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  total=$((total + ms))
  if ((session_bus)); then app=$(pgrep -P "$session" -x vyr_lumo_config); else app=$session; fi
  # Processor time the program used up to then: the part of the wait that a
  # busy machine does not stretch.
  cpu_ms=$(awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$app/stat")
  cpu_total=$((cpu_total + cpu_ms))
  report="run $run: window mapped after $ms ms ($cpu_ms ms of processor time)"
  if ((run == runs)); then
    sleep 1
    rss=$(awk '/VmRSS/ {print $2, $3}' /proc/$app/status)
    name=$(xprop -id "$id" _NET_WM_NAME)
  fi
  kill "$app"; wait "$session" 2>/dev/null || true
  if ! ((session_bus)); then
    new=$(comm -13 <(echo "$before") <(autolaunched | sort) | grep . || true)
    count=0
    if [[ -n $new ]]; then
      count=$(wc -l <<<"$new")
      left_behind=$((left_behind + count))
      kill $new 2>/dev/null || true
      gone() { ! kill -0 $new 2>/dev/null; }
      wait_for gone || fail "session bus processes $new did not end"
    fi
    report+="; $count session bus processes left behind"
  fi
  echo "$report"
done
echo "resident memory with the window open (run $runs): $rss"
echo "title seen by the window manager: $name"
echo "mean time to window: $((total / runs)) ms ($((cpu_total / runs)) ms of processor time)"
if ! ((session_bus)); then
  echo "session bus processes left behind after $runs runs: $left_behind"
fi
