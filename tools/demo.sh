#!/usr/bin/env bash
# The demo: installs what is missing, builds, then has ccdhost describe the
# simulated camera, take one light frame (FITS and PNG) and guide ~10 frames.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n==> %s\n' "$*"; }

step "Installing missing Debian packages (tools/deps.sh demo)"
tools/deps.sh demo

# Only the module and ccdhost: the tests and benchmarks need packages the demo
# does not install. The preset turns them on again for tools/test.sh.
step "Configuring and building the module and ccdhost (preset 'default')"
cmake --preset default -DCCDSIM_BUILD_TESTS=OFF -DCCDSIM_BUILD_BENCH=OFF
cmake --build --preset default

host=build/default/ccdhost
out=demo-output
mkdir -p "$out"

step "ccdhost describe"
"$host" describe

step "ccdhost expose: one 1 s light frame with noise and both guide errors (2 s readout)"
"$host" expose --noise Simulate --guide-errors Both --duration 1 \
  --out "$out/light.fits" --png "$out/light.png" --overwrite

step "ccdhost guide: calibration, then 10 guided frames of 0.5 s (each with a 2 s readout)"
"$host" guide --noise Simulate --guide-errors Both --duration 0.5 --frames 10 \
  --csv "$out/guide.csv" --plot "$out/guide.png" --overwrite

step "Files written"
for f in light.fits light.png guide.csv guide.png; do
  printf '  %-11s %s\n' "$f" "$(realpath "$out/$f")"
done
echo
echo "Compare with an unguided run: $host guide --guide-errors Random --no-correct"
