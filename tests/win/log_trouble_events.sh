#!/bin/sh
# A log path that cannot be used (a missing folder, a folder, an empty path)
# is said once in the Application event log, naming the path and the reason.
# Wine's event log keeps no records: it prints each error event's text on
# its "eventlog" debug channel, and its type and number on the "advapi"
# channel's notes, which this test reads: an error, number 0xc0000006 (the
# log unusable, as the message table of vyr_ls.exe numbers it).
#   log_trouble_events.sh PROGRAM
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
# The path as given, the path as the event shows it (backslashes doubled),
# and the reason the event must give.
check() {
  WINEDEBUG=-all,err+eventlog,fixme+advapi "$here/cmake/wine_run.sh" "$1" "$2" >"$out" 2>&1 </dev/null
  events=$(grep -c 'err:eventlog:ReportEventW' "$out")
  if [ "$events" -ne 1 ]; then
    printf "FAIL [%s]: %s events, not 1:\n" "$2" "$events"
    cat "$out"
    failed=1
    return
  fi
  if ! grep -q 'fixme:advapi:ReportEventW ([^,]*,0x0001,0x0000,0xc0000006,' "$out"; then
    printf "FAIL [%s]: not an error event numbered 0xc0000006:\n" "$2"
    cat "$out"
    failed=1
    return
  fi
  event=$(sed -n 's/.*err:eventlog:ReportEventW L"\(.*\)"\r*$/\1/p' "$out")
  case "$event" in
    *"$3"*"$4"*) printf 'ok [%s]: %s\n' "$2" "$event" ;;
    *)
      printf "FAIL [%s]: the event does not name \"%s\" and \"%s\": %s\n" "$2" "$3" "$4" "$event"
      failed=1
      ;;
  esac
}
check "$1" 'C:\vyr_no_such_folder\vyr_log.txt' 'the log file C:\\vyr_no_such_folder\\vyr_log.txt' 'cannot be opened ('
check "$1" 'C:\windows' 'the log file C:\\windows' 'is not a regular file'
check "$1" '' "the log file's path" 'is empty'
exit "$failed"
