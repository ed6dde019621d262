#!/bin/sh
# Probe times of the Linux build and of the Windows build under Wine, on the
# same targets: 127.0.0.1, a router in a network namespace (as root; made by
# tests/win/with_netns.sh) and one HTTP server on loopback.
#   bench/probe_times.sh [runs]
# Needs build/bin/probe_bench and build-windows64/bin/probe_bench.exe (or
# $VYR_WINDOWS_BUILD/bin/probe_bench.exe) and a Wine prefix in
# $VYR_WINEPREFIX (see scripts/test).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100}
windows=${VYR_WINDOWS_BUILD:-$here/build-windows64}
site=$(mktemp -d)
echo ok >"$site/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" >"$site.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$site" "$site.log"' EXIT
port=
tries=0
while [ -z "$port" ] && [ "$tries" -lt 100 ]; do
  port=$(sed -n 's|.*port \([0-9]*\).*|\1|p' "$site.log" | head -n1)
  [ -n "$port" ] || { tries=$((tries + 1)); sleep 0.05; }
done
[ -n "$port" ] || { echo "probe_times.sh: the HTTP server did not start"; cat "$site.log"; exit 1; }
export VYR_BENCH_HTTP="127.0.0.1:$port/"
"$here/tests/win/with_netns.sh" sh -c '
  [ -z "${VYR_NETNS_SKIP:-}" ] || echo "no namespace router: $VYR_NETNS_SKIP"
  echo "--- Linux build"
  "$1/build/bin/probe_bench" "$3"
  echo "--- Windows build under Wine"
  "$1/cmake/wine_run.sh" "$2/bin/probe_bench.exe" "$3"
' sh "$here" "$windows" "$runs"
