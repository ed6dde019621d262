#!/bin/sh
# The Windows configuration window under Wine on an X server and a prefix of
# its own: time from launch to the window on screen (config_window_bench).
#   bench/config_window_win.sh [BUILD_DIR [RUNS]]     (BUILD_DIR: build-windows64)
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-windows64}" && pwd)
runs=${2:-5}
program="$build/bin/vyr_lumo_config.exe"
loader=/usr/lib/wine/wine
if od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')" -N6 "$program" | grep -q '50 45 00 00 64 86'; then
  loader=/usr/lib/wine/wine64
fi
prefix=$(mktemp -d /tmp/vyr-bench-wine.XXXXXX)
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$prefix" "$display_file"
}
trap cleanup EXIT
tries=0
until [ -s "$display_file" ]; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "config_window_win.sh: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$display_file")" WINEPREFIX="$prefix" WINEDEBUG=-all
wineserver -p </dev/null >/dev/null 2>&1
"$loader" wineboot -u </dev/null >/dev/null 2>&1
"$loader" "$build/bin/config_window_bench.exe" "$program" "$runs" </dev/null
