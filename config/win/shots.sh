#!/bin/sh
# Pictures of the Win32 configuration window for the documentation:
#   config/win/shots.sh BUILD_DIR OUTPUT_FOLDER [DPI]
# Runs BUILD_DIR/test-bin/vyr_config_shots.exe under Wine on an X server and
# a Wine prefix of its own, on a desktop of Wine's own (which draws the
# window frames), and writes win_page0.png ... win_page5.png and
# win_about.png into OUTPUT_FOLDER; with a DPI other than 96 (144 is 150 %)
# the screen has that density and the files are named win<DPI>_page0.png
# and so on.
set -eu
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
dpi=${3:-96}
name_prefix=win
[ "$dpi" = 96 ] || name_prefix="win$dpi"
here=$(cd "$(dirname "$0")" && pwd)
shots="$build/test-bin/vyr_config_shots.exe"
loader=/usr/lib/wine/wine
if od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$shots" | tr -d ' ')" -N6 "$shots" | grep -q '50 45 00 00 64 86'; then
  loader=/usr/lib/wine/wine64
fi
prefix=$(mktemp -d /tmp/vyr-shots-wine.XXXXXX)
pictures=$(mktemp -d /tmp/vyr-shots.XXXXXX)
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$prefix" "$pictures" "$display_file"
}
trap cleanup EXIT
tries=0
until [ -s "$display_file" ]; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "shots.sh: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$display_file")" WINEPREFIX="$prefix" WINEDEBUG=-all
wineserver -p </dev/null >/dev/null 2>&1
# The 64-bit loader makes the prefix, one for both kinds of program.
/usr/lib/wine/wine64 wineboot -u </dev/null >/dev/null 2>&1
# The screen's density, which Wine reads at each program's start.
"$loader" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
  </dev/null >/dev/null 2>&1
start=$(date +%s%N)
winpath() { echo "Z:$1" | tr '/' '\\'; }
"$loader" explorer /desktop=vyr_shots,1600x1200 "$(winpath "$shots")" "$(winpath "$pictures")" </dev/null
for f in "$pictures"/*.bmp; do
  name=$(basename "$f" .bmp)
  python3 "$here/bmp_to_png.py" "$f" "$out/$name_prefix${name#win}.png"
done
echo "shots.sh: $(ls "$pictures" | wc -l) pictures in $out ($(( ($(date +%s%N) - start) / 1000000 )) ms)"
