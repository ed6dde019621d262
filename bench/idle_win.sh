#!/bin/bash
# Wake-ups of the idle vyr_ls.exe under Wine, beside those of the Linux
# build (build/bin/idle_bench) in the same setting: the board simulator on a
# pty linked into the prefix as COM9, one ICMP check of 127.0.0.1 every 60 s,
# a life message every 60 s and a short wait after start. The service runs
# under the prefix's service control manager; over the window the Linux
# side reads each of its threads' context switches (voluntary and not: each
# one is a wake-up) from /proc/PID/task/*/status, by thread name where Wine
# gives one.
#   bench/idle_win.sh [seconds]   (default 60)
# Needs build-windows64/bin/vyr_ls.exe (or $VYR_WINDOWS_BUILD/bin), the
# Linux build's vyr_lumo_sim and idle_bench in build/bin, and a Wine prefix
# in $VYR_WINEPREFIX (see scripts/test). It installs, starts, stops and
# removes the service vyr_lumo_service there and rewrites its settings key:
# not beside the Windows tests.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
windows=${VYR_WINDOWS_BUILD:-$here/build-windows64}
sim=$here/build/bin/vyr_lumo_sim
run=$here/cmake/wine_run.sh
if [ -z "${VYR_WINEPREFIX:-}" ] || [ ! -d "$VYR_WINEPREFIX/dosdevices" ]; then
  echo "idle_win.sh: VYR_WINEPREFIX names no Wine prefix (scripts/test makes one)"
  exit 1
fi
for f in "$sim" "$windows/bin/vyr_ls.exe"; do
  [ -x "$f" ] || { echo "idle_win.sh: $f is missing: build it first"; exit 1; }
done
sys32=$VYR_WINEPREFIX/drive_c/windows/system32
key='HKLM\Software\Tolvar\VYR Lumo'
work=$(mktemp -d)
log=$work/vyr_log.txt
winpath() { echo "Z:$1" | tr '/' '\\'; }
reg() { "$run" "$sys32/reg.exe" "$@" >/dev/null 2>&1; }
service() { "$run" "$windows/bin/vyr_ls.exe" "$@" >/dev/null 2>&1; }

"$sim" --port-dir "$VYR_WINEPREFIX/dosdevices" --name com9 >"$work/sim.log" 2>&1 </dev/null &
sim_pid=$!
cleanup() {
  "$run" "$sys32/sc.exe" stop vyr_lumo_service >/dev/null 2>&1
  tries=0
  while [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  service /uninstall /silent
  reg delete "$key" /f /reg:32
  reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v vyr_bench_COM9 /f
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
tries=0
until [ -L "$VYR_WINEPREFIX/dosdevices/com9" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ "$tries" -ge 200 ]; then
    echo "idle_win.sh: the simulator did not come up"
    cat "$work/sim.log"
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v vyr_bench_COM9 /t REG_SZ /d COM9 /f
reg delete "$key" /f /reg:32
reg add "$key" /v vyr_com_port /t REG_SZ /d COM9 /f /reg:32
reg add "$key" /v log_file_path /t REG_SZ /d "$(winpath "$log")" /f /reg:32
reg add "$key" /v wait_time_after_start_s /t REG_DWORD /d 1 /f /reg:32
reg add "$key" /v check_ok_period_s /t REG_DWORD /d 60 /f /reg:32
reg add "$key" /v check_addr_count /t REG_DWORD /d 1 /f /reg:32
reg add "$key" /v check_addr_0 /t REG_SZ /d "ICMP - 127.0.0.1" /f /reg:32
service /uninstall /silent
service /install /silent || { echo "idle_win.sh: vyr_ls.exe /install failed"; exit 1; }
"$run" "$sys32/sc.exe" start vyr_lumo_service >/dev/null 2>&1

# Up to 60 s for the board's timer and the first check.
count() {
  local n
  n=$(grep -c "$1" "$log" 2>/dev/null)
  echo "${n:-0}"
}
tries=0
until [ "$(count 'VYR timer init ok')" -ge 1 ] && [ "$(count 'ping ok')" -ge 1 ]; do
  if [ "$tries" -ge 600 ]; then
    echo "idle_win.sh: vyr_ls.exe did not reach its idle state; log:"
    cat "$log" 2>/dev/null
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
# The service's process in this prefix (other prefixes may run one too).
pid=
for p in $(pgrep -f 'vyr_ls\.exe'); do
  if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$VYR_WINEPREFIX"; then
    pid=$p
  fi
done
[ -n "$pid" ] || { echo "idle_win.sh: no vyr_ls.exe process in $VYR_WINEPREFIX"; exit 1; }
# Let the start settle: the first check and its log line are behind us.
sleep 1

# "tid name switches" for every thread of the process.
switches() {
  for t in /proc/"$pid"/task/*; do
    awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null)" '
      /^(non)?voluntary_ctxt_switches:/ { n += $2 }
      END { print tid, name, n }' "$t/status" 2>/dev/null
  done
}
before=$(switches)
lines0=$(count '')
life0=$(count 'Life message send ok')
ping0=$(count 'ping ok')
sleep "$seconds"
after=$(switches)
echo "vyr_ls.exe under Wine, per thread (tid name: wake-ups in the window):"
total=0
while read -r tid name n; do
  b=$(echo "$before" | awk -v t="$tid" '$1 == t { print $3 }')
  d=$((n - ${b:-0}))
  total=$((total + d))
  printf '  %s %s: %d (%.2f/s)\n' "$tid" "$name" "$d" "$(echo "$d / $seconds" | bc -l)"
done <<<"$after"
printf 'idle vyr_ls.exe under Wine, %d s (board connected, life message every 60 s, ICMP check every 60 s): %d wake-ups = %.2f wake-ups/s over all threads; in the window %d life messages, %d checks, %d log lines\n' \
  "$seconds" "$total" "$(echo "$total / $seconds" | bc -l)" \
  $(($(count 'Life message send ok') - life0)) $(($(count 'ping ok') - ping0)) \
  $(($(count '') - lines0))

if [ -x "$here/build/bin/idle_bench" ]; then
  echo "--- the Linux build, same setting"
  "$here/build/bin/idle_bench" "$seconds"
fi
