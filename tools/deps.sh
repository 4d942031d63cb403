#!/usr/bin/env bash
# Installs the Debian packages that are missing, for the demo or for the tests:
#   tools/deps.sh demo   what tools/demo.sh needs (tools/packages-demo.txt)
#   tools/deps.sh        that, what the tests need (tools/packages.txt) and a
#                        32-bit Wine for the i686 DLL's tests
# Each step prints one line; apt's own output goes to build/deps-apt.log. A
# step that fails stops the script, naming the step and that log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
task=${1:-test}
case "$task" in
  demo) lists=("$here/packages-demo.txt") ;;
  test) lists=("$here/packages-demo.txt" "$here/packages.txt") ;;
  *) echo "usage: tools/deps.sh [demo|test]" >&2; exit 2 ;;
esac

# One line per step here; apt's and dpkg's own output goes to the log.
log_dir="$here/../build"
mkdir -p "$log_dir"
log="$(cd "$log_dir" && pwd)/deps-apt.log"
: >"$log"
step() { echo "tools/deps.sh: $*"; }
fail() {
  echo "tools/deps.sh: step failed: $*; apt's log: $log" >&2
  tail -n 15 "$log" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine's automatic upgrades may hold dpkg's lock for a while: wait for it.
apt_get() { $sudo apt-get -q -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0 "$@" >>"$log" 2>&1; }

mapfile -t wanted < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "updating the package lists"
  apt_get update || fail "apt-get update"
  step "installing ${#missing[@]} missing packages: ${missing[*]}"
  apt_get install -y --no-install-recommends "${missing[@]}" || fail "apt-get install ${missing[*]}"
else
  step "all ${#wanted[@]} listed packages are installed"
fi

# The i686 DLL's tests run under a 32-bit Wine, which comes from the i386
# architecture; installing it also brings installed base packages (libc6, ...)
# to the versions of their i386 builds.
if [ "$task" = test ] && ! installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    step "adding the i386 architecture"
    $sudo dpkg --add-architecture i386 >>"$log" 2>&1 || fail "dpkg --add-architecture i386"
  fi
  step "updating the package lists (with i386)"
  apt_get update || fail "apt-get update (with i386)"
  step "installing a 32-bit Wine (wine32:i386) for the i686 tests"
  apt_get install -y --no-install-recommends wine32:i386 || fail "apt-get install wine32:i386"
fi
