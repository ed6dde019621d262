#!/bin/bash
# The time from a kill of vyr_lumoctl to the service running again, worst of
# 20 kills, through the tests that kill it at each stage of a run.
#   bench/lease_kill.sh linux [BUILD]          # 5 rounds of 4 stages
#   bench/lease_kill.sh windows [BUILD64]      # 10 rounds of 2 stages, under
#                                              # Wine (VYR_WINEPREFIX set up as
#                                              # scripts/test does)
set -euo pipefail
system=${1:-linux}
if [[ $system == linux ]]; then
  build=${2:-build}
  out=$(GTEST_FILTER='*AKilledRun*' GTEST_REPEAT=5 "$build/test-bin/lumoctl_tests" 2>&1 || true)
else
  build=${2:-build-windows64}
  out=$(GTEST_FILTER='*Outright*' GTEST_REPEAT=10 ctest --test-dir "$build" -R lumoctl_win_tests \
    --output-on-failure -V 2>&1 || true)
fi
times=$(grep -o 'running again [0-9]* ms' <<<"$out" | awk '{print $3}')
n=$(wc -l <<<"$times")
grep -q 'FAILED' <<<"$out" && echo "some kills failed:" && grep -E 'Failure|FAILED' <<<"$out"
echo "$system: $n kills, worst $(sort -n <<<"$times" | tail -1) ms, median $(sort -n <<<"$times" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') ms"
