#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --workflow --preset default
# One quick pass of the readout benchmarks: they must run; their times gate nothing.
build/default/bench/ccdsim_bench --benchmark_min_time=0.01
