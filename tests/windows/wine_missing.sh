#!/bin/sh
# Stands in for a Windows build's tests when no Wine can run them: reported as
# skipped, or failed where the run needs them (CCDSIM_REQUIRE_WINE=1, tools/test.sh).
# Usage: wine_missing.sh BITS
if [ "${CCDSIM_REQUIRE_WINE:-0}" = 1 ]; then
  echo "no $1-bit Wine found, and this run requires one: install it with tools/deps.sh" >&2
  exit 1
fi
echo "no $1-bit Wine found: DLL not run"
