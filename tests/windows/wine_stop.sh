#!/bin/sh
# Stops the wineserver of the build's own prefix, if one is still running,
# and waits until it is gone. Usage: wine_stop.sh PREFIX WINESERVER
export WINEPREFIX="$1"
"$2" -k 2>/dev/null || true
exec timeout 30 "$2" -w
