#!/bin/sh
# Runs a command (cmake/wine_run.sh with a Windows program, or a script that
# runs one) with the Wine prefix's screen at DPI dots per inch (LogPixels
# under HKEY_CURRENT_USER\Control Panel\Desktop, which Wine reads at each
# program's start), and sets the density back afterwards. The program finds
# the density it should see in VYR_TEST_DPI.
#   at_dpi.sh DPI COMMAND [ARGUMENTS...]
# Exits 77 (skipped) without a prefix.
set -u
dpi=$1
shift
here=$(cd "$(dirname "$0")/../.." && pwd)
run="$here/cmake/wine_run.sh"
if [ -z "${VYR_WINEPREFIX:-}" ] || [ ! -d "$VYR_WINEPREFIX/drive_c" ]; then
  echo "at_dpi.sh: VYR_WINEPREFIX names no Wine prefix (scripts/test makes one)"
  exit 77
fi
reg="$VYR_WINEPREFIX/drive_c/windows/system32/reg.exe"
key='HKCU\Control Panel\Desktop'
# The value before, to put back: "0x90" as reg prints a REG_DWORD, or none.
before=$("$run" "$reg" query "$key" /v LogPixels 2>/dev/null | tr -d '\r' |
  awk '$1 == "LogPixels" { print $3 }')
restore() {
  if [ -n "$before" ]; then
    "$run" "$reg" add "$key" /v LogPixels /t REG_DWORD /d "$((before))" /f >/dev/null 2>&1
  else
    "$run" "$reg" delete "$key" /v LogPixels /f >/dev/null 2>&1
  fi
}
trap restore EXIT
"$run" "$reg" add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
  { echo "at_dpi.sh: cannot set LogPixels to $dpi"; exit 1; }
VYR_TEST_DPI=$dpi "$@"
status=$?
exit "$status"
