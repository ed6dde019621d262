#!/bin/sh
# Usage: ansi_imports.sh OBJDUMP ALLOW_LIST PROGRAM...
# Fails when a program calls the code-page (A) form of a Windows function
# that takes or returns text and the function is not on the allow-list: the
# programs' texts are UTF-8 and reach the system through the wide forms.
# A program's A functions are its imports named in the system's way
# (capital, lower case, ..., ending in a lower-case letter or digit and A:
# CreateFileA), the Tool Help walk's unsuffixed
# code-page forms (Process32First), and such names among its strings, which
# is how a function looked up at run time is named (RasEnumEntriesA).
# Each allow-list line is a name and the reason it may stay; '#' comments.
set -eu
objdump=$1
strings=$(echo "$objdump" | sed 's/objdump$/strings/')
allow=$2
shift 2
allowed=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$allow" | awk '{print $1}')
for name in $allowed; do
  grep -Eq "^$name[[:space:]]+[^[:space:]]" "$allow" || {
    echo "$allow: $name has no reason" >&2
    exit 1
  }
done
rc=0
for program in "$@"; do
  found=$(
    {
      "$objdump" -p "$program" | awk '
        /DLL Name:/ { inside = 1; next }
        inside && NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }'
      # Names handed to GetProcAddress are whole strings of the program.
      "$strings" -a -n 4 "$program"
    } | grep -E '^([A-Z][a-z]+[A-Za-z0-9]*[a-z0-9]A|Process32First|Process32Next|Module32First|Module32Next)$' |
      sort -u
  )
  bad=""
  count=0
  for name in $found; do
    count=$((count + 1))
    echo "$allowed" | grep -qx "$name" || bad="$bad $name"
  done
  echo "$(basename "$program"): $count code-page functions:" $found
  if [ -n "$bad" ]; then
    echo "$(basename "$program"): not on the allow-list:$bad" >&2
    rc=1
  fi
done
exit $rc
