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
exec timeout -k 10 "${CCDSIM_WINE_TIMEOUT:-120}" "$wine" "$@"
