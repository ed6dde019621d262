#!/bin/sh
# Runs a Windows program under Wine for ctest: in the prefix that
# $VYR_WINEPREFIX names (scripts/test makes a new one per run and starts its
# wineserver first), with Wine's own messages off unless WINEDEBUG says
# otherwise. A 64-bit program goes to the 64-bit loader directly: the wine
# command picks the 32-bit one first.
set -eu
if [ -z "${VYR_WINEPREFIX:-}" ]; then
  echo "wine_run.sh: VYR_WINEPREFIX names no Wine prefix (scripts/test sets it up)" >&2
  exit 1
fi
export WINEPREFIX="$VYR_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
loader=wine
if od -An -tx1 -j"$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')" -N6 "$1" | grep -q '50 45 00 00 64 86'; then
  loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
fi
exec "$loader" "$@"
