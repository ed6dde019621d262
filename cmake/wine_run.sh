#!/bin/sh
# Runs a Windows program under Wine for ctest: in the prefix that
# $VYR_WINEPREFIX names (scripts/test makes a new one per run and starts its
# wineserver first), with Wine's own messages off unless WINEDEBUG says
# otherwise. A 64-bit program goes to the 64-bit loader directly: the wine
# command picks the 32-bit one first. A 32-bit program on a kernel that
# refuses 32-bit code runs only inside scripts/i386-emulation (which sets
# VYR_I386_EMULATION): elsewhere it ends here with the reason.
set -eu
if [ -z "${VYR_WINEPREFIX:-}" ]; then
  echo "wine_run.sh: VYR_WINEPREFIX names no Wine prefix (scripts/test sets it up)" >&2
  exit 1
fi
export WINEPREFIX="$VYR_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
# A program that crashes ends at once, with Wine's report on its output:
# Wine's debugger, started otherwise, would take the test's output and hold
# ctest's pipe long after the program has gone.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"
loader=wine
if od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')" -N6 "$1" | grep -q '50 45 00 00 64 86'; then
  loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
elif [ -z "${VYR_I386_EMULATION:-}" ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  echo "wine_run.sh: $1 is a 32-bit program and Wine's 32-bit loader does not run on this kernel: run the tests through scripts/i386-emulation run" >&2
  exit 1
fi
exec "$loader" "$@"
