#!/bin/sh
# A service program started by hand, not by the service control manager:
# it writes the system's text for the failed dispatcher connection to the
# Application event log, says the same on its console and ends with status 1.
# Wine's event log keeps no records: it prints each error event's text on
# its "eventlog" debug channel, and its type and number on the "advapi"
# channel's notes, which this test reads: an error, number 0xc000000a (not
# started by the manager, as the message table of vyr_ls.exe numbers it).
#   not_started_by_manager.sh PROGRAM
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
WINEDEBUG=-all,err+eventlog,fixme+advapi "$here/cmake/wine_run.sh" "$1" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
if [ "$status" -ne 1 ]; then
  echo "FAIL: exit status $status, not 1"
  exit 1
fi
# The event's text, as the event log received it.
event=$(sed -n 's/.*err:eventlog:ReportEventW L"\(.*\)"\r*$/\1/p' "$out" | head -n 1)
if [ -z "$event" ]; then
  echo "FAIL: no error event was reported to the Application event log"
  exit 1
fi
if ! grep -q 'fixme:advapi:ReportEventW ([^,]*,0x0001,0x0000,0xc000000a,' "$out"; then
  echo "FAIL: the event is not an error numbered 0xc000000a"
  exit 1
fi
if ! grep -q ": $event" "$out"; then
  echo "FAIL: the console does not show the event's text: $event"
  exit 1
fi
echo "event: $event"
