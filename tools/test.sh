#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
# The package stage builds the native tree and the three cross trees again, as
# shipped (tests off, prefix /usr). Their compiles are those of the tested trees
# but for the few that differ for that reason, so one compiler cache, filled by
# the tested trees and used only by them and the package stage, serves the
# rest. Exact command lines, no base folder: with one, the source folder's -I
# becomes relative to each tree, and the cross trees nested in build/package
# then share no compile with the tested trees. Depend mode takes the headers
# from the compiler's own -MD list, so a miss costs no extra preprocessor run.
cached() {
  CCACHE_DIR="$PWD/build/ccache" CCACHE_DEPEND=1 CCACHE_MAXSIZE=5G \
    CMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
}
cached cmake --workflow --preset default
# The whole suite again under AddressSanitizer, LeakSanitizer and UBSan, then
# two objects on two threads under ThreadSanitizer.
cmake --workflow --preset asan
cmake --workflow --preset tsan
# The call-sequence fuzzer: its inputs replayed under libFuzzer, then a fixed
# budget of two one-minute jobs; a finding fails the run and is kept.
cmake --workflow --preset fuzz
fuzz/run.sh build/fuzz/fuzz/ccdsim_fuzz 60 2 build/fuzz/findings
# ccdsim.dll for both Windows targets, tested under Wine (each in its own prefix,
# stopped when its tests end); the pixels are compared with build/default's module.
# A missing Wine fails the run here instead of skipping the DLL's tests.
export CCDSIM_REQUIRE_WINE=1
cached cmake --workflow --preset mingw-x86_64
cached cmake --workflow --preset mingw-i686
# The module, ccdhost, the INDI driver and the tests for 64-bit ARM, the tests
# under qemu-aarch64; the pixels are compared with build/default's module.
cached cmake --workflow --preset linux-aarch64
# The Debian packages and the Windows zips, each checked as its users meet it:
# lintian, the zips' contents, and the packages in a fresh Debian 12 chroot.
cached cmake --workflow --preset package
tests/packaging/check_packages.sh build/package
# One quick pass of the readout benchmarks: they must run; their times gate nothing.
build/default/bench/ccdsim_bench --benchmark_min_time=0.01
# The aarch64 benchmarks must run too; emulated times say nothing about a board.
qemu-aarch64 build/linux-aarch64/bench/ccdsim_bench --benchmark_min_time=0.01
# The CPU-per-frame scripts must run against the programs they measure, a few
# frames each; their figures gate nothing.
bench/indi_cpu_per_frame.py build/default/indi_ccdsim_ccd --frames 3 --simulated-frames 0
bench/alpaca_cpu_per_frame.py build/default/ccdsim-alpaca build/default/indi_ccdsim_ccd --frames 3 --json-frames 1
