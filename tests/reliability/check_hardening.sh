#!/usr/bin/env bash
# Checks the built module's hardening with readelf: stack canaries, full RELRO
# with immediate binding, a non-executable stack, and (optimised builds) the
# checked libc calls, shown on a probe built with the same flags.
# Usage: check_hardening.sh READELF MODULE FORTIFY_PROBE EXPECT_FORTIFY(0|1)
set -uo pipefail
readelf=$1 module=$2 probe=$3 expect_fortify=$4
failed=0
fail() { echo "FAIL: $*"; failed=1; }
pass() { echo "ok: $*"; }

segments=$("$readelf" -lW "$module") || { echo "cannot read $module"; exit 1; }
dynamic=$("$readelf" -dW "$module")
symbols=$("$readelf" --dyn-syms -W "$module")
switches=$("$readelf" -p .GCC.command.line "$module" 2>/dev/null)

# Every recorded compiler command line (identical ones are stored once) has
# canaries, and at least one function needed one, so the check is linked.
units=$(grep -c 'GNU C' <<<"$switches")
strong=$(grep -c -- '-fstack-protector-strong' <<<"$switches")
if [ "$units" -gt 0 ] && [ "$units" -eq "$strong" ]; then
  pass "all $units distinct compiler command lines have -fstack-protector-strong"
else
  fail "-fstack-protector-strong in $strong of $units distinct compiler command lines"
fi
grep -q ' UND __stack_chk_fail' <<<"$symbols" && pass "imports __stack_chk_fail" ||
  fail "no stack canary check is linked"

grep -q 'GNU_RELRO' <<<"$segments" && pass "GNU_RELRO segment" || fail "no GNU_RELRO segment"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" && pass "BIND_NOW" ||
  fail "relocations are bound lazily"
stack=$(grep 'GNU_STACK' <<<"$segments")
if [ -z "$stack" ]; then
  fail "no GNU_STACK header: the loader assumes an executable stack"
elif grep -Eq 'RWE' <<<"$stack"; then
  fail "executable stack: $stack"
else
  pass "non-executable stack"
fi
grep -q 'TEXTREL' <<<"$dynamic" && fail "text relocations" || pass "no text relocations"

if [ "$expect_fortify" = 1 ]; then
  grep -Eq ' UND __[a-z]+_chk' < <("$readelf" --dyn-syms -W "$probe") &&
    pass "optimised build: libc calls checked (_FORTIFY_SOURCE)" ||
    fail "optimised build without checked libc calls"
fi

[ "$failed" -eq 0 ] && echo "hardening: all checks passed"
exit "$failed"
