#!/usr/bin/env bash
# Fuzzes call sequences for a fixed time, starting from the committed corpus
# and regressions, in a scratch folder so that the committed corpus does not
# change. Fails on any finding and keeps it in FINDINGS. Prints executions
# per second and the total reached.
# Usage: fuzz/run.sh FUZZER [SECONDS [JOBS [FINDINGS]]]
#   SECONDS  time per job (default 60); JOBS parallel jobs (default 2)
#   FINDINGS folder for crashing inputs (default ./fuzz-findings)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fuzzer=$(realpath "$1")
seconds=${2:-60}
jobs=${3:-2}
findings=$(realpath -m "${4:-fuzz-findings}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/corpus/* "$work/corpus/"

status=0
(cd "$work" && "$fuzzer" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
  -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" corpus "$here/regressions" >"$work/fuzz.log" 2>&1) ||
  status=$?

# Each job writes its own log; sum what they reached.
shopt -s nullglob
logs=("$work"/fuzz-*.log)
[ ${#logs[@]} -gt 0 ] || logs=("$work/fuzz.log")
total=0 rate=0
for log in "${logs[@]}"; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  r=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  total=$((total + ${n:-0}))
  rate=$((rate + ${r:-0}))
done
echo "fuzz: ${#logs[@]} job(s) x ${seconds} s: ${total} executions, ${rate} executions/s in all"
echo "fuzz: corpus grew from $(ls "$here/corpus" | wc -l) to $(ls "$work/corpus" | wc -l) inputs"

found=("$work"/artifacts/*)
if [ ${#found[@]} -gt 0 ] || [ "$status" -ne 0 ]; then
  mkdir -p "$findings"
  for f in "${found[@]}"; do cp "$f" "$findings/"; done
  grep -h -E "contract violation|ERROR: |SUMMARY: " "${logs[@]}" | sort -u | head -20 || true
  echo "fuzz: FAILED (exit $status); inputs kept in $findings."
  echo "Minimize one with: $1 -minimize_crash=1 -runs=10000 INPUT, add it to fuzz/regressions/."
  exit 1
fi
echo "fuzz: no finding"
