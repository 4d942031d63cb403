#!/bin/sh
# Runs one Windows program under Wine: in the build's own prefix, with no
# display, no debug chatter and no Mono/Gecko installers, and bounded in time.
# Usage: wine_run.sh PREFIX WINE PROGRAM [ARGS...]
prefix=$1
wine=$2
shift 2
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
run() { timeout -k 10 "${CCDSIM_WINE_TIMEOUT:-120}" "$wine" "$@"; }
run "$@"
status=$?
# 139 is the Wine process itself dying of SIGSEGV: a fault in the program ends
# as "Unhandled page fault" with status 5. Wine 8.0 does that now and then as a
# process exits on a loaded machine; a second run tells it from a real fault.
if [ "$status" -eq 139 ]; then
  echo "wine_run.sh: Wine itself crashed (SIGSEGV, not a Windows exception); running it again" >&2
  run "$@"
  status=$?
fi
exit "$status"
