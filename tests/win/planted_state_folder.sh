#!/bin/sh
# A state folder that the judge refuses (see planted_state_folder.cc) is
# moved aside with what it holds, a new one is made, and the daemon says so
# in its log and as a warning in the Application event log. Wine's event log
# keeps no records: it prints each warning's text on its "eventlog" debug
# channel, which this test reads.
#   planted_state_folder.sh PROGRAM
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
fail() {
  printf 'FAIL: %s\n' "$1"
  [ -f "$work/out" ] && cat "$work/out"
  [ -f "$work/vyr_log.txt" ] && cat "$work/vyr_log.txt"
  exit 1
}
mkdir "$work/VYR Lumo"
printf 'a user was here\n' >"$work/VYR Lumo/planted"
printf '1 pc_reset 0 0 -\n' >"$work/VYR Lumo/reset_history.txt"
state=$(winpath "$work/VYR Lumo")
WINEDEBUG=-all,warn+eventlog "$here/cmake/wine_run.sh" "$1" "$state" "$(winpath "$work/vyr_log.txt")" \
  >"$work/out" 2>&1 </dev/null || fail "the program ended with status $?"

aside=$(ls -d "$work/VYR Lumo.untrusted."* 2>/dev/null | head -n1)
[ -n "$aside" ] || fail "the planted folder was not moved aside"
[ -f "$aside/planted" ] && [ -f "$aside/reset_history.txt" ] || fail "what it held was not kept"
[ -d "$work/VYR Lumo" ] || fail "no new folder was made"
[ ! -e "$work/VYR Lumo/planted" ] || fail "the new folder holds the planted file"
grep -q 'pc_reset' "$work/VYR Lumo/reset_history.txt" 2>/dev/null &&
  fail "the planted history was read into the new folder"
said="Folder $state is owned by another account (S-1-5-21-1-2-3-1001): moved aside to $(winpath "$aside"), a new one made"
grep -qF -- "$said" "$work/vyr_log.txt" || fail "the log does not say: $said"
# The event's text as Wine prints it: backslashes doubled.
event=$(printf '%s' "$said" | sed 's/\\/\\\\/g')
count=$(grep 'warn:eventlog:ReportEventW' "$work/out" | grep -cF -- "$event")
[ "$count" -eq 1 ] || fail "$count warnings in the event log that say it, not 1"
printf 'ok: %s\n' "$said"
