#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --workflow --preset default
