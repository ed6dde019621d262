#!/bin/sh
# The fleets' alerting rules against their cases:
#   rules_test.sh PROMTOOL CASES_FILE
# Skips (77) where promtool is not installed.
set -eu
if [ ! -x "$1" ]; then
  echo "promtool is not installed (Debian package prometheus): the alerting rules are not tested"
  exit 77
fi
cd "$(dirname "$2")"
exec "$1" test rules "$(basename "$2")"
