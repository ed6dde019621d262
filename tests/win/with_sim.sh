#!/bin/sh
# Runs a Windows program under Wine with the simulated board on a COM port:
# the simulator's pty linked into the prefix's dosdevices as the port, and
# the port listed under HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM.
# The program finds the port's name in VYR_TEST_PORT, the simulator's event
# lines in the file VYR_TEST_SIM_LOG names, and gives the simulator its
# commands by appending lines to the file VYR_TEST_SIM_CONTROL names (both
# as Windows paths on drive Z:).
#   with_sim.sh SIMULATOR PORT PROGRAM [ARGUMENTS...]
# Exits 77 (skipped) when the simulator has not been built.
set -u
sim=$1 port=$2
shift 2
here=$(cd "$(dirname "$0")/../.." && pwd)
run="$here/cmake/wine_run.sh"
if [ ! -x "$sim" ]; then
  echo "with_sim.sh: no simulator at $sim: build the Linux programs first (scripts/test does)"
  exit 77
fi
if [ -z "${VYR_WINEPREFIX:-}" ] || [ ! -d "$VYR_WINEPREFIX/dosdevices" ]; then
  echo "with_sim.sh: VYR_WINEPREFIX names no Wine prefix (scripts/test makes one)"
  exit 77
fi
dos="$VYR_WINEPREFIX/dosdevices"
link=$(echo "$port" | tr 'A-Z' 'a-z')
value="vyr_test_$port"
reg="$VYR_WINEPREFIX/drive_c/windows/system32/reg.exe"
log=$(mktemp)
control=$(mktemp)
fifo=$(mktemp -u)
mkfifo "$fifo"
# The control file's lines reach the simulator's standard input as they are
# appended.
tail -n +1 -f "$control" >"$fifo" 2>/dev/null &
tail_pid=$!
"$sim" --port-dir "$dos" --name "$link" >"$log" 2>&1 <"$fifo" &
sim_pid=$!
cleanup() {
  kill "$sim_pid" "$tail_pid" 2>/dev/null
  wait "$sim_pid" "$tail_pid" 2>/dev/null
  rm -f "$control" "$fifo"
  "$run" "$reg" delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$value" /f >/dev/null 2>&1
  rm -f "$log"
}
trap cleanup EXIT
# The simulator makes the link once its pty is open: wait for it, 10 s at most.
tries=0
while [ ! -L "$dos/$link" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ "$tries" -ge 200 ]; then
    echo "with_sim.sh: the simulator did not come up:"
    cat "$log"
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
"$run" "$reg" add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$value" /t REG_SZ /d "$port" /f \
  >/dev/null 2>&1 || { echo "with_sim.sh: cannot list $port under SERIALCOMM"; exit 1; }
winpath() { echo "Z:$1" | tr '/' '\\'; }
VYR_TEST_PORT=$port VYR_TEST_SIM_LOG=$(winpath "$log") VYR_TEST_SIM_CONTROL=$(winpath "$control") \
  "$run" "$@"
status=$?
if [ "$status" -ne 0 ]; then
  echo "--- simulator:"
  cat "$log"
fi
exit "$status"
