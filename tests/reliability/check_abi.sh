#!/usr/bin/env bash
# Compares the built module's interface with the committed baseline. Any
# difference fails, not only an incompatible one: a reordered record field is
# reported only as a change.
# Usage (from the source root): check_abi.sh ABIDIFF BASELINE MODULE
set -uo pipefail
abidiff=$1 baseline=$2 module=$3
"$abidiff" --drop-private-types --hd2 plugin --no-show-locs "$baseline" "$module"
status=$?
if [ "$status" -ne 0 ]; then
  echo "abidiff exited with $status: the module's interface differs from the baseline."
  echo "If the change is intended, rebuild the baseline: cmake --build <dir> --target ccdsim_abi_baseline"
  exit 1
fi
echo "ABI unchanged from the baseline"
