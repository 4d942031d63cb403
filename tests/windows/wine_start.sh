#!/bin/sh
# Makes the build's prefix and starts its Wine session (the wineserver and the
# services Wine brings up with it) for the whole test run, before any test.
# Whatever Wine starts keeps the standard error of the program it was started
# for until it ends. Started by a test, the session held that test's output
# open while other tests kept it alive, and CTest waited on the test, passed
# long since, until its timeout. Started here, the server has no terminal and
# the services write to a log file; the cleanup fixture (wine_stop.sh) ends them.
# Usage: wine_start.sh PREFIX WINE WINESERVER
prefix=$1
wine=$2
wineserver=$3
here=$(dirname "$0")
log="$prefix.log"
# Longer than any stretch of a run without a Wine program, so the session never
# shuts down mid-run; bounded, so a run cut short leaves no server for good.
persist_seconds=900

export WINEPREFIX="$prefix"
# The server lives in the prefix: it must exist first; Wine fills an empty one.
mkdir -p "$prefix" || exit 1
# A server left by an earlier run, or by the test discovery just now, has the
# default persistence and would end mid-run: replace it.
"$wineserver" -k 2>/dev/null
timeout 30 "$wineserver" -w || { echo "wine_start.sh: the prefix's old wineserver did not stop" >&2; exit 1; }
"$wineserver" -p"$persist_seconds" </dev/null >/dev/null 2>&1 ||
  { echo "wine_start.sh: cannot start a wineserver for $prefix" >&2; exit 1; }

"$here/wine_run.sh" "$prefix" "$wine" wineboot -i </dev/null >"$log" 2>&1
status=$?
cat "$log"
[ "$status" -eq 0 ] || echo "wine_start.sh: wineboot -i failed with status $status" >&2
exit "$status"
