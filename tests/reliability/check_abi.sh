#!/usr/bin/env bash
# Compares the built module's interface with the committed baseline. Any
# difference fails, not only an incompatible one: a reordered record field is
# reported only as a change. Both sides are read with the same abidw options
# as the baseline target, so that they describe the same set of types.
# Usage (from the source root): check_abi.sh ABIDW ABIDIFF BASELINE MODULE [ABIDIFF OPTION...]
set -uo pipefail
abidw=$1 abidiff=$2 baseline=$3 module=$4
shift 4
current=$(mktemp --suffix=.abi)
trap 'rm -f "$current"' EXIT
"$abidw" --no-corpus-path --no-comp-dir-path --no-show-locs \
  --header-file plugin/telvo_ccd_plugin.h --drop-private-types \
  --out-file "$current" "$module" || { echo "abidw failed on $module"; exit 1; }
"$abidiff" "$@" "$baseline" "$current"
status=$?
if [ "$status" -ne 0 ]; then
  echo "abidiff exited with $status: the module's interface differs from the baseline."
  echo "If the change is intended, rewrite it: cmake --build <dir> --target ccdsim_abi_baseline"
  exit 1
fi
echo "ABI unchanged from the baseline"
